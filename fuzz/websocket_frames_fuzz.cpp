// What the client makes of arbitrary bytes from a WebSocket server once the upgrade has been
// accepted: frames of any kind, size, mask and order, cut off anywhere. Reading must end with a
// message or an error, never a crash, a hang or a leak.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "internal/net/websocket.h"

using namespace vesk;

namespace {

int listener = -1;
int port = 0;

void listenOnce() {
    if (listener >= 0) return;
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    port = ntohs(a.sin_port);
}

std::string acceptKey(std::string_view key) {
    std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, SHA_DIGEST_LENGTH);
    return std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
}

void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Accepts the upgrade properly, sends `frames`, closes its sending side and reads until the
// client goes away.
void serve(std::string frames) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
    }
    std::string key;
    if (auto at = request.find("Sec-WebSocket-Key: "); at != std::string::npos) {
        at += 19;
        key = request.substr(at, request.find("\r\n", at) - at);
    }
    writeAll(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 acceptKey(key) + "\r\n\r\n" + frames);
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    listenOnce();
    // The first byte picks how the client reads: whole messages or pieces.
    const bool pieces = size > 0 && (data[0] & 1);
    std::string frames(reinterpret_cast<const char*>(data), size);
    if (!frames.empty()) frames.erase(0, 1);
    std::thread server(serve, std::move(frames));
    auto ws = net::dialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/fuzz");
    if (ws) {
        auto& conn = **ws;
        // Every byte can end at most one message, so this many reads always reach the end.
        for (std::size_t i = 0; i <= size + 1; ++i) {
            if (pieces) {
                char buf[512];
                if (!conn.readSome(buf, sizeof buf)) break;
            } else if (!conn.read()) {
                break;
            }
        }
        (void)conn.closeCode();
        conn.drop();
    }
    ws = std::unexpected(net::WsDialError{});
    server.join();
    return 0;
}
