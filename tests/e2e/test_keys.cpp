/*
 * Creates throw-away TLS and minisign keys by running the openssl and minisign command-line tools
 * through the shell, with their output thrown away; each writer reports only whether its commands
 * succeeded.
 */
#include "test_keys.h"

#include <cstdlib>

#include "harness.h"

namespace vesk::test {

namespace {

bool quietly(const std::string& script) {
    // The script runs in a subshell, so the redirection covers every command in it; true only for
    // exit status 0.
    return std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

bool writeTestCA(const std::string& dir) {
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With set -e the first failing openssl step ends the script, so any failure makes this false.
    return quietly(
        "set -e; cd '" + dir + "'\n" + "openssl req -x509 " + key +
        " -keyout ca.key -out ca.crt -days 2 -subj '/CN=vesk test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
        "openssl req " +
        key +
        " -keyout tls.key -out tls.csr -subj /CN=releases\n"
        "echo subjectAltName=IP:127.0.0.1 > ip.ext\n"
        "openssl x509 -req -in tls.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ip.ext -out tls.crt\n");
}

bool writeMinisignKeys(const std::string& dir, const std::string& name) {
    return quietly("cd '" + dir + "' && minisign -G -W -p '" + name + ".pub' -s '" + name +
                   ".key'");
}

std::string minisignPublicKey(const std::string& pubFile) {
    std::string pub = readFile(pubFile);
    // Drops the first line, then keeps only the next, e.g. "comment\nKEY\n" gives "KEY".
    pub = pub.substr(pub.find('\n') + 1);
    return pub.substr(0, pub.find('\n'));
}

}  // namespace vesk::test
