// The words of the workspace and container commands: languages, statuses, and the check that
// keeps text that cannot be a proto3 string from being sent.
#include <gtest/gtest.h>

#include "container/v1/container.pb.h"
#include "internal/cmd/container.h"
#include "internal/cmd/enum_text.h"
#include "internal/cmd/exec.h"
#include "internal/cmd/workspace.h"
#include "workspace/v1/workspace.pb.h"

namespace vesk::cmd {
namespace {

TEST(ComputeWords, Languages) {
    struct Case {
        const char* word;
        int workspace;
        int container;
    } cases[] = {
        {"python", 1, 1},      {"PY", 1, 1},        {"nodejs", 2, 2},
        {"Node", 2, 2},        {"js", 2, 2},        {"go", 3, 3},
        {"GOLANG", 3, 3},      {"rust", 4, 4},      {"rs", 4, 4},
        {"java", 5, 0},        {"workspace", 6, 0}, {"codeserver", 6, 0},
        {"Code-Server", 6, 0}, {"vscode", 6, 0},    {"bash", 0, 5},
        {"sh", 0, 5},          {"", 0, 0},          {"python3", 0, 0},
        {" python", 0, 0},     {"ruby", 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseLanguage(c.word), c.workspace) << c.word;
        EXPECT_EQ(parseContainerLanguage(c.word), c.container) << c.word;
    }
}

TEST(ComputeWords, Statuses) {
    // Workspaces keep the last word of the value name; containers drop the "STATUS_" prefix.
    // Numbers the contract does not list read as their digits.
    const char* words[] = {"unspecified", "creating", "starting", "stopping"};
    EXPECT_EQ(formatStatus(0), words[0]);
    EXPECT_EQ(formatStatus(1), words[1]);
    EXPECT_EQ(formatStatus(3), "running");
    EXPECT_EQ(formatStatus(7), "deleting");
    EXPECT_EQ(formatStatus(9), "9");
    EXPECT_EQ(formatStatus(-1), "-1");
    EXPECT_EQ(formatContainerStatus(3), "running");
    EXPECT_EQ(formatContainerStatus(5), "stopped");
    EXPECT_EQ(formatContainerStatus(8), "8");
    EXPECT_EQ(enumText(workspace::v1::Language_Name(6), 6), "LANGUAGE_WORKSPACE");
    EXPECT_EQ(enumText(workspace::v1::Language_Name(42), 42), "42");
    EXPECT_EQ(enumText(container::v1::Language_Name(5), 5), "LANGUAGE_BASH");
}

TEST(ComputeWords, ValidUTF8) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
        {std::string("nul\0inside", 10), true},
        {"\xff", false},
        {"\xc3", false},              // cut short
        {"\xe2\x82", false},          // cut short
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xc3\x28", false},          // not a continuation
    };
    for (const auto& c : cases)
        EXPECT_EQ(isValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
}

}  // namespace
}  // namespace vesk::cmd
