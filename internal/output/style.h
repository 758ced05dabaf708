// Terminal styling: decides once whether escape sequences are emitted and renders styles.
#pragma once

#include <string>
#include <string_view>

#include "internal/util/env.h"

namespace vesk::output {

// What the terminal behind standard output can show.
enum class ColorProfile { None, ANSI16, ANSI256, TrueColor };

// Decides from the environment (NO_COLOR, CLICOLOR, CLICOLOR_FORCE, CI, TERM, COLORTERM) and
// whether `fd` is a terminal. The same decision is used for standard error.
ColorProfile detectColorProfile(int fd, const Getenv& getenv);

struct Style {
    bool bold = false;
    int color = -1;  // index into the 256-colour palette; -1 for none
};

inline constexpr Style kTitleStyle{true, 39};
inline constexpr Style kHeaderStyle{true, 252};
inline constexpr Style kSuccessStyle{false, 82};
inline constexpr Style kErrorStyle{false, 196};
inline constexpr Style kWarnStyle{false, 214};
inline constexpr Style kInfoStyle{false, 39};
inline constexpr Style kMutedStyle{false, 245};
inline constexpr Style kKeyStyle{false, 39};

// Wraps `text` in the escape sequences of `style` for `profile` (none for ColorProfile::None).
std::string render(const Style& style, std::string_view text, ColorProfile profile);

}  // namespace vesk::output
