/*
 * Drives the HTTP client end to end against local test servers that script raw bytes on the wire.
 * It covers header and URL handling, request framing, reply parsing, gzip, redirects, connection
 * failures, deadlines and TLS verification. Each test builds a Request with get() and adjusts
 * fields such as method, body, headers, maxRedirects, deadline or dialTimeout. It then runs the
 * request through fetch(), which collects the body, or send(), which hands body pieces to a sink
 * callback and can pass the head to a second callback. Server handlers get a Peer to read the
 * request and write replies, and error checks compare exact messages and the error kind.
 */
#include "internal/net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "internal/util/gzip.h"

namespace vesk::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using util::gzip;

// Produces n bytes from a Mersenne Twister seeded with seed, so the same seed always yields the
// same content and a failing comparison can be reproduced. Each byte is the low 8 bits of one
// generator output after the narrowing cast.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (auto& c : out)
        c = static_cast<char>(gen());
    return out;
}

// ---- Headers and URLs ------------------------------------------------------------------------

TEST(HttpHeaders, NamesCompareCaseInsensitively) {
    // Two adds whose names differ only in case keep both entries. get returns the first one's
    // value, and an absent name gives an empty string rather than an error.
    Headers h;
    h.add("Accept", "a");
    h.add("ACCEPT", "b");
    h.add("X-Other", "o");
    EXPECT_TRUE(h.has("accept"));
    EXPECT_EQ(h.get("aCCept"), "a");
    EXPECT_EQ(h.get("missing"), "");

    h.set("accept", "c");  // replaces both, keeps the first one's place
    // Three entries collapse to two here: the two Accept spellings become one entry holding "c" at
    // index 0, and X-Other stays at index 1.
    ASSERT_EQ(h.all().size(), 2u);
    EXPECT_EQ(h.all()[0].value, "c");
    EXPECT_EQ(h.all()[1].name, "X-Other");

    // set on a new name appends, making three entries. Removing X-Other by a lowercase spelling
    // brings the count back to two.
    h.set("New", "n");
    EXPECT_EQ(h.get("new"), "n");
    h.remove("x-other");
    EXPECT_FALSE(h.has("X-Other"));
    EXPECT_EQ(h.all().size(), 2u);
}

// Each case shows what parseURL keeps: the scheme lowercased, the host with IPv6 brackets stripped
// but its case kept, and the port taken from the scheme when absent or empty. The target always
// starts with "/". User info and fragments are dropped. Spaces and non-ASCII bytes in the path are
// percent-encoded while existing escapes pass through, so the two bytes \xc3\xa9 become %C3%A9 and
// %2B stays %2B.
TEST(UrlParse, SplitsWhatTheClientNeeds) {
    struct Case {
        std::string url, scheme, host, port, target;
    };
    const Case cases[] = {
        {"http://example.com", "http", "example.com", "80", "/"},
        {"https://example.com", "https", "example.com", "443", "/"},
        {"HTTPS://Example.com:8443/a/b?x=1&y=2#frag", "https", "Example.com", "8443",
         "/a/b?x=1&y=2"},
        {"http://[::1]:8080/p", "http", "::1", "8080", "/p"},
        {"https://[2001:db8::1]/", "https", "2001:db8::1", "443", "/"},
        {"http://h?q=1", "http", "h", "80", "/?q=1"},
        {"http://user:pw@h:81/x", "http", "h", "81", "/x"},
        {"http://h:/x", "http", "h", "80", "/x"},
        {"http://h/a b/\xc3\xa9", "http", "h", "80", "/a%20b/%C3%A9"},
        {"http://h/already%20escaped?sig=a%2Bb", "http", "h", "80", "/already%20escaped?sig=a%2Bb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto u = parseURL(c.url);
        ASSERT_TRUE(u) << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
    }
}

// Each rejection comes back as an error with an exact message. The cases are an unsupported or
// missing scheme, an unclosed IPv6 bracket, a port with non-digits or out of range (70000), text
// after the closing bracket, and an empty host.
TEST(UrlParse, RejectsWhatItCannotServe) {
    const std::pair<std::string, std::string> cases[] = {
        {"ftp://example.com/f", "unsupported protocol scheme \"ftp\""},
        {"example.com/path", "unsupported protocol scheme \"\""},
        {"http://[::1/x", "parse \"http://[::1/x\": missing ']' in host"},
        {"http://h:80x/", "parse \"http://h:80x/\": invalid port \":80x\" after host"},
        {"http://h:70000/", "parse \"http://h:70000/\": invalid port \":70000\" after host"},
        {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
        {"http:///path", "http: no Host in request URL"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        auto u = parseURL(url);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().message(), message);
    }
}

// ---- What goes on the wire ------------------------------------------------------------------

TEST(HttpRequest, FramingAndDefaultHeaders) {
    // contentLength holds the single Content-Length value the server must see, or nothing when the
    // request must carry no such header. The default User-Agent is pinned only by its prefix.
    struct Case {
        std::string name, method, body;
        Headers headers;
        std::optional<std::string> contentLength;  // nothing: no such header
        std::string userAgentPrefix;
    };
    Headers custom;
    custom.set("User-Agent", "custom/1");
    custom.set("Content-Length", "999");  // ours must win: it has to match the body
    custom.set("X-Trace", "abc");
    // The rows show the length rules. A GET with no body sends no Content-Length, and a POST with
    // an empty body sends "0". A 7-byte body sends "7" even when the caller set "999". A caller's
    // User-Agent replaces the default.
    const Case cases[] = {
        {"get without body", "GET", "", {}, std::nullopt, "vesk/"},
        {"empty post", "POST", "", {}, "0", "vesk/"},
        {"post with body", "POST", "payload", {}, "7", "vesk/"},
        {"caller headers", "PUT", "payload", custom, "7", "custom/1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<ReceivedRequest> seen;
        // A fresh server per case captures the parsed request into seen, so each assertion below
        // looks at exactly what that one request put on the wire.
        TestServer server([&](Peer& p) {
            seen = p.readRequest();
            p.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        });
        // get builds a GET Request for the URL. The case then overwrites method, body and headers
        // wholesale, so the first three rows send empty caller Headers.
        Request req = get(server.url("/path?q=1"));
        req.method = c.method;
        req.body = c.body;
        req.headers = c.headers;
        // The sink accepts and discards the empty reply body, since only the request side is
        // inspected.
        auto r = send(req, [](std::string_view) -> Result<void> { return {}; });
        ASSERT_TRUE(r) << r.error().message();
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, c.method);
        EXPECT_EQ(seen->target, "/path?q=1");
        EXPECT_EQ(seen->values("Host"),
                  std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
        auto agents = seen->values("User-Agent");
        ASSERT_EQ(agents.size(), 1u);
        EXPECT_TRUE(agents[0].starts_with(c.userAgentPrefix)) << agents[0];
        auto lengths = seen->values("Content-Length");
        if (c.contentLength) {
            EXPECT_EQ(lengths, std::vector<std::string>{*c.contentLength});
        } else {
            EXPECT_TRUE(lengths.empty());
        }
        EXPECT_EQ(seen->body, c.body);
        // Custom headers pass through as given. For rows without X-Trace both sides are empty,
        // which also checks that none is invented.
        EXPECT_EQ(seen->header("X-Trace"), c.headers.get("X-Trace"));
    }
}

// A CR LF pair inside a header value would start a new header line, so fetch refuses the request
// before sending it. The message is prefixed with the method in the "Get" form and the quoted URL,
// like every request-level error below.
TEST(HttpRequest, RejectsHeaderInjection) {
    TestServer server(reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
    Request req = get(server.url("/"));
    req.headers.set("X-Evil", "a\r\nInjected: yes");
    auto r = fetch(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"" + req.url + "\": net/http: invalid header field value for \"X-Evil\"");
}

TEST(HttpRequest, StreamsBodyFromFile) {
    // 6*1024*1024+123 is 6291579 bytes, an odd count and so not a multiple of any power of two
    // above 1.
    const std::string content = randomBytes(6 * 1024 * 1024 + 123, 7);
    // The process id in the file name keeps parallel test runs from sharing one upload file.
    fs::path file = fs::temp_directory_path() / ("vesk-http-upload-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << content;

    std::optional<ReceivedRequest> seen;
    TestServer server([&](Peer& p) {
        seen = p.readRequest();
        p.write("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    });
    Request req = get(server.url("/upload"));
    req.method = "PUT";
    req.bodyFile = file.string();
    auto r = fetch(req);
    // The file is removed before any assertion, since a failed ASSERT returns from the test and
    // would otherwise leave it behind.
    fs::remove(file);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->response.status, 201);
    ASSERT_TRUE(seen);
    // The Content-Length comes from the file's size, while req.body stays empty.
    EXPECT_EQ(seen->header("Content-Length"), std::to_string(content.size()));
    EXPECT_TRUE(seen->body == content) << "server received " << seen->body.size() << " bytes";

    // Reusing the same request with a missing file shows the open failure reported bare, with no
    // method and URL prefix.
    req.bodyFile = (fs::temp_directory_path() / "vesk-http-no-such-file").string();
    auto missing = fetch(req);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open " + req.bodyFile + ": no such file or directory");
}

// ---- Reading replies ------------------------------------------------------------------------

TEST(HttpResponse, FramingVariantsArriveWhole) {
    // method defaults to GET, and only the HEAD row overrides it.
    struct Case {
        std::string name, raw;
        int status;
        std::string reason, body;
        std::string method = "GET";
    };
    // Each row is a different way a reply marks where its body ends. A HEAD answer has no body
    // despite Content-Length 5. A chunked body ends at the zero chunk after skipping an extension
    // and a trailer, and a reply without length or chunking runs until the connection closes. A
    // 204 has no body, and an interim 100 reply is skipped so the 201 after it is returned.
    const Case cases[] = {
        {"head: the length describes a body that is not sent",
         "HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\n", 200, "OK", "", "HEAD"},
        {"content-length", "HTTP/1.1 200 OK\r\nX-Test: yes\r\nContent-Length: 5\r\n\r\nhello", 200,
         "OK", "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 200 OK\r\nX-Test: yes\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n"
         "6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "OK", "hello world"},
        {"until close", "HTTP/1.1 200 OK\r\nX-Test: yes\r\n\r\nread until close", 200, "OK",
         "read until close"},
        {"no content", "HTTP/1.1 204 No Content\r\nX-Test: yes\r\n\r\n", 204, "No Content", ""},
        {"interim answer skipped",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-Test: yes\r\nContent-Length: "
         "2\r\n\r\nok",
         201, "Created", "ok"},
        {"error status",
         "HTTP/1.1 404 Not Found\r\nX-Test: yes\r\nContent-Length: 9\r\n\r\nnot found", 404,
         "Not Found", "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(reply(c.raw));
        Request req = get(server.url("/x"));
        req.method = c.method;
        auto r = fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        // A 404 is not an error: fetch returns it with its body like any other status.
        EXPECT_EQ(r->response.status, c.status);
        EXPECT_EQ(r->response.reason, c.reason);
        EXPECT_EQ(r->response.headers.get("x-test"), "yes");
        // With no redirects, finalURL is the requested URL itself.
        EXPECT_EQ(r->response.finalURL, server.url("/x"));
        EXPECT_EQ(r->body, c.body);
    }
}

// Each reply ends too early or is not HTTP at all. The request is a POST, so the prefix reads
// "Post". An empty reply gives "EOF", and a cut inside headers or body gives "unexpected EOF".
// That includes a chunked body whose last chunk is complete but whose terminating zero chunk never
// comes. All of these are of kind "transport".
TEST(HttpResponse, TruncatedOrMalformedRepliesFail) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF"},
        {"HTTP/1.1 200 OK\r\nContent-Le", "unexpected EOF"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "unexpected EOF"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel", "unexpected EOF"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "unexpected EOF"},
        {"garbage\r\n\r\n", "malformed HTTP response: bad version"},
    };
    for (const auto& [raw, what] : cases) {
        SCOPED_TRACE(raw);
        TestServer server(reply(raw));
        Request req = get(server.url("/x"));
        req.method = "POST";
        auto r = fetch(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Post \"" + req.url + "\": " + what);
        EXPECT_EQ(r.error().kind(), "transport");
    }
}

// A 3 MiB Content-Length body must reach the sink in more than one call, with no call above 64
// KiB. This shows the body is passed on in pieces rather than gathered first.
TEST(HttpResponse, LargeBodyReachesSinkInBoundedPieces) {
    const std::string content = randomBytes(3 * 1024 * 1024, 11);
    TestServer server(reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(content.size()) +
                            "\r\n\r\n" + content));
    std::string received;
    int pieces = 0;
    size_t largest = 0;
    auto r = send(get(server.url("/big")), [&](std::string_view chunk) -> Result<void> {
        ++pieces;
        largest = std::max(largest, chunk.size());
        received.append(chunk);
        return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(pieces, 1);
    EXPECT_LE(largest, 64u * 1024);
    EXPECT_TRUE(received == content);
}

// Streaming replies (server-sent messages) must reach the caller as they arrive, not when the
// buffer fills or the body ends.
TEST(HttpResponse, PiecesArriveBeforeTheBodyEnds) {
    // firstPiece links the sink to the server handler. The server sends the "first" chunk, then
    // waits up to 2 s for the sink to report it before sending the rest.
    std::promise<void> firstPiece;
    auto firstSeen = firstPiece.get_future();
    std::atomic<bool> deliveredEarly{false};
    TestServer server([&](Peer& p) {
        p.readRequest();
        p.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        // This is true only if the client delivered "first" while the terminating zero chunk was
        // still unsent. A client that held pieces until the body ended would leave the wait to
        // time out after 2 s, making it false.
        deliveredEarly = firstSeen.wait_for(2s) == std::future_status::ready;
        p.write("6\r\nsecond\r\n0\r\n\r\n");
    });
    std::string body;
    bool signalled = false;
    auto r = send(get(server.url("/stream")), [&](std::string_view chunk) -> Result<void> {
        body.append(chunk);
        // The signalled flag keeps set_value to one call, since a second call on the same promise
        // throws std::future_error.
        if (!signalled && body.size() >= 5) {
            signalled = true;
            firstPiece.set_value();
        }
        return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(deliveredEarly);
    EXPECT_EQ(body, "firstsecond");
}

// send returns callback errors as they were made, message and kind intact, without the method and
// URL prefix that transport errors carry.
TEST(HttpResponse, CallbackErrorsComeBackUnchanged) {
    TestServer server(reply("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"));
    Request req = get(server.url("/"));

    auto sinkFails = send(req, [](std::string_view) -> Result<void> {
        Error e("failed to write file: disk full");
        e.withKind("io");
        return std::unexpected(e);
    });
    ASSERT_FALSE(sinkFails);
    EXPECT_EQ(sinkFails.error().message(), "failed to write file: disk full");
    EXPECT_EQ(sinkFails.error().kind(), "io");

    int headCalls = 0;
    bool sinkCalled = false;
    // The third argument is called once with the reply head before the body goes to the sink. An
    // error from it ends the exchange, so the sink never runs.
    auto headFails = send(
        req,
        [&](std::string_view) -> Result<void> {
            sinkCalled = true;
            return {};
        },
        [&](const Response& head) -> Result<void> {
            ++headCalls;
            EXPECT_EQ(head.status, 200);
            return std::unexpected(Error("refused by caller"));
        });
    ASSERT_FALSE(headFails);
    EXPECT_EQ(headFails.error().message(), "refused by caller");
    EXPECT_EQ(headCalls, 1);
    EXPECT_FALSE(sinkCalled);
}

// The client inflates a gzip reply only when the request's Accept-Encoding lists gzip, matched
// regardless of case or a q parameter. Otherwise the compressed bytes come back untouched. large
// grows to just over 2 MiB of numbered lines, so its inflated output spans many sink pieces.
TEST(HttpGzip, InflatesOnlyWhenTheRequestAskedForGzip) {
    const std::string text = "hello, compressed world\n";
    std::string large;
    for (int i = 0; large.size() < 2 * 1024 * 1024; ++i)
        large += "line " + std::to_string(i) + "\n";
    const std::string packed = gzip(text);
    struct Case {
        std::string name, acceptEncoding, served;
        bool chunked;
        std::optional<std::string> body;  // nothing: the request fails
        std::string error;                // the end of its message
    };
    // Concatenated gzip members must inflate to the joined text. An empty body with gzip declared
    // yields an empty body rather than a header error. Failing rows give the end of the message: a
    // non-gzip body fails the header check, and a body cut in half ends in "unexpected EOF".
    const Case cases[] = {
        {"asked for gzip", "gzip", packed, false, text, ""},
        {"gzip among others", "deflate, GZIP;q=0.8", packed, true, text, ""},
        {"not asked: raw bytes", "", packed, false, packed, ""},
        {"expands far beyond one piece", "gzip", gzip(large), true, large, ""},
        {"concatenated members", "gzip", gzip("one ") + gzip("two"), false, "one two", ""},
        {"empty body", "gzip", "", false, "", ""},
        {"corrupt", "gzip", "this is not gzip at all", false, std::nullopt,
         ": gzip: incorrect header check"},
        {"cut short", "gzip", packed.substr(0, packed.size() / 2), false, std::nullopt,
         ": unexpected EOF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string raw =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Encoding: gzip\r\n";
        // Chunked rows split the served bytes into 1000-byte chunks with hex sizes, so 2500 bytes
        // become chunks of 3e8, 3e8 and 1f4 before the zero chunk.
        if (c.chunked) {
            raw += "Transfer-Encoding: chunked\r\n\r\n";
            for (size_t pos = 0; pos < c.served.size(); pos += 1000) {
                std::string piece = c.served.substr(pos, 1000);
                char size[16];
                // %zx prints the size_t in lowercase hex. 16 bytes hold the largest line written
                // here, "3e8\r\n", plus its terminator.
                std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
                raw += size + piece + "\r\n";
            }
            raw += "0\r\n\r\n";
        } else {
            raw += "Content-Length: " + std::to_string(c.served.size()) + "\r\n\r\n" + c.served;
        }
        TestServer server(reply(raw));
        Request req = get(server.url("/z"));
        if (!c.acceptEncoding.empty()) req.headers.set("Accept-Encoding", c.acceptEncoding);
        auto r = fetch(req);
        if (!c.body) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
            EXPECT_EQ(r.error().kind(), "transport");
            continue;
        }
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_TRUE(r->body == *c.body) << r->body.size() << " bytes";
        // Every passing row with a non-empty Accept-Encoding includes gzip, so that column alone
        // tells whether the body was inflated.
        const bool inflated = !c.acceptEncoding.empty();
        // Once inflated, Content-Encoding and Content-Length are gone because both describe the
        // compressed bytes, not the body handed back. Content-Type is left as served.
        EXPECT_EQ(r->response.headers.has("Content-Encoding"), !inflated);
        if (inflated) {
            EXPECT_FALSE(r->response.headers.has("Content-Length"));
        }
        EXPECT_EQ(r->response.headers.get("Content-Type"), "text/plain");
    }
}

// ---- Redirects ------------------------------------------------------------------------------

// Answers by path from a table; records every request it saw.
struct RoutingServer {
    // Keys are full request targets including any query, such as "/dir/rel?x=1". A target with no
    // entry gets an empty 404. Routes are filled before any request is made and are read without
    // the lock.
    std::map<std::string, std::function<std::string(const ReceivedRequest&)>> routes;
    // The handler and the test both touch seen, so mu guards every access to it, including the
    // direct reads in the tests below.
    std::mutex mu;
    std::vector<ReceivedRequest> seen;
    TestServer server{[this](Peer& p) {
        auto r = p.readRequest();
        // A connection that yields no request is dropped without an answer and without being
        // recorded.
        if (!r) return;
        {
            std::lock_guard lock(mu);
            seen.push_back(*r);
        }
        auto it = routes.find(r->target);
        p.write(it == routes.end() ? "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"
                                   : it->second(*r));
    }};
    // Returns a copy of the targets taken under the lock, in the order the requests were recorded.
    std::vector<std::string> targets() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : seen)
            out.push_back(r.target);
        return out;
    }
};

// Builds a redirect whose 7-byte body "ignored" matches its Content-Length, so a client that does
// not follow still reads a complete reply.
std::string redirect(int status, std::string location) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 7\r\n\r\nignored";
}

// The chain mixes an absolute Location, a relative one with "..", and a rooted path.
// "next/../rel?x=1" resolved against /dir/abs gives /dir/rel?x=1, keeping the query. 301, 302 and
// 307 are all followed for a GET, and finalURL ends at /final.
TEST(HttpRedirect, FollowsAbsoluteAndRelativeLocations) {
    RoutingServer rs;
    rs.routes["/start"] = [&](const ReceivedRequest&) {
        return redirect(302, rs.server.url("/dir/abs"));
    };
    rs.routes["/dir/abs"] = [](const ReceivedRequest&) { return redirect(301, "next/../rel?x=1"); };
    rs.routes["/dir/rel?x=1"] = [](const ReceivedRequest&) { return redirect(307, "/final"); };
    rs.routes["/final"] = [](const ReceivedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\narrived");
    };
    Request req = get(rs.server.url("/start"));
    req.maxRedirects = 10;
    auto r = fetch(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->response.status, 200);
    EXPECT_EQ(r->body, "arrived");
    EXPECT_EQ(r->response.finalURL, rs.server.url("/final"));
    EXPECT_EQ(rs.targets(),
              (std::vector<std::string>{"/start", "/dir/abs", "/dir/rel?x=1", "/final"}));
}

TEST(HttpRedirect, StopsAtTheLimitAndOnlyForGet) {
    RoutingServer rs;
    rs.routes["/loop"] = [](const ReceivedRequest&) { return redirect(302, "/loop"); };

    Request req = get(rs.server.url("/loop"));
    // With a limit of 3 the client makes 4 requests, the original and three follows. It fails when
    // the fourth answer is still a redirect.
    req.maxRedirects = 3;
    auto limited = fetch(req);
    ASSERT_FALSE(limited);
    EXPECT_EQ(limited.error().message(), "Get \"" + req.url + "\": stopped after 3 redirects");
    EXPECT_EQ(rs.targets().size(), 4u);

    struct Case {
        std::string name, method;
        int maxRedirects;
    };
    // A limit of 0 turns following off, and a POST is not redirected even with a limit of 5. Both
    // return the 302 itself with its Location and body.
    for (const Case& c : {Case{"not asked to follow", "GET", 0}, Case{"post", "POST", 5}}) {
        SCOPED_TRACE(c.name);
        Request once = get(rs.server.url("/loop"));
        once.method = c.method;
        once.maxRedirects = c.maxRedirects;
        auto r = fetch(once);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->response.status, 302);
        EXPECT_EQ(r->response.headers.get("Location"), "/loop");
        EXPECT_EQ(r->body, "ignored");
    }
}

// Both starts reach the same server, but /other names it as localhost while the request used
// 127.0.0.1. The host differs, so Authorization is dropped, while on the same host it is kept.
// X-Kept carries over in both cases.
TEST(HttpRedirect, CredentialsStayWithTheirHost) {
    RoutingServer rs;
    rs.routes["/same"] = [](const ReceivedRequest&) { return redirect(302, "/landing"); };
    rs.routes["/other"] = [&](const ReceivedRequest&) {
        return redirect(302, rs.server.url("/landing", "localhost"));
    };
    rs.routes["/landing"] = [](const ReceivedRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    };
    for (const auto& [start, kept] : {std::pair{"/same", true}, std::pair{"/other", false}}) {
        SCOPED_TRACE(start);
        Request req = get(rs.server.url(start));
        req.maxRedirects = 10;
        req.headers.set("Authorization", "Bearer secret");
        req.headers.set("X-Kept", "always");
        auto r = fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        // The lock is held for the rest of the iteration while seen.back(), the request for
        // /landing, is read.
        std::lock_guard lock(rs.mu);
        const auto& landed = rs.seen.back();
        EXPECT_EQ(landed.target, "/landing");
        EXPECT_EQ(landed.header("Authorization"), kept ? "Bearer secret" : "");
        EXPECT_EQ(landed.header("X-Kept"), "always");
    }
}

// ---- Failures to connect --------------------------------------------------------------------

TEST(HttpDial, FailuresReadLikeGo) {
    // A port that was just free: nothing listens there.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Port 0 from the zeroed struct lets bind choose a free port, and getsockname reads back which
    // one. Closing the socket then leaves that port with no listener, so the connect is refused.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    ::close(fd);
    const std::string port = std::to_string(ntohs(addr.sin_port));

    Request refused = get("http://127.0.0.1:" + port + "/x");
    refused.method = "POST";
    auto r = fetch(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"http://127.0.0.1:" + port + "/x\": dial tcp 127.0.0.1:" +
                                       port + ": connect: connection refused");
    EXPECT_EQ(r.error().kind(), "transport");

    // .invalid is a reserved top-level name that never resolves, so the failure arises in the
    // lookup rather than in connect.
    Request unknown = get("http://nonexistent.invalid/");
    unknown.dialTimeout = 800ms;
    r = fetch(unknown);
    ASSERT_FALSE(r);
    // The tail depends on the resolver ("no such host" where DNS answers).
    EXPECT_TRUE(r.error().message().starts_with(
        "Get \"http://nonexistent.invalid/\": dial tcp: lookup nonexistent.invalid: "))
        << r.error().message();
    EXPECT_EQ(r.error().kind(), "transport");

    // An unsupported scheme fails before any dial, yet it still counts as a transport error with
    // the request prefix.
    r = fetch(get("ftp://example.com/f"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"ftp://example.com/f\": unsupported protocol scheme \"ftp\"");
    EXPECT_EQ(r.error().kind(), "transport");
}

// A server that stops reading must cost an error, not the process (SIGPIPE); one that answers
// before taking the whole body has its answer returned.
TEST(HttpBrokenPipe, ServerClosingEarlyIsAnErrorOrItsAnswer) {
    // SIGPIPE is reset to its default action, which ends the process. The first block therefore
    // passes only if writing to the abandoned connection does not raise it. The previous action is
    // put back at the end.
    struct sigaction previous {};
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, &previous);

    const std::string big(16 * 1024 * 1024, 'x');
    {
        // The handler stops after readRequest(false) without answering, so most of the 16 MiB body
        // is never taken. Only the prefix and kind of the resulting error are fixed.
        TestServer server([](Peer& p) { p.readRequest(false); });
        Request req = get(server.url("/upload"));
        req.method = "POST";
        req.body = big;
        auto r = fetch(req);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), "transport");
        EXPECT_TRUE(r.error().message().starts_with("Post \"" + req.url + "\": "))
            << r.error().message();
    }
    {
        // Here the server answers 413 without taking the body, and fetch returns that reply rather
        // than a write failure.
        TestServer server([](Peer& p) {
            p.readRequest(false);
            p.write("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo much");
        });
        Request req = get(server.url("/upload"));
        req.method = "PUT";
        req.body = big;
        auto r = fetch(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->response.status, 413);
        EXPECT_EQ(r->body, "too much");
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// A deadline ends the exchange wherever it stands: waiting for the head, in the middle of a
// body, or writing to a server that stopped reading. Without one these servers would hold the
// client forever.
TEST(HttpDeadline, EndsTheExchangeWhereverItStands) {
    // Unlike the test above, SIGPIPE is ignored here, so a write to a closed connection surfaces
    // as an error instead of a signal.
    struct sigaction previous {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &previous);
    // A handler holds its connection until the client has given up (`fetched`).
    using Serve = std::function<void(Peer&, const std::shared_future<void>& fetched)>;
    // error is a substring the message must contain after the prefix. An empty error means the
    // reply must arrive as "ok".
    struct Case {
        std::string name;
        Serve serve;
        std::string body;   // of the request
        std::string error;  // empty: the answer arrives
    };
    const Case cases[] = {
        {"no answer",
         [](Peer& p, const auto&) {
             p.readRequest();
             p.drain();
         },
         "", "read: connection timed out"},
        {"a body that stops",
         [](Peer& p, const auto&) {
             p.readRequest();
             p.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
             p.drain();
         },
         "", "read: connection timed out"},
        {"a server that stops reading",
         [](Peer& p, const auto& fetched) {
             // This handler keeps the connection open until fetched is ready. The client's 16 MiB
             // write therefore stalls instead of failing on a closed connection, and only the
             // deadline can end it.
             p.readRequest(false);
             fetched.wait();
         },
         std::string(16 * 1024 * 1024, 'x'), "write: connection timed out"},
        {"an answer in time",
         [](Peer& p, const auto&) {
             if (p.readRequest()) p.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> done;
        std::shared_future<void> fetched = done.get_future().share();
        // The handler takes fetched by value and c by reference. c lives in cases, which outlives
        // the server destroyed at the end of each iteration.
        TestServer server([&c, fetched](Peer& p) { c.serve(p, fetched); });
        Request req = get(server.url("/slow"));
        req.method = "POST";
        req.body = c.body;
        // One absolute deadline 300 ms from now covers the whole exchange: writing, waiting for
        // the head and reading the body.
        req.deadline = std::chrono::steady_clock::now() + 300ms;
        auto r = fetch(req);
        // Set right after fetch returns, so the stop-reading handler can finish once the client
        // has given up.
        done.set_value();
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            EXPECT_EQ(r->body, "ok");
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), "transport");
        EXPECT_TRUE(r.error().message().starts_with("Post \"" + req.url + "\": "))
            << r.error().message();
        EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
    ::sigaction(SIGPIPE, &previous, nullptr);
}

// ---- TLS ------------------------------------------------------------------------------------
class HttpTls : public TlsServerTest {};
// The TlsServerTest fixture supplies serverContext, path and hello. dns.crt is reached by name and
// ip.crt by address, and both succeed with the trust the fixture sets up.
TEST_F(HttpTls, TrustedCertificatesWorkByNameAndByAddress) {
    struct Case {
        std::string cert, host, serverName;
    };
    for (const Case& c :
         {Case{"dns.crt", "localhost", "localhost"}, Case{"ip.crt", "127.0.0.1", ""}}) {
        SCOPED_TRACE(c.host);
        TestServer server(hello(), serverContext(c.cert, "leaf.key"));
        // The second argument to url picks the host written into the URL for the same listening
        // server.
        auto r = fetch(get(server.url("/secure", c.host)));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->body, "hello");
        // SNI carries names, never addresses.
        EXPECT_EQ(server.lastServerName(), c.serverName);
    }
}

// Each row fails verification with its own message: an untrusted self-signed certificate, a name
// certificate reached by address, and an address certificate reached by name. All are transport
// errors with the request prefix.
TEST_F(HttpTls, VerificationFailures) {
    struct Case {
        std::string name, cert, key, host, error;
    };
    const Case cases[] = {
        {"untrusted self-signed", "self.crt", "self.key", "localhost",
         "tls: failed to verify certificate: x509: certificate signed by unknown authority"},
        {"name certificate reached by address", "dns.crt", "leaf.key", "127.0.0.1",
         "tls: failed to verify certificate: x509: cannot validate certificate for 127.0.0.1 "
         "because it doesn't contain any IP SANs"},
        {"address certificate reached by name", "ip.crt", "leaf.key", "localhost",
         "tls: failed to verify certificate: x509: certificate is not valid for any names, but "
         "wanted to match localhost"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(hello(), serverContext(c.cert, c.key));
        std::string url = server.url("/secure", c.host);
        auto r = fetch(get(url));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Get \"" + url + "\": " + c.error);
        EXPECT_EQ(r.error().kind(), "transport");
    }
}

// Trust comes from SSL_CERT_FILE, and it is consulted per fetch, since changing it between two
// fetches of the same URL changes the outcome. With self.crt the dns.crt chain is unknown, and
// with ca.crt it verifies.
TEST_F(HttpTls, TrustFollowsSslCertFile) {
    TestServer server(hello(), serverContext("dns.crt", "leaf.key"));
    const std::string url = server.url("/", "localhost");
    ::setenv("SSL_CERT_FILE", path("self.crt").c_str(), 1);
    auto r = fetch(get(url));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate signed by unknown authority"),
              std::string::npos);

    ::setenv("SSL_CERT_FILE", path("ca.crt").c_str(), 1);
    r = fetch(get(url));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->body, "hello");
}

// The plain server writes an HTTP reply without waiting for anything, so the client's first TLS
// read sees HTTP text where a handshake record belongs.
TEST_F(HttpTls, PlainServerOnHttpsPortFails) {
    TestServer plain([](Peer& p) {
        p.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        p.drain();
    });
    std::string url = "https://127.0.0.1:" + std::to_string(plain.port()) + "/";
    auto r = fetch(get(url));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Get \"" + url + "\": tls: first record does not look like a TLS handshake");
}

// Over TLS the deadline also ends a wait for a reply that never comes. Only the kind and the words
// "timed out" are fixed.
TEST_F(HttpTls, DeadlineEndsAReplyThatNeverComes) {
    TestServer silent(
        [](Peer& p) {
            p.readRequest();
            p.drain();
        },
        serverContext("ip.crt", "leaf.key"));
    Request req = get(silent.url("/"));
    req.deadline = std::chrono::steady_clock::now() + 300ms;
    auto r = fetch(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "transport");
    EXPECT_NE(r.error().message().find("timed out"), std::string::npos) << r.error().message();
}

// The TCP connect succeeds but the handshake stalls, so the failure must come from dialTimeout
// covering the handshake, not from connecting.
TEST_F(HttpTls, StalledHandshakeEndsAtTheDialTimeout) {
    // Accepts, then never answers the client's hello.
    TestServer silent([](Peer& p) { p.drain(); });
    std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/";
    Request req = get(url);
    req.method = "POST";
    // No deadline is set, so the 300 ms dial timeout is the only bound on this fetch.
    req.dialTimeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto r = fetch(req);
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Post \"" + url + "\": net/http: TLS handshake timeout");
    // 290 ms rather than 300 leaves room for clock granularity while still showing the client
    // waited out the timeout instead of failing at once.
    EXPECT_GE(elapsed, 290ms);
    EXPECT_LT(elapsed, 3s);  // generous: the machine may be busy
}

}  // namespace
}  // namespace vesk::net
