// Connect protocol pieces shared by client and server: codes, statuses, error JSON, envelopes.
#include <gtest/gtest.h>

#include "internal/connect/protocol.h"

namespace vesk::connect {
namespace {

// Known codes get their fixed names, and any other number, 0 included, falls back to code_N.
// codeFromName reverses both forms, matches case-sensitively, and needs digits after code_.
TEST(ConnectCodes, NamesAndStatuses) {
    EXPECT_EQ(codeName(kNotFound), "not_found");
    EXPECT_EQ(codeName(kUnauthenticated), "unauthenticated");
    EXPECT_EQ(codeName(0), "code_0");
    EXPECT_EQ(codeName(42), "code_42");
    EXPECT_EQ(codeFromName("code_42"), 42);
    EXPECT_EQ(codeFromName("failed_precondition"), kFailedPrecondition);
    EXPECT_EQ(codeFromName("Not_Found"), std::nullopt);
    EXPECT_EQ(codeFromName("code_"), std::nullopt);

    struct Case {
        int status;
        int code;
    };
    // These are HTTP statuses that carry no code of their own. 404 means unimplemented rather than
    // not found. 429 and the gateway statuses mean unavailable. Every other listed status, 500 and
    // 418 alike, is unknown.
    for (auto c : std::vector<Case>{{400, kInternal},
                                    {401, kUnauthenticated},
                                    {403, kPermissionDenied},
                                    {404, kUnimplemented},
                                    {429, kUnavailable},
                                    {502, kUnavailable},
                                    {503, kUnavailable},
                                    {504, kUnavailable},
                                    {500, kUnknown},
                                    {418, kUnknown}})
        EXPECT_EQ(codeFromHTTPStatus(c.status), c.code) << c.status;
    // This direction is not the inverse of the one above. failed_precondition maps to 400, yet 400
    // maps back to internal, and canceled uses 499.
    EXPECT_EQ(httpStatusForCode(kCanceled), 499);
    EXPECT_EQ(httpStatusForCode(kFailedPrecondition), 400);
    EXPECT_EQ(httpStatusForCode(kAlreadyExists), 409);
}

// An error's text is its code name, followed by a colon and the message only when the message is
// not empty. errorCode gives kUnknown for an Error not built by rpcError.
TEST(ConnectErrors, TextAndJSON) {
    EXPECT_EQ(rpcError(kNotFound, "workspace not found").message(),
              "not_found: workspace not found");
    EXPECT_EQ(rpcError(kInternal, "").message(), "internal");
    EXPECT_EQ(rpcError(99, "x").message(), "code_99: x");
    EXPECT_EQ(errorCode(rpcError(kAborted, "x")), kAborted);
    EXPECT_EQ(errorCode(Error("plain")), kUnknown);

    auto w = parseErrorJSON(R"({"code":"not_found","message":"gone","details":[]})");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->code, kNotFound);
    EXPECT_EQ(w->message, "gone");
    auto noMessage = parseErrorJSON(R"({"code":"unavailable"})");
    ASSERT_TRUE(noMessage);
    EXPECT_EQ(noMessage->message, "");
    // Each rejected body lacks something parseErrorJSON needs: any JSON at all, an object, a code
    // member, a known code name, or a code given as a string rather than a number.
    for (const char* bad : {"", "<html>502</html>", "[]", R"({"message":"x"})",
                            R"({"code":"bogus"})", R"({"code":5})"})
        EXPECT_FALSE(parseErrorJSON(bad)) << bad;

    // Angle brackets, an ampersand and quotes must survive the trip through errorJSON and
    // parseErrorJSON unchanged. Any escaping that errorJSON applies must therefore be undone on
    // reading.
    auto round = parseErrorJSON(errorJSON(kPermissionDenied, "no <access> & \"quotes\""));
    ASSERT_TRUE(round);
    EXPECT_EQ(round->message, "no <access> & \"quotes\"");
    // On success the end-of-stream body is an empty object. Otherwise it holds an error object
    // with the code name and message.
    EXPECT_EQ(endStreamJSON(nullptr), "{}");
    Error e = rpcError(kNotFound, "gone");
    EXPECT_EQ(endStreamJSON(&e), R"({"error":{"code":"not_found","message":"gone"}})");
}

// Builds three envelopes: one with a payload, one with an empty payload, and one flagged as end of
// stream. This checks that the reader neither drops a zero-length message nor splits one.
TEST(Envelopes, SplitAcrossArbitraryPieces) {
    std::string stream = envelope(0, "first") + envelope(0, "") + envelope(kFlagEndStream, "{}");
    // Feed one byte at a time: envelopes come out whole and in order.
    EnvelopeReader reader;
    std::vector<std::pair<int, std::string>> got;
    for (char c : stream) {
        // Draining with next() after every single byte forces the reader to keep partial prefixes
        // and payloads across feeds. next() must return nothing until an envelope is complete.
        reader.feed(std::string_view(&c, 1));
        while (auto e = reader.next())
            got.emplace_back(e->flags, e->payload);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_pair(0, std::string("first")));
    EXPECT_EQ(got[1], std::make_pair(0, std::string()));
    EXPECT_EQ(got[2], std::make_pair(int{kFlagEndStream}, std::string("{}")));
    // empty() after the last envelope shows that no stray bytes were kept.
    EXPECT_TRUE(reader.empty());

    // A length larger than what arrived waits rather than allocating or failing.
    EnvelopeReader partial;
    // Under the Connect envelope layout, this prefix is a zero flag byte followed by a big-endian
    // length of 0x7fffffff. Only three payload bytes follow, so the envelope stays incomplete and
    // its bytes stay buffered.
    partial.feed(std::string("\x00\x7f\xff\xff\xff", 5) + "abc");
    EXPECT_FALSE(partial.next());
    EXPECT_FALSE(partial.empty());
}

// The 100000-byte input checks a round trip well beyond one small block. Cutting the last four
// bytes removes part of the eight-byte gzip trailer, and gunzip must report this as a failure
// instead of returning the inflated text.
TEST(Gzip, RoundTripAndCorruption) {
    std::string big(100000, 'x');
    auto back = gunzip(gzip(big));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, big);
    std::string z = gzip("hello");
    EXPECT_FALSE(gunzip(z.substr(0, z.size() - 4)));
    EXPECT_FALSE(gunzip("not gzip"));
}

TEST(StreamDecoder, MessagesOutcomesAndLimits) {
    // Returns a callback that appends each decoded message to the given vector and reports
    // success. The vector is captured by reference, so it must outlive every call of the callback.
    auto collect = [](std::vector<std::string>& into) {
        return [&into](std::string_view m) -> Result<void> {
            into.emplace_back(m);
            return {};
        };
    };
    struct Case {
        const char* name;
        std::string encoding;
        std::string body;
        std::vector<std::string> messages;
        std::string error;  // of feed, then of finish; empty: success
    };
    Error notFound = rpcError(kNotFound, "gone");
    // The oversized announcement and the gzip bomb both hit kMaxMessageSize, 67108864 bytes. The
    // first is refused from the announced length alone. The second is refused only once inflation
    // passes the limit, so a small compressed payload cannot force a huge buffer.
    const Case cases[] = {
        {"plain and compressed",
         "gzip",
         envelope(0, "a") + envelope(kFlagCompressed, gzip("b")) + envelope(kFlagEndStream, "{}"),
         {"a", "b"},
         ""},
        {"error at the end after output",
         "",
         envelope(0, "a") + envelope(kFlagEndStream, endStreamJSON(&notFound)),
         {"a"},
         "gone"},
        {"no end-of-stream",
         "",
         envelope(0, "a"),
         {"a"},
         "stream ended before its end-of-stream message"},
        {"data after the end",
         "",
         envelope(kFlagEndStream, "{}") + envelope(0, "late"),
         {},
         "protocol error: data after end of stream"},
        {"garbage end-of-stream",
         "",
         envelope(kFlagEndStream, "[1"),
         {},
         "protocol error: invalid end-of-stream message"},
        {"compressed without encoding",
         "",
         envelope(kFlagCompressed, gzip("b")),
         {},
         "protocol error: compressed message without a known encoding"},
        // Refused from its 5-byte prefix, before anything is buffered.
        {"oversized announcement",
         "",
         std::string("\x00\x7f\xff\xff\xff", 5),
         {},
         "message is larger than configured max 67108864"},
        // A small compressed message that inflates past the limit.
        {"gzip bomb",
         "gzip",
         envelope(kFlagCompressed, gzip(std::string(kMaxMessageSize + 1, 0))),
         {},
         "message is larger than configured max 67108864"},
    };
    for (const auto& c : cases) {
        StreamDecoder decoder(c.encoding);
        std::vector<std::string> got;
        auto fed = decoder.feed(c.body, collect(got));
        // finish() runs only when feed succeeded, so each case checks the error of whichever step
        // fails first. A missing end-of-stream envelope can only show up in finish().
        auto outcome = fed ? decoder.finish() : fed;
        EXPECT_EQ(got, c.messages) << c.name;
        if (c.error.empty()) {
            EXPECT_TRUE(outcome) << c.name << ": " << outcome.error().message();
        } else {
            ASSERT_FALSE(outcome) << c.name;
            // errorMessage is compared instead of message(). For the end-of-stream error, the
            // expected text is the bare "gone", without the not_found prefix that message() adds.
            EXPECT_EQ(errorMessage(outcome.error()), c.error) << c.name;
        }
    }
}

}  // namespace
}  // namespace vesk::connect
