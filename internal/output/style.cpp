/*
 * Decides how much colour the terminal gets and turns a Style into SGR escape sequences.
 * detectColorProfile is the single decision point. render asks sgrParameters for the parameter
 * string. When only ANSI16 is available, sgrParameters maps a 256-palette index to the nearest of
 * the sixteen basic colours through paletteRgb and nearestBasic.
 */
#include "internal/output/style.h"

#include <unistd.h>

#include <array>
#include <limits>

namespace vesk::output {

ColorProfile detectColorProfile(int fd, const Getenv& getenv) {
    // NO_COLOR wins over everything, including CLICOLOR_FORCE.
    if (nonEmpty(getenv, "NO_COLOR")) return ColorProfile::None;

    auto force = nonEmpty(getenv, "CLICOLOR_FORCE");
    // A CLICOLOR_FORCE value of "0" does not force.
    bool forced = force && *force != "0";
    // Only the exact value "0" turns colour off; an unset CLICOLOR or any other value falls
    // through.
    if (getenv("CLICOLOR") == std::optional<std::string>("0") && !forced) {
        return ColorProfile::None;
    }

    // A forced profile has no terminal to ask, so it gets the set every terminal understands.
    ColorProfile fallback = forced ? ColorProfile::ANSI16 : ColorProfile::None;
    // When the output is not a terminal or CI is set, there is no colour unless it is forced, and
    // then ANSI16.
    if (isatty(fd) != 1 || nonEmpty(getenv, "CI")) return fallback;

    std::string term = getenv("TERM").value_or("");
    if (term == "dumb") return fallback;
    std::string colorterm = getenv("COLORTERM").value_or("");
    if (colorterm == "truecolor" || colorterm == "24bit") return ColorProfile::TrueColor;
    // A TERM such as xterm-256color gives ANSI256; any other terminal, including an empty TERM,
    // gets ANSI16.
    if (term.find("256color") != std::string::npos) return ColorProfile::ANSI256;
    return ColorProfile::ANSI16;
}

namespace {

struct Rgb {
    int r, g, b;
};

// xterm's default values for the sixteen basic colours.
constexpr std::array<Rgb, 16> kBasic = {{{0, 0, 0},
                                         {205, 0, 0},
                                         {0, 205, 0},
                                         {205, 205, 0},
                                         {0, 0, 238},
                                         {205, 0, 205},
                                         {0, 205, 205},
                                         {229, 229, 229},
                                         {127, 127, 127},
                                         {255, 0, 0},
                                         {0, 255, 0},
                                         {255, 255, 0},
                                         {92, 92, 255},
                                         {255, 0, 255},
                                         {0, 255, 255},
                                         {255, 255, 255}}};

// Maps an index to RGB in the xterm layout: 0–15 from kBasic; 16–231 a 6×6×6 cube where i =
// index−16 splits into red i/36, green (i/6)%6 and blue i%6; 232–255 a grey ramp. Example: 196
// gives i=180, levels 5,0,0, which is (255,0,0); 245 gives grey 8+10·13 = 138.
Rgb paletteRgb(int index) {
    if (index < 16) return kBasic[static_cast<std::size_t>(index)];
    if (index < 232) {
        static constexpr int levels[] = {0, 95, 135, 175, 215, 255};
        int i = index - 16;
        return {levels[i / 36], levels[(i / 6) % 6], levels[i % 6]};
    }
    int grey = 8 + 10 * (index - 232);
    return {grey, grey, grey};
}

// Picks the smallest squared RGB distance to a basic colour, and the first minimum wins ties.
// Example: 196 is (255,0,0), which matches index 9 exactly, at distance 0.
int nearestBasic(int index) {
    if (index < 16) return index;
    Rgb c = paletteRgb(index);
    int best = 0;
    int bestDistance = std::numeric_limits<int>::max();
    for (int i = 0; i < 16; ++i) {
        const Rgb& b = kBasic[static_cast<std::size_t>(i)];
        int dr = c.r - b.r, dg = c.g - b.g, db = c.b - b.b;
        int d = dr * dr + dg * dg + db * db;
        if (d < bestDistance) {
            bestDistance = d;
            best = i;
        }
    }
    return best;
}

// Builds the semicolon-joined parameters: "1" for bold, then the colour. The string is empty when
// the style has neither, and render then leaves the text alone.
std::string sgrParameters(const Style& style, ColorProfile profile) {
    std::string params;
    auto add = [&params](const std::string& p) {
        if (!params.empty()) params += ';';
        params += p;
    };
    if (style.bold) add("1");
    if (style.color >= 0 && style.color < 256) {
        if (profile == ColorProfile::ANSI16) {
            int basic = nearestBasic(style.color);
            // Basic colours 0–7 become foreground codes 30–37, and 8–15 become bright codes 90–97:
            // index 196 → basic 9 → 91.
            add(std::to_string(basic < 8 ? 30 + basic : 90 + basic - 8));
        } else {
            // ANSI256 and TrueColor both use the 256-colour form 38;5;n.
            add("38;5;" + std::to_string(style.color));
        }
    }
    return params;
}

}  // namespace

std::string render(const Style& style, std::string_view text, ColorProfile profile) {
    if (profile == ColorProfile::None) return std::string(text);
    std::string params = sgrParameters(style, profile);
    // A style with nothing to set returns the text unchanged, without a reset.
    if (params.empty()) return std::string(text);

    // Each line is wrapped on its own so that no line leaves the terminal in a styled state.
    const std::string open = "\x1b[" + params + "m";
    const std::string reset = "\x1b[0m";
    std::string out;
    std::size_t start = 0;
    while (true) {
        std::size_t nl = text.find('\n', start);
        // A trailing newline leaves an empty last segment, so "a\n" ends with an open and a reset
        // around nothing.
        out += open;
        out +=
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += reset;
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

}  // namespace vesk::output
