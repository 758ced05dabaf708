// The manual pages that `vesk __man` writes at build time: every page is clean roff, and what
// it shows is what `--help` of its command prints, line for line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace vesk::test {
namespace {

std::vector<std::string> trimmedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto first = line.find_first_not_of(' ');
        if (first == std::string::npos) continue;
        lines.push_back(line.substr(first, line.find_last_not_of(' ') - first + 1));
    }
    return lines;
}

// The command words of a page: its synopsis up to the first argument or "[flags]".
std::vector<std::string> commandWords(const std::vector<std::string>& page) {
    auto synopsis = std::find(page.begin(), page.end(), "SYNOPSIS");
    if (synopsis == page.end() || synopsis + 1 == page.end()) return {};
    std::vector<std::string> words;
    std::istringstream in(*(synopsis + 1));
    for (std::string w; in >> w && w[0] != '<' && w[0] != '[';)
        words.push_back(w);
    return words;
}

bool isHelpHeading(const std::string& line) {
    for (const char* h :
         {"Usage:", "Aliases:", "Examples:", "Available Commands:", "Flags:", "Global Flags:"})
        if (line == h) return true;
    return line.starts_with("Use \"");  // the closing hint
}

TEST(ManPages, EveryPageRendersCleanlyAndSaysWhatHelpSays) {
    TempDir home, dir;
    auto written = runVesk({"__man", dir.path()}, home.path());
    ASSERT_EQ(written.status, 0) << written.err;
    auto pages = dirEntries(dir.path());
    // The root, the groups and the leaves; aliases, hidden commands and help get none.
    for (const char* expected :
         {"vesk.1", "vesk-workspace.1", "vesk-workspace-create.1", "vesk-auth-api-key-list.1"})
        EXPECT_NE(std::find(pages.begin(), pages.end(), expected), pages.end()) << expected;
    for (const char* absent : {"vesk-help.1", "vesk-proxy.1", "vesk-ws.1", "vesk-__man.1"})
        EXPECT_EQ(std::find(pages.begin(), pages.end(), absent), pages.end()) << absent;

    for (const auto& page : pages) {
        SCOPED_TRACE(page);
        // -ww: every warning; the line length only keeps long option lines from wrapping.
        auto rendered =
            run("/bin/sh", {"-c", "groff -man -Tutf8 -ww -rLL=200n -P-cbou \"$0\"", dir.file(page)},
                home.path());
        ASSERT_EQ(rendered.status, 0) << rendered.err;
        EXPECT_EQ(rendered.err, "");
        auto lines = trimmedLines(rendered.out);
        auto words = commandWords(lines);
        ASSERT_FALSE(words.empty()) << rendered.out;
        ASSERT_EQ(words[0], "vesk");

        std::vector<std::string> args(words.begin() + 1, words.end());
        args.push_back("--help");
        auto help = runVesk(args, home.path());
        ASSERT_EQ(help.status, 0) << help.err;
        // Every line of help below its headings is on the page, in the same order; the page
        // puts the synopsis before the description, help puts "Usage:" after it.
        auto at = lines.begin();
        for (const auto& line : trimmedLines(help.out)) {
            if (line == "Usage:") at = lines.begin();
            if (isHelpHeading(line)) continue;
            auto found = std::find(at, lines.end(), line);
            ASSERT_NE(found, lines.end()) << "missing or out of order: " << line << "\n"
                                          << rendered.out;
            at = found + 1;
        }
    }
}

TEST(ManPages, ManFindsAnInstalledPage) {
    TempDir home, dir;
    ASSERT_EQ(runVesk({"__man", dir.file("man1")}, home.path()).status, 0);
    auto r = run("/bin/sh", {"-c", "MANWIDTH=100 man -M \"$0\" vesk-workspace-create", dir.path()},
                 home.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("vesk workspace create <name> [flags]"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vesk::test
