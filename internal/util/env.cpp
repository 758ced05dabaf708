#include "internal/util/env.h"

#include <cstdlib>

namespace vesk {

Getenv systemGetenv() {
    return [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::string> nonEmpty(const Getenv& getenv, const std::string& name) {
    auto v = getenv(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace vesk
