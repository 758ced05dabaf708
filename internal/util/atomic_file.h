// Replacing a file so that it is seen whole or not at all, and so that nothing of an unfinished
// one remains, whatever ends the process.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.h"
#include "internal/util/signal_cleanup.h"

namespace vesk {

struct AtomicFileOptions {
    // Permission bits the finished file gets. It is 0600 while being written.
    mode_t mode = 0600;
    // Owner and group the finished file gets, where the process may give them (the file it
    // replaces had them); a refusal leaves the process's own.
    std::optional<std::pair<uid_t, gid_t>> owner;
    // The data, and after the rename the directory, reach the disk before replace() returns:
    // a crash then leaves the old file or the new one, never an empty one.
    bool sync = true;
    // The name a temporary file takes in the directory, "XXXXXX" at its end replaced by random
    // characters; empty: ".<target name>.tmp-XXXXXX".
    std::string tempPattern;
    // How errors name the file; empty: by the target path.
    std::string displayName;
};

// The kind of create()'s error when the directory does not let this process add a file.
inline constexpr std::string_view kDirectoryRefused = "eacces";

// A file being written in a directory, to be put in place whole by replace().
//
// On Linux it is created without a name (O_TMPFILE): until replace() or link() nothing in the
// directory shows it, and if the process dies, even by SIGKILL, the kernel frees it. replace()
// links it under a temporary name and renames that over the target, so the target is swapped
// atomically. Where the file system refuses unnamed files, a named temporary file is used
// instead, removed by the destructor and on SIGINT, SIGTERM and SIGHUP (signal_cleanup.h).
// A process killed by SIGKILL while its file has a temporary name leaves that file behind; the
// file is held locked while in use, and the next create() for the same pattern in the directory
// removes those that nobody holds.
class AtomicFile {
  public:
    // A file in `dir` ("" for the current directory) that will replace `target` (a path in that
    // directory, or, for replace(target) later, anywhere on the same file system).
    static Result<std::unique_ptr<AtomicFile>> create(const std::string& dir,
                                                      const std::string& target,
                                                      AtomicFileOptions options = {});
    // The same with the directory taken from `target`.
    static Result<std::unique_ptr<AtomicFile>> beside(const std::string& target,
                                                      AtomicFileOptions options = {});
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    int fd() const { return fd_; }
    bool unnamed() const { return name_.empty(); }

    Result<void> write(std::string_view data);

    // Closes the file for writing and keeps it open for reading: a program file cannot be run
    // while anything holds it open for writing. Later writes fail.
    Result<void> finishWriting();

    // A path that opens the file, or runs it when the descriptor is inherited, while this object
    // lives: /proc/self/fd/N for an unnamed file.
    std::string path() const;

    // Gives the file a name in its directory from the temporary pattern, for a program that
    // needs one; it is removed again with this object, or on a signal, unless it was moved.
    Result<std::string> link();

    // Puts the file at the target given to create() (or `target`): mode, owner and sync as
    // the options say, then an atomic rename. Afterwards this object leaves the file alone.
    Result<void> replace();
    Result<void> replace(const std::string& target);

  private:
    AtomicFile(std::string dir, std::string target, AtomicFileOptions options, int fd,
               std::string name);
    std::string errorName() const;
    int linkAs(const std::string& name);  // 0 or the errno value

    std::string dir_;
    std::string target_;
    AtomicFileOptions options_;
    int fd_;
    bool writable_ = true;
    bool done_ = false;
    std::string name_;  // empty while the file has no name
    std::unique_ptr<RemoveOnSignal> removeOnSignal_;
};

// Tests only: makes create() behave as on a file system that refuses unnamed files.
void refuseUnnamedFilesForTesting(bool refuse);

}  // namespace vesk
