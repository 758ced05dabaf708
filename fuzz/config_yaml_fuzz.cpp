// The configuration file's quick reader: whatever it accepts must read exactly as yaml-cpp reads
// it, since it stands in for yaml-cpp on every start.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "internal/config/yaml_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto quick = vesk::config::parseSimpleYaml(text);
    if (!quick) return 0;
    auto full = vesk::config::parseYamlFully(text);
    if (!full || *full != *quick) std::abort();
    return 0;
}
