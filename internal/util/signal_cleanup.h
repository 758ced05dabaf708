// Files that must not outlive the process when it is ended by SIGINT, SIGTERM or SIGHUP.
#pragma once

#include <string>

namespace vesk {

// While an instance lives, its path is removed if one of those signals ends the process; the
// signal then takes its default action as if nothing had intervened. Only signals whose action
// is the default are watched: an ignored SIGHUP (nohup) or a handler of the program's own is
// left alone. The handler touches only a fixed table, so it is safe whatever the process was
// doing. SIGKILL cannot be caught: files that must not survive it are never named at all
// (see atomic_file.h).
class RemoveOnSignal {
  public:
    explicit RemoveOnSignal(const std::string& path);
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

  private:
    int slot_;  // -1: the table was full or the path too long, and nothing is watched
};

}  // namespace vesk
