// Small pieces the services share when they answer calls: failing with a Connect code, and
// the names that resources may take.
#pragma once

#include <expected>
#include <string_view>

#include "internal/connect/protocol.h"
#include "internal/util/error.h"

namespace vesk::emulator {

inline std::unexpected<Error> rpcFail(int code, std::string_view message) {
    return std::unexpected(connect::rpcError(code, message));
}

// A fault of the emulator itself (the store, the file system): the caller sees `internal`.
inline std::unexpected<Error> internalFail(const Error& e) {
    return rpcFail(connect::kInternal, e.message());
}

// Errors that already carry a Connect code pass through; anything else is internal.
inline std::unexpected<Error> asRPC(const Error& e) {
    if (connect::codeFromName(e.kind())) return std::unexpected(e);
    return internalFail(e);
}

// A DNS label as Kubernetes names resources: 1 to 63 lower-case letters, digits and '-',
// starting with a letter and ending with a letter or digit. Such names are also safe in host
// names, paths and log lines.
inline bool validResourceName(std::string_view n) {
    if (n.empty() || n.size() > 63) return false;
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (!lower(n.front()) || n.back() == '-') return false;
    for (char c : n)
        if (!lower(c) && !digit(c) && c != '-') return false;
    return true;
}

}  // namespace vesk::emulator
