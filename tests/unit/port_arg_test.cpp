/*
 * Tests parsePortArg, which reads a leading decimal integer after optional spaces and a sign,
 * ignores anything after the digits, and keeps the result only if it fits in int32_t. Otherwise it
 * fails with a message that repeats the whole input.
 */
#include "internal/cmd/port_arg.h"

#include <gtest/gtest.h>

namespace vesk::cmd {
namespace {

TEST(PortArg, ReadsLeadingDecimalNumber) {
    struct Case {
        const char* text;
        int32_t port;
    } cases[] = {
        {"8080", 8080},
        {"8080abc", 8080},
        {"80x", 80},
        {"  443", 443},
        {"+22", 22},
        {"-1", -1},
        {"0", 0},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"007", 7},
    };
    for (const auto& c : cases) {
        auto port = parsePortArg(c.text);
        // ASSERT rather than EXPECT, so an empty result stops the test before it is dereferenced
        // on the next line.
        ASSERT_TRUE(port.has_value()) << c.text;
        EXPECT_EQ(*port, c.port) << c.text;
    }
}

TEST(PortArg, RejectsTextWithoutDigitsOrOutOfRange) {
    for (const char* text :
         {"x80", "", " ", "+", "-x", "2147483648", "-2147483649", "99999999999999999999999"}) {
        auto port = parsePortArg(text);
        ASSERT_FALSE(port.has_value()) << text;
        EXPECT_EQ(port.error().message(), std::string("invalid port number: ") + text);
    }
}

}  // namespace
}  // namespace vesk::cmd
