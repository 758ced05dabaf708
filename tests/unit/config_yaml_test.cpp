// The configuration file's quick reader must read what it accepts exactly as yaml-cpp does, and
// decline every form whose reading it does not know, so that yaml-cpp decides about it.
#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/config/yaml_tree.h"

namespace vesk::config {
namespace {

// Pairs a label with the raw file text given to the readers. SCOPED_TRACE shows the label, so a
// failure inside a loop names the input that caused it.
struct Case {
    const char* name;
    const char* text;
};

// Files within the quick reader's forms.
const Case kAccepted[] = {
    {"empty", ""},
    {"blank lines only", "\n\n"},
    {"flat", "active_project: p-1\noutput_format: table\n"},
    {"no final newline", "output_format: json"},
    {"nested", "auth:\n    accesstoken: a.b.c\n    email: \"\"\nservices:\n    vm: http://h:1\n"},
    {"two-space and deeper nesting", "a:\n  b:\n    c: 1\n    d: two words\n  e: x\nf: y\n"},
    {"dedent by two levels", "a:\n  b:\n    c: 1\nd: 2\n"},
    {"blank lines between", "a: 1\n\nb:\n\n    c: 2\n"},
    {"empty value, then a sibling", "a:\nb: 1\n"},
    {"empty value at the end", "a: 1\nb:\n"},
    {"empty value inside a map", "a:\n    b:\n    c: 1\n"},
    {"mixed-case keys", "API_Endpoint: http://mixed\nServices:\n    VM: x\n"},
    {"quoted scalars", "a: \"\"\nb: \"1\"\nc: \"x: y #z [q] 'r' {s} - t\"\nd: \"  spaced  \"\n"},
    {"plain scalars",
     "a: 2Gi\nb: 0.5\nc: true\nd: ubuntu-24.04\ne: http://127.0.0.1:8080/x\n"
     "f: a-b_c.d@e+f=g~h%i\ng: /home/user/file\nh: _x\ni: 12:30\n"},
    {"token-like scalars", "t: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_x\nk: vk_AbC123==\n"},
    {"plain scalar with single spaces and dashes", "notes: a - b and c\n"},
};

// Forms the quick reader declines: each would be misread by a reader that only knew its own.
const Case kDeclined[] = {
    {"comment line", "# mine\na: b\n"},
    {"comment after a value", "a: b # note\n"},
    {"single quotes", "a: 'b'\n"},
    {"escape in double quotes", "a: \"b\\nc\"\n"},
    {"unterminated quote", "a: \"b\n"},
    {"text after a quote", "a: \"b\" c\n"},
    {"null words", "a: ~\n"},
    {"null word", "a: null\n"},
    {"null word capitalised", "a: Null\n"},
    {"null as a key", "null: a\n"},
    {"flow sequence", "a: [1, 2]\n"},
    {"flow mapping", "a: {b: c}\n"},
    {"anchor", "a: &x b\n"},
    {"alias", "a: *x\n"},
    {"tag", "a: !!str b\n"},
    {"literal block", "a: |\n  text\n"},
    {"folded block", "a: >\n  text\n"},
    {"sequence", "a:\n- 1\n"},
    {"continued plain scalar", "a: b\n  c\n"},
    {"map under a scalar", "a: b\n  c: d\n"},
    {"tab", "a:\tb\n"},
    {"carriage return", "a: b\r\n"},
    {"non-ASCII", "email: \xc3\xa9@example.com\n"},
    {"indented top level", "  a: b\n"},
    {"dedent to no level", "a:\n    b: 1\n  c: 2\n"},
    {"line of spaces", "a: b\n  \n"},
    {"duplicate key", "a: b\na: c\n"},
    {"duplicate key in other case", "a: b\nA: c\n"},
    {"no space after colon", "a:b\n"},
    {"two spaces after colon", "a:  b\n"},
    {"trailing space", "a: b \n"},
    {"colon and space inside a value", "a: b: c\n"},
    {"value ending in a colon", "a: b:\n"},
    {"document marker", "---\na: b\n"},
    {"leading dash", "a: -1\n"},
    {"leading at-sign", "a: @x\n"},
    {"leading percent", "a: %x\n"},
    {"leading dot", "a: .inf\n"},
    {"key with a space", "a b: c\n"},
    {"quoted key", "\"a\": b\n"},
    {"key starting with a digit", "1a: b\n"},
    {"question-mark key", "? a\n: b\n"},
    {"a scalar document", "just text\n"},
};

// Each accepted text must parse under both readers and give equal trees. The yaml-cpp result is
// asserted first, so a text that yaml-cpp itself rejects fails with its message rather than as a
// bare failure of the quick reader.
TEST(ConfigYamlTest, AcceptedFormsReadAsYamlCppReadsThem) {
    for (const auto& c : kAccepted) {
        SCOPED_TRACE(c.name);
        auto quick = parseSimpleYaml(c.text);
        auto full = parseYamlFully(c.text);
        ASSERT_TRUE(full.has_value()) << full.error().message();
        ASSERT_TRUE(quick.has_value());
        // Comparing the whole trees catches any difference in keys, nesting or scalar values. For
        // example, the quoted "" in the nested case must come out exactly as yaml-cpp reads it.
        EXPECT_EQ(*quick, *full);
    }
}

// Only declining is checked, not what yaml-cpp makes of these texts. Some of them, such as the
// unterminated quote, are not valid YAML at all, so requiring a full parse would be wrong.
TEST(ConfigYamlTest, OtherFormsAreLeftToYamlCpp) {
    for (const auto& c : kDeclined) {
        SCOPED_TRACE(c.name);
        // Declining is an empty result, not an error that the caller must report. The caller can
        // then hand the same text to yaml-cpp.
        EXPECT_FALSE(parseSimpleYaml(c.text).has_value());
    }
}

// The file vesk writes, with values as real sessions fill it, never needs yaml-cpp.
TEST(ConfigYamlTest, SavedFileIsReadQuickly) {
    // Starts from the defaults so that the fields not set below still carry real values. The
    // overrides put in the characters that real sessions produce: colons and slashes in URLs,
    // dots, dashes, underscores and equals signs in tokens, and a plus and an at-sign in the
    // email.
    Config cfg = Config::defaults();
    cfg.APIEndpoint = "https://api.example.com:8443/base";
    cfg.Services.setAll("http://127.0.0.1:8080");
    // Leaves one service empty after setAll, so the rendered file holds an empty value among
    // filled siblings.
    cfg.Services.Storage = "";
    cfg.Auth.AccessToken = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiJ1LTEifQ.Zm9v-_bar";
    cfg.Auth.RefreshToken = "r3fr3sh.t0k3n";
    cfg.Auth.APIKey = "vk_live_0123456789abcdef";
    cfg.Auth.UserID = "6f1c2d3e-0000-4000-8000-123456789abc";
    cfg.Auth.Email = "first.last+cli@example.com";
    cfg.ActiveProject = "proj-42";
    cfg.setOutputFormat("yaml");
    cfg.Defaults.WorkspaceCPU = "2";
    cfg.Defaults.VMOSType = "debian-12";
    const std::string text = cfg.render();
    auto quick = parseSimpleYaml(text);
    // Streams the rendered text on failure, because otherwise there is no way to see which line
    // the quick reader declined.
    ASSERT_TRUE(quick.has_value()) << text;
    auto full = parseYamlFully(text);
    ASSERT_TRUE(full.has_value());
    // Equality with yaml-cpp shows that the quick read of the saved file is also the correct read,
    // and not merely an accepted one.
    EXPECT_EQ(*quick, *full);
}

}  // namespace
}  // namespace vesk::config
