// The error value every operation returns instead of throwing.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vesk {

// An error is its full message text. Wrapping prepends context the way users read it:
// "failed to list projects: unavailable: connection refused".
class Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }

    // A short machine-readable tag for callers that must tell causes apart
    // (for example "not_found" from a Connect call, or "enoent" from the file system).
    const std::string& kind() const { return kind_; }
    Error& withKind(std::string kind) {
        kind_ = std::move(kind);
        return *this;
    }

private:
    std::string message_;
    std::string kind_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected<Error>(Error(std::move(message)));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// "context: cause", keeping the cause's kind so callers can still test it.
inline Error wrap(std::string_view context, const Error& cause) {
    Error e(std::string(context) + ": " + cause.message());
    e.withKind(cause.kind());
    return e;
}

inline std::unexpected<Error> failWrap(std::string_view context, const Error& cause) {
    return std::unexpected<Error>(wrap(context, cause));
}

// The system's reason for an errno value, starting in lower case like every other message
// ("inappropriate ioctl for device").
inline std::string errnoText(int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z')
        reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
    return reason;
}

}  // namespace vesk
