/*
 * Tests the YAML writer, using yaml-cpp as an independent reader. formatString must leave a string
 * plain unless a plain scalar would parse as another type or break the document's structure. emit
 * must lay out nested maps and sequences at a chosen indent width. Each expected text is compared
 * exactly and then parsed back with YAML::Load, so the output must also round-trip to the same
 * strings and shapes. Documents are built with chained set and push calls: raw nodes come out as
 * written, and str nodes are quoted only where needed.
 */
#include "internal/util/yaml_writer.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace vesk::yaml {
namespace {

TEST(YamlFormatString, QuotesOnlyWhereAPlainScalarWouldReadDifferently) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        // Would read as numbers, booleans or null.
        {"1", R"("1")"},
        {"0.5", R"("0.5")"},
        {"", R"("")"},
        {"true", R"("true")"},
        {"yes", R"("yes")"},
        {"null", R"("null")"},
        {"~", R"("~")"},
        {"1e3", R"("1e3")"},
        {"0x1F", R"("0x1F")"},
        {"2024-01-15", R"("2024-01-15")"},
        {"2024-01-15T10:30:00Z", R"("2024-01-15T10:30:00Z")"},
        // Ordinary text stays plain.
        {"hello", "hello"},
        {"-x", "-x"},
        {"https://x:8080", "https://x:8080"},
        {"ubuntu-24.04", "ubuntu-24.04"},
        {"512Mi", "512Mi"},
        {"2024-1-1x", "2024-1-1x"},
        // Would break the document's structure.
        {"a: b", "'a: b'"},
        {"#x", "'#x'"},
        {"- x", "'- x'"},
        {" lead", "' lead'"},
        {"trail ", "'trail '"},
        {"it's: x", "'it''s: x'"},
        // Line breaks only survive inside double quotes.
        {"line\nbreak", R"("line\nbreak")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const std::string text = formatString(c.in);
        EXPECT_EQ(text, c.want);
        // Whatever the form, a YAML reader gets the same string back, as a string.
        YAML::Node doc = YAML::Load("k: " + text + "\n");
        ASSERT_TRUE(doc["k"].IsScalar());
        EXPECT_EQ(doc["k"].Scalar(), c.in);
        // yaml-cpp gives a plain scalar the tag "?", so any other tag shows the quotes survived
        // for inputs that would otherwise resolve to numbers, booleans or null.
        if (resolvesToNonString(c.in)) {
            EXPECT_NE(doc["k"].Tag(), "?");
        }
    }
}

TEST(YamlEmit, NestedCollectionsAtBothIndentWidths) {
    Node doc = Node::map();
    doc.set("name", Node::str("dev"))
        .set("count", Node::raw("3"))
        .set("labels", Node::map().set("tier", Node::str("1")).set("owner", Node::str("me")))
        .set("ports", Node::seq().push(Node::raw("22")).push(Node::raw("8080")))
        .set("items", Node::seq()
                          .push(Node::map().set("a", Node::raw("1")).set("b", Node::str("x y")))
                          .push(Node::seq().push(Node::str("p")).push(Node::str("q"))))
        .set("none", Node::map())
        .set("list", Node::seq());

    EXPECT_EQ(emit(doc, 2), R"(name: dev
count: 3
labels:
  tier: "1"
  owner: me
ports:
  - 22
  - 8080
items:
  - a: 1
    b: x y
  - - p
    - q
none: {}
list: []
)");
    // A map inside a sequence item continues at the width plus two, past the "- ", so "b" sits at
    // column 6 when the width is 4.
    EXPECT_EQ(emit(doc, 4), R"(name: dev
count: 3
labels:
    tier: "1"
    owner: me
ports:
    - 22
    - 8080
items:
    - a: 1
      b: x y
    - - p
      - q
none: {}
list: []
)");

    // Both forms read back as the same structure.
    for (int indent : {2, 4}) {
        YAML::Node back = YAML::Load(emit(doc, indent));
        EXPECT_EQ(back["labels"]["tier"].as<std::string>(), "1");
        EXPECT_EQ(back["items"][0]["b"].as<std::string>(), "x y");
        EXPECT_EQ(back["items"][1][1].as<std::string>(), "q");
        EXPECT_TRUE(back["none"].IsMap());
        EXPECT_EQ(back["list"].size(), 0u);
    }
}

TEST(YamlEmit, EmptyAndScalarDocuments) {
    EXPECT_EQ(emit(Node::map(), 2), "{}\n");
    EXPECT_EQ(emit(Node::seq(), 4), "[]\n");
    EXPECT_EQ(emit(Node::seq().push(Node::map()).push(Node::seq()), 2), "- {}\n- []\n");
    // Quoting applies to a root scalar and to map keys as well as to values.
    EXPECT_EQ(emit(Node::str("true"), 2), "\"true\"\n");
    EXPECT_EQ(emit(Node::map().set("yes", Node::str("no")), 2), "\"yes\": \"no\"\n");
}

}  // namespace
}  // namespace vesk::yaml
