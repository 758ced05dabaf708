#include "internal/output/printer.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/util/utf8.h"
#include "internal/util/yaml_writer.h"

namespace vesk::output {

namespace {

// Writes and flushes, then forgets any failure: status lines and tables are best effort, and
// one failed write must not silence every later one.
void writeIgnoringErrors(std::ostream& os, std::string_view text) {
    os << text;
    os.flush();
    os.clear();
}

Result<void> writeChecked(std::ostream& os, std::string_view text) {
    os << text;
    os.flush();
    if (!os) {
        os.clear();
        return fail("failed to write output");
    }
    return {};
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t pos = s.find(from); pos != std::string::npos;
         pos = s.find(from, pos + to.size())) {
        s.replace(pos, from.size(), to);
    }
}

std::string padRight(const std::string& text, std::size_t width) {
    std::size_t len = displayLength(text);
    return len >= width ? text : text + std::string(width - len, ' ');
}

void trimTrailingSpaces(std::string& line) {
    auto end = line.find_last_not_of(' ');
    line.erase(end == std::string::npos ? 0 : end + 1);
}

}  // namespace

std::size_t displayLength(std::string_view utf8) {
    // Each invalid byte counts as one character, as a terminal shows it as one replacement mark.
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++count) {
        std::size_t n = utf8SequenceLength(utf8, i);
        i += n == 0 ? 1 : n;
    }
    return count;
}

Printer::Printer(std::string format, bool useColor, ColorProfile profile, std::ostream& out,
                 std::ostream& err)
    : format_(std::move(format)), useColor_(useColor), profile_(profile), out_(out), err_(err) {}

Result<void> Printer::Print(const Table& table) {
    if (format_ == "json") return writeChecked(out_, tableToJSON(table));
    if (format_ == "yaml") return writeChecked(out_, tableToYAML(table));
    writeIgnoringErrors(out_, renderTable(table));
    return {};
}

std::string Printer::renderTable(const Table& shown) const {
    const std::size_t n = shown.Headers.size();
    if (n == 0) return "";
    // Cells hold the platform's text; the terminal gets it without control characters.
    Table table;
    for (const auto& h : shown.Headers)
        table.Headers.push_back(visibleText(h));
    for (const auto& row : shown.Rows) {
        auto& cells = table.Rows.emplace_back();
        for (std::size_t i = 0; i < std::min(n, row.size()); ++i)
            cells.push_back(visibleText(row[i]));
    }

    std::vector<std::size_t> widths(n);
    for (std::size_t i = 0; i < n; ++i)
        widths[i] = displayLength(table.Headers[i]);
    for (const auto& row : table.Rows) {
        for (std::size_t i = 0; i < std::min(n, row.size()); ++i) {
            widths[i] = std::max(widths[i], displayLength(row[i]));
        }
    }

    std::string out;
    std::string line;
    for (std::size_t i = 0; i < n; ++i) {
        std::string cell = padRight(table.Headers[i], widths[i]);
        line += colored() ? render(kHeaderStyle, cell, profile_) : cell;
        line += "  ";
    }
    trimTrailingSpaces(line);
    out += line + "\n";

    for (const auto& row : table.Rows) {
        line.clear();
        for (std::size_t i = 0; i < std::min(n, row.size()); ++i) {
            line += padRight(row[i], widths[i]);
            line += "  ";
        }
        trimTrailingSpaces(line);
        out += line + "\n";
    }
    return out;
}

void Printer::NewLine() {
    writeIgnoringErrors(out_, "\n");
}

// Messages carry the platform's names and errors: control characters in them are shown, not
// acted on, and only the styling added here reaches the terminal as escapes.
void Printer::line(std::ostream& os, const std::string& text, const Style& style) {
    std::string shown = visibleText(text);
    writeIgnoringErrors(os, (colored() ? render(style, shown, profile_) : shown) + "\n");
}

void Printer::keyValueLine(std::string_view key, const std::string& value) {
    std::string shownKey = visibleText(key);
    std::string k = colored() ? render(kKeyStyle, shownKey, profile_) : shownKey;
    writeIgnoringErrors(out_, k + ": " + visibleText(value) + "\n");
}

std::string tableToJSON(const Table& table) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["Headers"] = nlohmann::ordered_json::array();
    for (const auto& h : table.Headers)
        doc["Headers"].push_back(h);
    doc["Rows"] = nlohmann::ordered_json::array();
    for (const auto& row : table.Rows) {
        auto cells = nlohmann::ordered_json::array();
        for (const auto& c : row)
            cells.push_back(c);
        doc["Rows"].push_back(std::move(cells));
    }
    // Invalid UTF-8 in a cell becomes U+FFFD rather than failing the whole document.
    std::string text = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    // These characters can only occur inside strings here (the keys are fixed), so escaping
    // them in the finished text is safe. Escaping them keeps the output safe to embed in HTML
    // and JavaScript, which is what other JSON tools users compare against do.
    replaceAll(text, "&", "\\u0026");
    replaceAll(text, "<", "\\u003c");
    replaceAll(text, ">", "\\u003e");
    replaceAll(text, "\u2028", "\\u2028");
    replaceAll(text, "\u2029", "\\u2029");
    return text + "\n";
}

std::string tableToYAML(const Table& table) {
    auto headers = yaml::Node::seq();
    for (const auto& h : table.Headers)
        headers.push(yaml::Node::str(h));
    auto rows = yaml::Node::seq();
    for (const auto& row : table.Rows) {
        auto cells = yaml::Node::seq();
        for (const auto& c : row)
            cells.push(yaml::Node::str(c));
        rows.push(std::move(cells));
    }
    auto doc = yaml::Node::map();
    doc.set("headers", std::move(headers));
    doc.set("rows", std::move(rows));
    return yaml::emit(doc, 2);
}

}  // namespace vesk::output
