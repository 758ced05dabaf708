// Manual pages (roff, section 1) for a command tree, built from the same pieces as its help, so
// that the two always say the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/command.h"

namespace vesk::cli {

struct ManHeader {
    std::string source;  // the footer's program and version, "vesk 1.2.0"
    std::string date;    // "2026-12-16"
};

struct ManPage {
    std::string fileName;  // "vesk-workspace-create.1"
    std::string text;
};

// Text made safe to stand in a roff document: backslashes, minus signs and lines that would
// read as requests are escaped.
std::string roffEscape(std::string_view text);

// The page of one command: name, synopsis, description (the long help), its sub-commands, its
// options and the inherited ones as help lists them (defaults included), examples, and the
// neighbouring pages.
std::string manPage(Command& cmd, const ManHeader& header);

// One page for every command that help lists, from `root` down, the root's own included.
std::vector<ManPage> manPages(Command& root, const ManHeader& header);

}  // namespace vesk::cli
