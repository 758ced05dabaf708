// Chunks of bytes from a reader thread to a poll loop, with room for a few: a reader that gets
// ahead waits instead of piling up memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "internal/term/wake_pipe.h"

namespace vesk::term {

class ChunkQueue {
  public:
    // `capacity` chunks wait at most; a full queue's writer checks every `recheck` whether it
    // should give up.
    ChunkQueue(std::size_t capacity, std::chrono::milliseconds recheck)
        : capacity_(capacity), recheck_(recheck) {}

    // Readable while chunks wait or once the queue is closed.
    int fd() const { return wake_.fd(); }
    int error() const { return wake_.error(); }

    // False when `giveUp()` turned true before there was room.
    bool push(std::string chunk, const std::function<bool()>& giveUp);
    // No more chunks will come.
    void close();
    // The next chunk; nothing when the queue is empty (closed() then tells whether it ended).
    std::optional<std::string> pop();
    bool closed() const;

  private:
    const std::size_t capacity_;
    const std::chrono::milliseconds recheck_;
    mutable std::mutex mu_;
    std::condition_variable room_;
    std::deque<std::string> chunks_;
    bool closed_ = false;
    WakePipe wake_;
};

}  // namespace vesk::term
