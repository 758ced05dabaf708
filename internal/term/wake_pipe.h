// A descriptor that another thread, or a signal handler, makes readable to wake a poll loop.
#pragma once

namespace vesk::term {

class WakePipe {
  public:
    WakePipe();
    ~WakePipe();
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;

    // The errno of a pipe that could not be made, 0 when it works.
    int error() const { return error_; }
    // Readable once notified, until drained.
    int fd() const { return fds_[0]; }
    // Async-signal-safe; a full pipe is already readable, so a failed write loses nothing.
    void notify();
    void drain();

  private:
    int fds_[2] = {-1, -1};
    int error_ = 0;
};

}  // namespace vesk::term
