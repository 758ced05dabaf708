// Quoting for a POSIX shell, for command lines that a shell reads (ssh's ProxyCommand, sshd's
// forced command).
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// `text` in single quotes for a POSIX shell; a quote inside becomes '\''.
std::string shellQuote(std::string_view text);

}  // namespace vesk
