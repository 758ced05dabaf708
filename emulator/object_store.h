// Object contents as files in one flat directory. A file's name is a random ID that the
// storage service records next to the object's key, so no key ever becomes part of a path.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"

namespace vesk::emulator {

class ObjectFiles {
  public:
    // Pieces of 64 KiB: memory stays flat whatever the size of an object.
    static constexpr std::size_t kPiece = 64 * 1024;

    // Files live in `root` (created when needed); an empty root refuses every write.
    explicit ObjectFiles(std::string root) : root_(std::move(root)) {}

    struct Written {
        std::string fileID;
        int64_t size = 0;
        std::string etag;  // MD5 of the contents in hex, as S3 reports it
    };
    // Reads pieces with `read` (0 at the end) into a temporary file and renames it to a new ID
    // only when every byte has arrived and, when `expectedSize` is set, the count matches.
    // On any failure the temporary file is removed and no ID exists.
    using Reader = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;
    Result<Written> write(const Reader& read, std::optional<int64_t> expectedSize);

    // The file of an ID made by write(); an ID of any other form is refused.
    Result<std::string> pathOf(std::string_view fileID) const;
    // Removes a file; an ID already gone is no error.
    void remove(std::string_view fileID) const;

    const std::string& root() const { return root_; }

  private:
    Result<void> ensureDirs() const;

    std::string root_;
};

}  // namespace vesk::emulator
