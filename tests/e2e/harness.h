// Runs the built vesk binary as a subprocess with a private HOME and captures what it does.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vesk::test {

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct RunOptions {
    std::string stdinData;
    // Once stdinData is written, standard input stays open until standard output holds this
    // many bytes (what an echo sends back); 0 closes it at once.
    std::size_t holdStdinForOutput = 0;
    // Variables set on top of the base environment (HOME, PATH, LANG); an empty optional unsets.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;
};

// A temporary directory removed with everything in it when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& rel) const { return path_ + "/" + rel; }

  private:
    std::string path_;
};

// Path of the vesk binary under test.
std::string veskBinary();

// Runs `program` with `args`; the environment is only HOME=`home`, PATH, LANG=C.UTF-8 and
// what `opts.env` adds.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& home, const RunOptions& opts = {});

inline RunResult runVesk(const std::vector<std::string>& args, const std::string& home,
                         const RunOptions& opts = {}) {
    return run(veskBinary(), args, home, opts);
}

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
// Permission bits (e.g. 0600) of a path, or -1 when it does not exist.
int fileMode(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> dirEntries(const std::string& dir);
// `n` bytes that are the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed = 42);
// A new ed25519 key pair without a passphrase at DIR/id_ed25519; returns the public key's line.
// Throws with ssh-keygen's complaint when it fails.
std::string newSSHKey(const TempDir& dir);

}  // namespace vesk::test
