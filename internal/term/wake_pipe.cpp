/*
 * Wakes a poll loop through a non-blocking pipe: notify() writes a byte to make the read end
 * readable, and drain() empties it again.
 */
#include "internal/term/wake_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::term {

WakePipe::WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        error_ = errno;
        fds_[0] = fds_[1] = -1;
    }
}

WakePipe::~WakePipe() {
    for (int fd : fds_)
        if (fd >= 0) ::close(fd);
}

void WakePipe::notify() {
    char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], &byte, 1);
}

void WakePipe::drain() {
    char buf[64];
    // The pipe is non-blocking, so an empty pipe ends this loop instead of blocking it.
    while (::read(fds_[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace vesk::term
