// The generated message types against hand-written wire bytes: presence, oneofs, packing,
// unknown enum numbers, empty messages, maps and 64-bit extremes must match what the platform
// sends and expects byte for byte.
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/v1/service.pb.h"
#include "container/v1/container.pb.h"
#include "database/v1/database.pb.h"
#include "database/v1/postgres.pb.h"
#include "google/protobuf/empty.pb.h"
#include "network/v1/service.pb.h"
#include "project/v1/service.pb.h"
#include "workspace/v1/execution.pb.h"

namespace {

using namespace std::string_literals;

// Bytes written as "\x.." literals may hold NULs, so build them with their length.
std::string bytes(std::initializer_list<int> b) {
    // Each int becomes one char by truncation, so only 0 to 255 are meaningful. Building the
    // string from separate values also avoids a hex escape swallowing the hex digits that follow
    // it.
    std::string s;
    for (int c : b)
        s += static_cast<char>(c);
    return s;
}

// Parses wire into a fresh message of type M. A failed parse is recorded as a non-fatal failure
// naming the type, and the partly filled message is still returned, so the caller's checks go on.
template <typename M>
M parsed(const std::string& wire) {
    M m;
    EXPECT_TRUE(m.ParseFromString(wire)) << m.GetTypeName();
    return m;
}

// For fields with presence, setting the zero value must still put the field on the wire, as its
// tag plus a zero varint or a zero length. Parsing those bytes must report the field present,
// while an empty buffer and a default message must not.
TEST(Contracts, OptionalFieldsKeepPresenceOfZeroValues) {
    struct Case {
        const char* name;
        std::function<std::string()> presentWithZero;  // serialised message
        std::string wire;                              // what it must be on the wire
        // Parses the given bytes and reports whether the field is set. It is called on both the
        // expected bytes and an empty string.
        std::function<bool(const std::string&)> presentAfterParse;
        std::function<bool()> absentByDefault;
    };
    const std::vector<Case> cases = {
        {"UpdateProfileRequest.email \"\"",
         [] {
             auth::v1::UpdateProfileRequest m;
             m.set_email("");
             return m.SerializeAsString();
         },
         bytes({0x0a, 0x00}),
         [](const std::string& w) { return parsed<auth::v1::UpdateProfileRequest>(w).has_email(); },
         [] { return !auth::v1::UpdateProfileRequest().has_email(); }},
        {"ListUsersRequest.is_active false",
         [] {
             auth::v1::ListUsersRequest m;
             m.set_is_active(false);
             return m.SerializeAsString();
         },
         bytes({0x08, 0x00}),
         [](const std::string& w) { return parsed<auth::v1::ListUsersRequest>(w).has_is_active(); },
         [] { return !auth::v1::ListUsersRequest().has_is_active(); }},
        {"ListUsersRequest.role UNSPECIFIED",
         [] {
             auth::v1::ListUsersRequest m;
             m.set_role(auth::v1::ROLE_UNSPECIFIED);
             return m.SerializeAsString();
         },
         bytes({0x10, 0x00}),
         [](const std::string& w) { return parsed<auth::v1::ListUsersRequest>(w).has_role(); },
         [] { return !auth::v1::ListUsersRequest().has_role(); }},
        {"CreateNetworkRequest.isolated false",
         [] {
             network::v1::CreateNetworkRequest m;
             m.set_isolated(false);
             return m.SerializeAsString();
         },
         bytes({0x30, 0x00}),
         [](const std::string& w) {
             return parsed<network::v1::CreateNetworkRequest>(w).has_isolated();
         },
         [] { return !network::v1::CreateNetworkRequest().has_isolated(); }},
        {"UpdatePostgresRequest.resources {}",
         [] {
             database::v1::UpdatePostgresRequest m;
             // mutable_resources() alone creates an empty submessage. That counts as set, and it
             // encodes as the field's tag with length zero.
             m.mutable_resources();
             return m.SerializeAsString();
         },
         bytes({0x1a, 0x00}),
         [](const std::string& w) {
             return parsed<database::v1::UpdatePostgresRequest>(w).has_resources();
         },
         [] { return !database::v1::UpdatePostgresRequest().has_resources(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string wire = c.presentWithZero();
        // Byte-for-byte equality also pins the field number and wire type held in the tag byte.
        EXPECT_EQ(wire, c.wire);
        EXPECT_TRUE(c.presentAfterParse(wire));
        EXPECT_FALSE(c.presentAfterParse(""));
        EXPECT_TRUE(c.absentByDefault());
    }
}

// Protobuf merges concatenated messages. For a oneof, the member parsed last replaces the earlier
// one, whichever member that is.
TEST(Contracts, OneofLastFieldReadWins) {
    workspace::v1::StreamExecutionResponse output;
    output.mutable_output()->set_data("hi");
    workspace::v1::StreamExecutionResponse result;
    result.mutable_result()->set_exit_code(3);
    using Case = workspace::v1::StreamExecutionResponse::ResponseCase;

    // Concatenated messages merge: both members arrive, only the later one stays.
    auto r = parsed<workspace::v1::StreamExecutionResponse>(output.SerializeAsString() +
                                                            result.SerializeAsString());
    EXPECT_EQ(r.response_case(), Case::kResult);
    EXPECT_EQ(r.result().exit_code(), 3);
    EXPECT_FALSE(r.has_output());

    auto o = parsed<workspace::v1::StreamExecutionResponse>(result.SerializeAsString() +
                                                            output.SerializeAsString());
    EXPECT_EQ(o.response_case(), Case::kOutput);
    EXPECT_EQ(o.output().data(), "hi");
    // Re-serialising the merged message gives exactly the output-only bytes, so the replaced
    // result member leaves nothing behind.
    EXPECT_EQ(o.SerializeAsString(), output.SerializeAsString());

    // Setting one member clears the other, so only one is ever written.
    o.mutable_result()->set_exit_code(0);
    // exit_code 0 is the default, so the result member encodes as its tag and a zero length, two
    // bytes in all.
    EXPECT_EQ(o.SerializeAsString(), bytes({0x12, 0x00}));
}

// Repeated numeric fields are written packed: one tag, then the byte length, then the varints back
// to back.
TEST(Contracts, RepeatedNumbersAndEnumsArePacked) {
    container::v1::Container ports;
    ports.add_expose_ports(1);
    ports.add_expose_ports(300);
    ports.add_expose_ports(-1);  // negative int32 takes ten bytes, as int64 would
    std::string ten = bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01});
    // The length 13 counts the varints. The value 1 takes one byte. The value 300 takes two: 44
    // plus 2×128, written as 0x2c with the continuation bit set, which is 0xac, then 0x02. The
    // value -1 takes ten.
    EXPECT_EQ(ports.SerializeAsString(), bytes({0x62, 13, 0x01, 0xac, 0x02}) + ten);

    database::v1::ListFilter filter;
    filter.add_statuses(database::v1::DatabaseStatus(1));
    filter.add_statuses(database::v1::DatabaseStatus(2));
    // Repeated enum values are packed the same way, and each number here fits in one byte.
    EXPECT_EQ(filter.SerializeAsString(), bytes({0x1a, 0x02, 0x01, 0x02}));

    // Readers must also accept the unpacked form that older writers use.
    auto unpacked = parsed<container::v1::Container>(bytes({0x60, 0x01, 0x60, 0xac, 0x02}));
    ASSERT_EQ(unpacked.expose_ports_size(), 2);
    EXPECT_EQ(unpacked.expose_ports(1), 300);
    EXPECT_EQ(unpacked.SerializeAsString(), bytes({0x62, 0x03, 0x01, 0xac, 0x02}));
}

// The enum number 99 is not among the declared values. The accessor must still return it, and
// re-serialising must reproduce the input bytes, for singular, optional and packed fields alike.
TEST(Contracts, UnknownEnumNumbersSurviveDecoding) {
    struct Case {
        const char* name;
        std::string wire;
        // Returns the enum values the accessor reports, wrapped in a vector so that the packed
        // case fits the same check as the single ones.
        std::function<std::vector<int>(const std::string&)> numbers;
        std::function<std::string(const std::string&)> reencoded;
    };
    const std::vector<Case> cases = {
        {"Container.status", bytes({0x30, 99}),
         [](const std::string& w) {
             return std::vector<int>{parsed<container::v1::Container>(w).status()};
         },
         [](const std::string& w) {
             return parsed<container::v1::Container>(w).SerializeAsString();
         }},
        {"StreamOutput.type", bytes({0x08, 99}),
         [](const std::string& w) {
             return std::vector<int>{parsed<workspace::v1::StreamOutput>(w).type()};
         },
         [](const std::string& w) {
             return parsed<workspace::v1::StreamOutput>(w).SerializeAsString();
         }},
        {"ListUsersRequest.role (optional)", bytes({0x10, 99}),
         [](const std::string& w) {
             return std::vector<int>{parsed<auth::v1::ListUsersRequest>(w).role()};
         },
         [](const std::string& w) {
             return parsed<auth::v1::ListUsersRequest>(w).SerializeAsString();
         }},
        {"ListFilter.statuses (packed)", bytes({0x1a, 0x02, 0x01, 99}),
         [](const std::string& w) {
             auto f = parsed<database::v1::ListFilter>(w);
             return std::vector<int>(f.statuses().begin(), f.statuses().end());
         },
         [](const std::string& w) {
             return parsed<database::v1::ListFilter>(w).SerializeAsString();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> got = c.numbers(c.wire);
        // Asserting first stops the case before back() is called on an empty vector.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), 99);
        EXPECT_EQ(c.reencoded(c.wire), c.wire);
    }
}

// Messages with no fields set must serialise to zero bytes, and so must a message whose only set
// fields hold zero values. Those fields therefore have no presence of their own, and an empty
// buffer must parse as a valid message.
TEST(Contracts, EmptyAndZeroValuedMessagesEncodeToNothing) {
    container::v1::Container zeros;
    zeros.set_name("");
    zeros.set_status(container::v1::STATUS_UNSPECIFIED);
    zeros.set_execution_count(0);

    const std::vector<std::pair<const char*, std::string>> cases = {
        {"google.protobuf.Empty", google::protobuf::Empty().SerializeAsString()},
        {"database.v1.Empty", database::v1::Empty().SerializeAsString()},
        {"auth.v1.GetMeRequest", auth::v1::GetMeRequest().SerializeAsString()},
        {"project.v1.ListProjectsRequest", project::v1::ListProjectsRequest().SerializeAsString()},
        {"Container with zero values set", zeros.SerializeAsString()},
    };
    for (const auto& [name, wire] : cases)
        EXPECT_EQ(wire, "") << name;
    EXPECT_TRUE(google::protobuf::Empty().ParseFromString(""));
    EXPECT_TRUE(database::v1::Empty().ParseFromString(""));
}

TEST(Contracts, MapsAndInt64ExtremesRoundTrip) {
    container::v1::Container c;
    (*c.mutable_dev_port_urls())["3000"] = "http://localhost:3000";
    (*c.mutable_dev_port_urls())[""] = "";
    auto back = parsed<container::v1::Container>(c.SerializeAsString());
    EXPECT_EQ(back.dev_port_urls().size(), 2u);
    EXPECT_EQ(back.dev_port_urls().at("3000"), "http://localhost:3000");
    EXPECT_EQ(back.dev_port_urls().count(""), 1u);

    // A key sent twice keeps its last value. Entry: field 19, {key = 1, value = 2}.
    auto entry = [](const std::string& k, const std::string& v) {
        // Builds one map entry by hand. The key is field 1 and the value field 2, each
        // length-delimited with a one-byte length, which is valid only for strings under 128
        // bytes. Field 19's tag is 19×8+2 = 154, which is above 127, so it takes the two varint
        // bytes 0x9a 0x01.
        std::string body = "\x0a"s + char(k.size()) + k + "\x12"s + char(v.size()) + v;
        return bytes({0x9a, 0x01}) + char(body.size()) + body;
    };
    auto dup = parsed<container::v1::Container>(entry("8080", "old") + entry("8080", "new"));
    ASSERT_EQ(dup.dev_port_urls().size(), 1u);
    // A key sent twice is merged with the last value winning, so the map holds a single entry.
    EXPECT_EQ(dup.dev_port_urls().at("8080"), "new");

    workspace::v1::ExecutionRequest req;
    (*req.mutable_env_vars())["A"] = "1";
    // Same entry layout for a map in field 6. Its tag is 6×8+2 = 0x32, and 0x06 counts the six
    // entry bytes that follow.
    EXPECT_EQ(req.SerializeAsString(), bytes({0x32, 0x06, 0x0a, 0x01, 'A', 0x12, 0x01, '1'}));

    struct Int64Case {
        int64_t value;
        std::string wire;  // ExecutionResult.duration_ms, field 5
    };
    // The maximum has 63 significant bits and takes nine varint bytes of seven bits each. The
    // minimum and -1 are negative, so they are sign-extended to 64 bits and take the full ten.
    const std::vector<Int64Case> cases = {
        {std::numeric_limits<int64_t>::max(),
         bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f})},
        {std::numeric_limits<int64_t>::min(),
         bytes({0x28, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})},
        {-1, bytes({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
    };
    for (const auto& k : cases) {
        workspace::v1::ExecutionResult r;
        r.set_duration_ms(k.value);
        EXPECT_EQ(r.SerializeAsString(), k.wire) << k.value;
        // Decoding the expected bytes must give the original value back, so the ten-byte forms are
        // read as negative values rather than clipped.
        EXPECT_EQ(parsed<workspace::v1::ExecutionResult>(k.wire).duration_ms(), k.value);
    }
}

}  // namespace
