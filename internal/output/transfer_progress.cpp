/*
 * Builds a one-line transfer status and keeps it redrawn. formatTransferLine is a pure function:
 * it joins the figures, then fits them to the width by shortening the label, dropping it, or
 * dropping figures from the end. TransferProgress shares done_ and total_ atomically with the
 * transferring thread. Its own thread calls draw every 100 ms, and each draw adds a clock sample
 * to the sliding window behind the rate. A start after stop does nothing, and the destructor
 * stops.
 */
#include "internal/output/transfer_progress.h"

#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/util/bytes.h"
#include "internal/util/utf8.h"

namespace vesk::output {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kRateWindow = std::chrono::seconds(3);

// Examples: 3,000,000 bytes left at 1,000,000 B/s is 3 s, shown as "0:03"; 4000 s shows as
// "1:06:40". Seconds round up, so a few bytes left never read as 0:00, and estimates of 100 hours
// or more show as unknown.
std::string timeLeft(std::uint64_t left, double bytesPerSecond) {
    if (left == 0) return "0:00";
    if (bytesPerSecond <= 0) return "--:--";
    double seconds = std::ceil(static_cast<double>(left) / bytesPerSecond);
    if (seconds >= 100.0 * 3600) return "--:--";
    auto s = static_cast<std::uint64_t>(seconds);
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string bytes(std::uint64_t n) {
    // formatBytes takes a signed count, so counts above INT64_MAX are clamped first.
    return formatBytes(static_cast<int64_t>(std::min<std::uint64_t>(n, INT64_MAX)));
}

// Code points in `text`: the columns it takes, near enough for file names.
std::size_t columns(std::string_view text) {
    std::size_t n = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx).
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The first `cols` columns of `text`, ending with "…" when something was cut.
std::string shortened(std::string_view text, std::size_t cols) {
    if (columns(text) <= cols) return std::string(text);
    if (cols == 0) return "";
    std::size_t kept = 0;
    std::size_t end = 0;
    // Walks whole code points and keeps at most cols−1 of them so the ellipsis fits: "résumé.pdf"
    // at 5 columns keeps "résu" and becomes "résu…".
    while (end < text.size()) {
        std::size_t next = end + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80)
            ++next;
        if (kept + 1 > cols - 1) break;
        ++kept;
        end = next;
    }
    return std::string(text.substr(0, end)) + "\u2026";
}

}  // namespace

std::string formatTransferLine(std::string_view label, std::uint64_t done,
                               std::optional<std::uint64_t> total, double bytesPerSecond,
                               int width) {
    std::vector<std::string> parts;
    if (total) {
        parts.push_back(fmt::format("{} / {}", bytes(done), bytes(*total)));
        long double share =
            *total == 0 ? 1.0L : static_cast<long double>(done) / static_cast<long double>(*total);
        parts.push_back(fmt::format("{}%", static_cast<unsigned>(std::min(share, 1.0L) * 100)));
    } else {
        parts.push_back(bytes(done));
    }
    // A negative rate shows as 0.
    parts.push_back(bytes(static_cast<std::uint64_t>(std::max(0.0, bytesPerSecond))) + "/s");
    if (total)
        parts.push_back(timeLeft(*total > done ? *total - done : 0, bytesPerSecond) + " left");
    auto joined = [&parts] {
        std::string line;
        for (const auto& p : parts)
            line += (line.empty() ? "" : "  ") + p;
        return line;
    };

    std::string name = visibleText(label);
    std::string stats = joined();
    // A width of 0 or less means no limit: the name and every figure are kept.
    if (width <= 0) return name + "  " + stats;
    // The last column stays free: a line that fills it makes some terminals wrap, and each
    // carriage return would then redraw on a new line.
    std::size_t room = static_cast<std::size_t>(width) - 1;
    // Two columns go to the separator. nameRoom is 0 when the figures alone fill the room, whose
    // size is taken in bytes with size().
    std::size_t nameRoom = room > stats.size() + 2 ? room - stats.size() - 2 : 0;
    // The label stays only if it gets its full length or at least 8 columns. Example: width 40
    // gives room 39; 30 bytes of figures leave 7, so a 12-column name, which needs 8, is dropped.
    if (nameRoom > 0 && nameRoom >= std::min<std::size_t>(columns(name), 8))
        return shortened(name, nameRoom) + "  " + stats;
    // Too narrow for the name: the figures that tell least go next.
    while (parts.size() > 1 && stats.size() > room) {
        parts.pop_back();
        stats = joined();
    }
    return stats.substr(0, room);
}

TransferProgress::TransferProgress(std::string label, std::ostream& out, int width, Clock now)
    : label_(std::move(label)), out_(out), width_(width), now_(std::move(now)) {}

TransferProgress::~TransferProgress() {
    stop();
}

void TransferProgress::setTotal(std::uint64_t total) {
    total_.store(total, std::memory_order_relaxed);
    // The total is stored before the flag is released, so draw's acquire load of the flag also
    // sees the total.
    totalKnown_.store(true, std::memory_order_release);
}

void TransferProgress::start() {
    std::lock_guard<std::mutex> lock(mu_);
    // There is only one redraw thread, and none once stop has run.
    if (task_.joinable() || stopRequested_) return;
    task_ = std::thread([this] { loop(); });
}

void TransferProgress::stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Only the first stop acts; the destructor's later call returns here.
        if (stopRequested_) return;
        stopRequested_ = true;
    }
    cv_.notify_all();
    // A line that was never drawn has nothing to erase.
    if (!task_.joinable()) return;
    // Erasing after the join means no frame can be drawn after the erase.
    task_.join();
    out_ << "\r\033[K";
    out_.flush();
}

double TransferProgress::rate(std::chrono::steady_clock::time_point now, std::uint64_t done) {
    samples_.emplace_back(now, done);
    // The front sample stays while the next one is under 3 s old. The rate therefore spans at
    // least the last 3 seconds once that much time has passed, and everything since the first draw
    // before that.
    while (samples_.size() > 2 && now - samples_[1].first >= kRateWindow)
        samples_.pop_front();
    const auto& [then, before] = samples_.front();
    double seconds = std::chrono::duration<double>(now - then).count();
    // The first draw has a single sample and no elapsed time, so its rate is 0 and the time left
    // shows "--:--".
    if (seconds <= 0) return 0;
    return static_cast<double>(done - before) / seconds;
}

void TransferProgress::draw() {
    std::uint64_t done = done_.load(std::memory_order_relaxed);
    std::optional<std::uint64_t> total;
    if (totalKnown_.load(std::memory_order_acquire)) total = total_.load(std::memory_order_relaxed);
    double r = rate(now_(), done);
    // The trailing \033[K clears whatever a longer previous line left to the right.
    out_ << '\r' << formatTransferLine(label_, done, total, r, width_) << "\033[K";
    out_.flush();
}

void TransferProgress::loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // Draws at once, then every 100 ms; stop's notify ends the wait early.
    while (!stopRequested_) {
        lock.unlock();
        draw();
        lock.lock();
        cv_.wait_for(lock, kRedrawInterval, [this] { return stopRequested_; });
    }
}

}  // namespace vesk::output
