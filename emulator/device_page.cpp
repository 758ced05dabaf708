/*
 * Serves the device sign-in page, and an optional JSON test hook, for approving or denying a code.
 * servePage shows a form on GET or HEAD. On POST it reads a URL-encoded body of at most
 * kMaxFormBytes, checks the e-mail and password through AuthService, then approves or denies the
 * code, and every outcome is drawn by renderPage from a PageState. serveApproveHook needs no
 * password: inside one store transaction it finds or creates the user and approves the code,
 * answering in JSON. mountDevicePage captures auth and store by reference in the routes, so both
 * must outlive the server.
 */
#include "emulator/device_page.h"

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/connect/protocol.h"

namespace vesk::emulator {

namespace {

// Shared by the form and the JSON hook: a larger body makes readAllBody fail, which the page
// answers with 413 and the hook with 400.
constexpr std::size_t kMaxFormBytes = 16 * 1024;

// Every user-supplied string reaches the page through this, both as text and inside double-quoted
// value attributes; for example a"<b becomes a&quot;&lt;b.
std::string htmlEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Returns 0 to 15 for a hex digit of either case, e.g. 'c' and 'C' both give 12, and -1 for
// anything else.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: '+' is a blank, %XX a byte; a malformed escape is kept
// as it stands.
std::string formDecode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out.push_back(' ');
        } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                   hexValue(s[i + 2]) >= 0) {
            // Trace: "a%41+b" gives 'a', then 4*16+1 = 65, which is 'A' (i skips the two digits),
            // then ' ' and 'b', so "aA b". A trailing "%4" or "%zz" stays literal.
            out.push_back(static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Splits on '&', then on the first '=' of each pair. A pair without '=' gets an empty value,
// "a=1&&b=2" adds an entry with an empty name, and a trailing '&' adds nothing.
std::map<std::string, std::string> parseForm(std::string_view body) {
    std::map<std::string, std::string> fields;
    while (!body.empty()) {
        auto amp = body.find('&');
        std::string_view pair = body.substr(0, amp);
        body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
        auto eq = pair.find('=');
        std::string name = formDecode(pair.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
        fields.emplace(std::move(name), std::move(value));  // the first value counts
    }
    return fields;
}

// Field order matters: the handlers fill it by aggregate initialization as {message, error,
// showForm, userCode, email}.
struct PageState {
    std::string message;
    bool error = false;
    bool showForm = true;
    std::string userCode;
    std::string email;
};

// The password is never echoed back; only the message, code and e-mail are written, each escaped.
std::string renderPage(const PageState& s) {
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Corlane device sign-in</title>"
        "<style>body{font-family:sans-serif;max-width:28em;margin:3em auto}"
        "label{display:block;margin-top:1em}input{width:100%;padding:.4em}"
        "button{margin-top:1.5em;padding:.5em 1.2em}.error{color:#b00020}.ok{color:#1b5e20}"
        "</style></head><body>\n<h1>Device sign-in</h1>\n";
    if (!s.message.empty())
        html += fmt::format("<p class=\"{}\">{}</p>\n", s.error ? "error" : "ok",
                            htmlEscape(s.message));
    if (s.showForm) {
        html += fmt::format(
            "<p>Enter the code shown in your terminal and sign in to approve it.</p>\n"
            "<form method=\"post\" action=\"/device\">\n"
            "<label>Code <input name=\"user_code\" value=\"{}\" autocomplete=\"off\" "
            "required></label>\n"
            "<label>Email <input name=\"email\" type=\"email\" value=\"{}\" required></label>\n"
            "<label>Password <input name=\"password\" type=\"password\" required></label>\n"
            "<button name=\"action\" value=\"approve\">Approve</button>\n"
            "<button name=\"action\" value=\"deny\">Deny</button>\n"
            "</form>\n",
            htmlEscape(s.userCode), htmlEscape(s.email));
    }
    html += "</body></html>\n";
    return html;
}

// The result of respond is discarded, so a failed write is not reported anywhere.
void sendPage(HttpExchange& ex, int status, const PageState& s) {
    net::Headers h;
    h.set("Cache-Control", "no-store");
    h.set("X-Frame-Options", "DENY");
    h.set("Content-Security-Policy",
          "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    (void)ex.respond(status, "text/html; charset=utf-8", renderPage(s), h);
}

void servePage(HttpExchange& ex, AuthService& auth) {
    const std::string path = ex.path();
    if (path != "/device" && path != "/device/") {
        (void)ex.respond(404, "text/plain; charset=utf-8", "404 page not found\n");
        return;
    }
    // HEAD renders the same page as GET. The code is taken from user_code and, when that is empty,
    // from code.
    if (ex.method() == "GET" || ex.method() == "HEAD") {
        PageState s;
        s.userCode = ex.query("user_code");
        if (s.userCode.empty()) s.userCode = ex.query("code");
        return sendPage(ex, 200, s);
    }
    if (ex.method() != "POST") {
        net::Headers h;
        h.set("Allow", "GET, POST");
        (void)ex.respond(405, "text/plain; charset=utf-8", "405 method not allowed\n", h);
        return;
    }
    auto body = ex.readAllBody(kMaxFormBytes);
    if (!body) return sendPage(ex, 413, {"The form is too large.", true, true, "", ""});
    auto form = parseForm(*body);
    // operator[] inserts an empty string for a missing field, so an absent code or e-mail becomes
    // "" rather than an error. error starts true, so every early return below renders as an error.
    PageState s{"", true, true, form["user_code"], form["email"]};
    // An empty or absent action counts as approve; anything else besides deny is rejected with
    // 400.
    const std::string action = form["action"].empty() ? "approve" : form["action"];
    if (action != "approve" && action != "deny") {
        s.message = "Unknown action.";
        return sendPage(ex, 400, s);
    }
    // Both answers need the account's owner: nobody else may decide a sign-in for it.
    auto user = auth.checkPassword(form["email"], form["password"]);
    if (!user) {
        s.message = "Invalid email or password.";
        return sendPage(ex, 401, s);
    }
    // false marks the user as existing: this path has just checked that account's password.
    auto decided = action == "approve" ? auth.approveDevice(s.userCode, *user, false)
                                       : auth.denyDevice(s.userCode);
    if (!decided) {
        const int code = connect::errorCode(decided.error());
        s.message =
            "Could not " + action + " the code: " + connect::errorMessage(decided.error()) + ".";
        // A not-found code maps to 404; every other failure from approve or deny maps to 400.
        return sendPage(ex, code == connect::kNotFound ? 404 : 400, s);
    }
    s.error = false;
    s.showForm = false;
    s.message = action == "approve"
                    ? "Signed in as " + user->email + ". You can return to your terminal."
                    : "The sign-in was denied. You can close this page.";
    sendPage(ex, 200, s);
}

void respondJSON(HttpExchange& ex, int status, const nlohmann::json& body) {
    (void)ex.respond(status, "application/json", body.dump());
}

// An unknown error code becomes 500; every other code takes its mapped HTTP status.
void respondError(HttpExchange& ex, const Error& err) {
    int code = connect::errorCode(err);
    int status = code == connect::kUnknown ? 500 : connect::httpStatusForCode(code);
    respondJSON(ex, status, {{"error", connect::errorMessage(err)}});
}

void serveApproveHook(HttpExchange& ex, AuthService& auth, Store& store) {
    if (ex.method() != "POST") return respondJSON(ex, 405, {{"error", "use POST"}});
    auto body = ex.readAllBody(kMaxFormBytes);
    if (!body) return respondJSON(ex, 400, {{"error", body.error().message()}});
    // With exceptions off, malformed JSON parses to a discarded value, which fails is_object and
    // gets 400.
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_object() || !j.contains("user_code") || !j["user_code"].is_string())
        return respondJSON(ex, 400, {{"error", "want {\"user_code\": ..., \"email\": ...}"}});
    const std::string userCode = j["user_code"];
    // Only a JSON boolean true denies; "deny": "true" as a string falls through to the approve
    // path.
    const bool deny = j.contains("deny") && j["deny"].is_boolean() && j["deny"].get<bool>();
    if (deny) {
        if (auto r = auth.denyDevice(userCode); !r) return respondError(ex, r.error());
        return respondJSON(ex, 200, {{"status", "denied"}});
    }
    if (!j.contains("email") || !j["email"].is_string())
        return respondJSON(ex, 400, {{"error", "email is required to approve"}});
    const std::string email = j["email"];
    // A new account only counts when the approval goes through.
    auto approved = store.transaction([&]() -> Result<std::pair<UserRecord, bool>> {
        auto existing = findUserByEmail(store, email);
        if (!existing) return std::unexpected(existing.error());
        // existing wraps an optional: an error aborts the transaction's lambda, while an empty
        // optional means no account has this e-mail, so one is created and isNew is passed on to
        // approveDevice and returned as is_new_user.
        bool isNew = !existing->has_value();
        auto user = isNew ? auth.createGitHubUser(email) : Result<UserRecord>(**existing);
        if (!user) return std::unexpected(user.error());
        if (auto r = auth.approveDevice(userCode, *user, isNew); !r)
            return std::unexpected(r.error());
        return std::pair{*user, isNew};
    });
    if (!approved) return respondError(ex, approved.error());
    respondJSON(ex, 200,
                {{"status", "approved"},
                 {"user_id", approved->first.id},
                 {"email", approved->first.email},
                 {"is_new_user", approved->second}});
}

}  // namespace

void mountDevicePage(HttpServer& server, AuthService& auth, Store& store) {
    server.route("/device", [&auth](HttpExchange& ex) { servePage(ex, auth); });
    // The approve hook is registered only when testHooks() is on; the /device page is always
    // mounted.
    if (server.testHooks())
        server.route("/__emulator/device/approve",
                     [&auth, &store](HttpExchange& ex) { serveApproveHook(ex, auth, store); });
}

}  // namespace vesk::emulator
