#include "internal/output/spinner.h"

#include <chrono>
#include <utility>

#include "internal/util/utf8.h"

namespace vesk::output {

namespace {
constexpr auto kFrameInterval = std::chrono::milliseconds(80);
}  // namespace

SimpleSpinner::SimpleSpinner(std::string message, std::ostream& out)
    // The message may name the platform's resources: shown, never acted on by the terminal.
    : message(visibleText(message)),
      frames{"\u280b", "\u2819", "\u2839", "\u2838", "\u283c",
             "\u2834", "\u2826", "\u2827", "\u2807", "\u280f"},
      out_(out) {}

SimpleSpinner::~SimpleSpinner() {
    Stop();
}

void SimpleSpinner::Start() {
    std::lock_guard<std::mutex> lock(mu_);
    // A spinner runs once; starting it again (or after Stop) does nothing.
    if (task_.joinable() || stopRequested_) return;
    // The first frame is drawn here rather than by the task, so that a call that ends before the
    // task gets to run has still shown its message.
    drawFrame();
    task_ = std::thread([this] { loop(); });
}

void SimpleSpinner::Stop() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopRequested_ = true;
    }
    cv_.notify_all();
    // Joining is the rendezvous: the task has written the erase sequence before it ends, so
    // nothing the caller prints next can share the line with a frame.
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
}

void SimpleSpinner::drawFrame() {
    out_ << '\r' << frames[current] << ' ' << message;
    out_.flush();
    current = (current + 1) % frames.size();
}

void SimpleSpinner::loop() {
    std::unique_lock<std::mutex> lock(mu_);
    // Waiting on the condition rather than sleeping lets Stop end the wait at once.
    while (!cv_.wait_for(lock, kFrameInterval, [this] { return stopRequested_; })) {
        lock.unlock();
        drawFrame();
        lock.lock();
    }
    lock.unlock();
    out_ << "\r\033[K";
    out_.flush();
}

std::unique_ptr<SimpleSpinner> NewSimpleSpinner(std::string message, std::ostream& out) {
    return std::make_unique<SimpleSpinner>(std::move(message), out);
}

}  // namespace vesk::output
