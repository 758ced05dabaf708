// The configuration file: whatever a user or a crash left in it must load or fail cleanly, and
// what loads must save and load again to the same file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "internal/config/config.h"

using namespace vesk;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vesk-config-fuzz.XXXXXX";
        return std::string(mkdtemp(tmpl));
    }();
    const std::string path = dir + "/config.yaml";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    Getenv getenv = [&](const std::string& name) -> std::string {
        return name == "HOME" ? dir : std::string();
    };
    auto cfg = config::Load(path, getenv);
    if (!cfg) return 0;
    if (!cfg->Save()) std::abort();
    const std::string saved = readAll(path);
    auto again = config::Load(path, getenv);
    if (!again || again->render() != saved) std::abort();
    return 0;
}
