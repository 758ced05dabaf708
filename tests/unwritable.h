// Makes files and directories unchangeable for the length of a test, also when the tests run as
// root (for whom permission bits change nothing): then through the immutable attribute.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vesk::test {

class Unwritable {
  public:
    explicit Unwritable(std::vector<std::string> paths) : paths_(std::move(paths)) {
        for (const auto& p : paths_) {
            if (!run(::geteuid() == 0 ? "chattr +i" : "chmod a-w", p)) return;
            done_.push_back(p);
        }
        ok_ = true;
    }
    ~Unwritable() {
        for (const auto& p : done_)
            run(::geteuid() == 0 ? "chattr -i" : "chmod u+w", p);
    }
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;

    // False when the system refused (no chattr, or a file system without the attribute).
    bool ok() const { return ok_; }

  private:
    static bool run(const std::string& command, const std::string& path) {
        return std::system((command + " '" + path + "' >/dev/null 2>&1").c_str()) == 0;
    }

    std::vector<std::string> paths_;
    std::vector<std::string> done_;
    bool ok_ = false;
};

}  // namespace vesk::test
