// gzip in and out: the one place that drives zlib, for Connect payloads and HTTP bodies alike.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::util {

// Inflates a gzip stream that arrives in pieces, one or more concatenated members, in bounded
// memory: give it input, then take output pieces until it has none, then give it more input.
class GzipInflater {
  public:
    GzipInflater();
    ~GzipInflater();
    GzipInflater(const GzipInflater&) = delete;
    GzipInflater& operator=(const GzipInflater&) = delete;

    // `in` must stay alive until next() has returned an empty piece.
    void input(std::string_view in);
    // The next piece of output (valid until the next call), empty once the input is used up,
    // or "gzip: <reason>" for data that is not gzip.
    Result<std::string_view> next();
    // Whether the input seen so far ends exactly at the end of a member (or there was none).
    bool complete() const;

  private:
    struct State;
    std::unique_ptr<State> s_;
};

// Compresses `data` as one gzip member.
std::string gzip(std::string_view data);

}  // namespace vesk::util
