// Tokens as the client reads them (payload claims, expiry) and as the emulator checks them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emulator/jwt.h"
#include "internal/client/client.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string token(reinterpret_cast<const char*>(data), size);
    (void)client::parseJWTClaims(token);
    (void)client::isTokenExpired(token, 1'800'000'000);
    (void)emulator::verifyJwt(token, "fuzz-secret", "access", 1'800'000'000);
    (void)emulator::base64urlDecode(token);
    return 0;
}
