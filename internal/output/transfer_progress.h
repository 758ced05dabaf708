// A redrawn progress line for long transfers on a terminal: bytes done of the total, percent,
// rate and time left.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::output {

// One line of progress, at most `width` columns (0: no limit); the label is shortened first.
// "report.pdf  1.5 MB / 2.0 MB  75%  512.0 KB/s  0:01 left"; without a total only the count and
// the rate; a rate of 0 leaves the time left unknown ("--:--").
std::string formatTransferLine(std::string_view label, std::uint64_t done,
                               std::optional<std::uint64_t> total, double bytesPerSecond,
                               int width);

// Counts bytes from the transferring thread and redraws the line on its own thread, at most
// ten times a second, so the transfer pays one relaxed atomic addition per piece.
class TransferProgress {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `label` is what moves (the file or object name); `width` the terminal's columns.
    TransferProgress(std::string label, std::ostream& out, int width,
                     Clock now = std::chrono::steady_clock::now);
    ~TransferProgress();  // stops a running line
    TransferProgress(const TransferProgress&) = delete;
    TransferProgress& operator=(const TransferProgress&) = delete;

    // May be called before or after start, from any thread.
    void setTotal(std::uint64_t total);
    void advance(std::uint64_t bytes) { done_.fetch_add(bytes, std::memory_order_relaxed); }

    void start();
    // Erases the line; returns once nothing more will be drawn.
    void stop();

    // Draws the line once, as the redraw thread does (tests drive it with their own clock).
    void draw();

  private:
    void loop();
    double rate(std::chrono::steady_clock::time_point now, std::uint64_t done);

    std::string label_;
    std::ostream& out_;
    int width_;
    Clock now_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<std::uint64_t> total_{0};
    std::atomic<bool> totalKnown_{false};
    // Recent (time, bytes) samples: the rate is taken over the last few seconds, so it follows
    // a transfer that speeds up or stalls.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> samples_;
    std::thread task_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopRequested_ = false;
};

}  // namespace vesk::output
