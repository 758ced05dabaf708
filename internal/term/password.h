// Echo-free password input from a terminal.
#pragma once

#include <string>

#include "internal/util/error.h"

namespace vesk::term {

// Reads one line from the terminal on `fd` with echo switched off and returns it byte for byte,
// without its line end. The terminal's settings are restored on every way out, including a
// Ctrl+C that ends the process. Fails when `fd` is not a terminal ("inappropriate ioctl for
// device"), and with "EOF" when the input ends before anything was typed.
Result<std::string> readPassword(int fd);

}  // namespace vesk::term
