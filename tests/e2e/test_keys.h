// Throw-away keys for tests that need HTTPS or signed releases.
#pragma once

#include <string>

namespace vesk::test {

// Writes into `dir` a CA (ca.crt, ca.key) and a server certificate it issued for 127.0.0.1
// (tls.crt, tls.key). False when openssl fails.
bool writeTestCA(const std::string& dir);

// Writes the minisign key pair `<dir>/<name>.pub` and `<dir>/<name>.key`, without a password.
bool writeMinisignKeys(const std::string& dir, const std::string& name);

// The key itself: the second line of a minisign .pub file.
std::string minisignPublicKey(const std::string& pubFile);

}  // namespace vesk::test
