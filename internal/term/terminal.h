// Terminal control for interactive sessions: raw mode, the window size, and signals turned into
// readable descriptors so that a poll loop can wait on them beside its other sources.
#pragma once

#include <termios.h>

#include <initializer_list>
#include <memory>
#include <optional>

#include "internal/term/wake_pipe.h"
#include "internal/util/error.h"

namespace vesk::term {

// Raw mode on a terminal for the lifetime of the object: no echo, no line editing, no signal
// characters, no input or output translation, 8-bit characters, reads return each byte. The
// previous settings come back when the object goes away (or at restore()).
class RawMode {
  public:
    // Fails with the system's reason ("inappropriate ioctl for device" when `fd` is not a
    // terminal).
    static Result<std::unique_ptr<RawMode>> enable(int fd);
    ~RawMode();
    RawMode(const RawMode&) = delete;
    RawMode& operator=(const RawMode&) = delete;

    void restore();

  private:
    RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
    int fd_;
    termios saved_;
    bool restored_ = false;
};

struct WindowSize {
    int cols = 0;
    int rows = 0;
};

// The size of the terminal on `fd`, or nothing when it cannot be read.
std::optional<WindowSize> windowSize(int fd);

// A subscription to some signals, delivered through a pipe: fd() becomes readable when one is
// pending. It holds one pending signal at a time: a signal that arrives while one is waiting is
// dropped. The previous dispositions come back when the object goes away.
class SignalQueue {
  public:
    static Result<std::unique_ptr<SignalQueue>> open(std::initializer_list<int> signals);
    ~SignalQueue();
    SignalQueue(const SignalQueue&) = delete;
    SignalQueue& operator=(const SignalQueue&) = delete;

    int fd() const { return wake_.fd(); }
    // The pending signal, if there is one; the queue is empty afterwards.
    std::optional<int> take();

    // Called from the signal handler.
    void deliver(int sig);

  private:
    SignalQueue() = default;
    WakePipe wake_;
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vesk::term
