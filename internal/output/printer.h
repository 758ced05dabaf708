// The shared printer: tables through Print (honouring the output format), status lines
// through the styled line operations (always text).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "internal/output/style.h"
#include "internal/util/error.h"

namespace vesk::output {

struct Table {
    std::vector<std::string> Headers;
    std::vector<std::vector<std::string>> Rows;
};

class Printer {
public:
    // `profile` is the styling layer's decision; colour is applied only when `useColor` is
    // true and the profile is not None.
    Printer(std::string format, bool useColor, ColorProfile profile, std::ostream& out,
            std::ostream& err);

    const std::string& format() const { return format_; }
    bool useColor() const { return useColor_; }

    // json, yaml, or (for anything else) the table form.
    Result<void> Print(const Table& table);

    template <typename... A>
    void Success(fmt::format_string<A...> f, A&&... a) {
        line(out_, "\u2713 " + fmt::format(f, std::forward<A>(a)...), kSuccessStyle);
    }
    template <typename... A>
    void Error(fmt::format_string<A...> f, A&&... a) {
        line(err_, "\u2717 " + fmt::format(f, std::forward<A>(a)...), kErrorStyle);
    }
    template <typename... A>
    void Warn(fmt::format_string<A...> f, A&&... a) {
        line(out_, "\u26a0 " + fmt::format(f, std::forward<A>(a)...), kWarnStyle);
    }
    template <typename... A>
    void Info(fmt::format_string<A...> f, A&&... a) {
        line(out_, "\u2139 " + fmt::format(f, std::forward<A>(a)...), kInfoStyle);
    }
    template <typename... A>
    void Muted(fmt::format_string<A...> f, A&&... a) {
        line(out_, fmt::format(f, std::forward<A>(a)...), kMutedStyle);
    }
    void Title(std::string_view text) { line(out_, std::string(text), kTitleStyle); }

    // "key: value", only the key styled; values print in their default text form.
    template <typename T>
    void KeyValue(std::string_view key, const T& value) {
        keyValueLine(key, fmt::format("{}", value));
    }
    void NewLine();

    // Renders the table form into a string (used by Print and by tests).
    std::string renderTable(const Table& table) const;

    std::ostream& out() { return out_; }
    std::ostream& err() { return err_; }

private:
    void line(std::ostream& os, const std::string& text, const Style& style);
    void keyValueLine(std::string_view key, const std::string& value);
    bool colored() const { return useColor_ && profile_ != ColorProfile::None; }

    std::string format_;
    bool useColor_;
    ColorProfile profile_;
    std::ostream& out_;
    std::ostream& err_;
};

// JSON and YAML documents of a table, exactly as Print writes them.
std::string tableToJSON(const Table& table);
std::string tableToYAML(const Table& table);

// Number of characters (code points) in UTF-8 text; column widths are measured with it.
std::size_t displayLength(std::string_view utf8);

}  // namespace vesk::output
