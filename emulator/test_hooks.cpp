/*
 * Parses, stores and serves the test hooks: incoming calls are appended to a journal and later
 * completed by index, and faults posted over HTTP are queued and handed out one at a time to
 * matching calls. One mutex guards the journal, its base index and the fault queue. Each public
 * method takes that lock itself, so none may call another while holding it; journalJSON works on
 * the copy journal() returns. Parsing and serialising are free functions, so that mount()'s HTTP
 * handlers and in-process tests share the same validation.
 */
#include "emulator/test_hooks.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/connect/protocol.h"
#include "internal/util/ascii.h"

namespace vesk::emulator {

namespace {

using nlohmann::json;

std::string base64(std::string_view bytes) {
    // Base64 needs four characters for every started group of three bytes: 5 bytes give 4 * ((5 +
    // 2) / 3) = 8 characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    // Trims the string to the length EVP_EncodeBlock reports having written.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string dump(const json& j) {
    // Compact output with no indentation; invalid UTF-8, such as bytes taken from a header, is
    // replaced rather than making dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Keys that are absent keep Fault's defaults (procedure "*", count 1, no delay, no action).
// "message" is read only together with "code", and "body" and "contentType" only together with
// "status".
Result<Fault> faultFromJSON(const json& j) {
    if (!j.is_object()) return fail("a fault must be a JSON object");
    Fault f;
    try {
        if (auto it = j.find("procedure"); it != j.end()) f.procedure = it->get<std::string>();
        if (auto it = j.find("count"); it != j.end()) f.count = it->get<int>();
        if (auto it = j.find("delayMs"); it != j.end()) f.delayMs = it->get<int>();
        // Counts how many action keys were given, so that two of them are rejected instead of the
        // later one silently winning.
        int actions = 0;
        if (auto it = j.find("code"); it != j.end()) {
            f.action = Fault::Action::Error;
            f.code = it->get<std::string>();
            if (auto m = j.find("message"); m != j.end()) f.message = m->get<std::string>();
            ++actions;
        }
        if (auto it = j.find("status"); it != j.end()) {
            f.action = Fault::Action::Raw;
            f.status = it->get<int>();
            if (auto b = j.find("body"); b != j.end()) f.body = b->get<std::string>();
            if (auto c = j.find("contentType"); c != j.end()) f.contentType = c->get<std::string>();
            ++actions;
        }
        // json::value throws type_error when "drop" is present but not a boolean; the catch below
        // turns that into an error result, as it does for get<> on a wrong type.
        if (j.value("drop", false)) {
            f.action = Fault::Action::Drop;
            ++actions;
        }
        if (j.value("truncate", false)) {
            f.action = Fault::Action::Truncate;
            ++actions;
        }
        if (j.value("reset", false)) {
            f.action = Fault::Action::Reset;
            ++actions;
        }
        if (actions > 1)
            return fail("a fault takes at most one of code, status, drop, truncate and reset");
    } catch (const json::exception& e) {
        return fail(std::string("bad fault: ") + e.what());
    }
    if (f.procedure.empty()) return fail("a fault needs a procedure (or \"*\")");
    // Zero and values below -1 are rejected; -1 is the only count that takeFault never uses up.
    if (f.count == 0 || f.count < -1) return fail("count must be positive, or -1 for no limit");
    if (f.delayMs < 0) return fail("delayMs must not be negative");
    // Only Error faults need a name that connect::codeFromName recognises; a bare delay or another
    // action skips this check.
    if (f.action == Fault::Action::Error && !connect::codeFromName(f.code))
        return fail("unknown Connect code \"" + f.code + "\"");
    if (f.action == Fault::Action::Raw && (f.status < 100 || f.status > 999))
        return fail("status must be an HTTP status");
    return f;
}

// Answers with a small JSON object; every reply here carries a length so clients need no
// special cases.
void replyJSON(HttpExchange& ex, int status, const std::string& body) {
    (void)ex.respond(status, "application/json", body);
}

void replyProblem(HttpExchange& ex, int status, const std::string& message) {
    replyJSON(ex, status, dump(json{{"error", message}}));
}

}  // namespace

Result<Fault> parseFault(std::string_view text) {
    // allow_exceptions=false makes a syntax error produce a discarded value instead of throwing.
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("a fault must be a JSON object");
    return faultFromJSON(j);
}

Result<std::vector<Fault>> parseFaults(std::string_view text) {
    auto j = json::parse(text, nullptr, false);
    if (j.is_discarded()) return fail("faults must be a JSON object or array");
    std::vector<Fault> out;
    // A single object is wrapped as a one-element array; an empty array parses into no faults and
    // succeeds.
    if (!j.is_array()) j = json::array({j});
    for (const auto& item : j) {
        auto f = faultFromJSON(item);
        // The first bad item fails the whole batch, so the POST handler adds none of its faults.
        if (!f) return std::unexpected(f.error());
        out.push_back(std::move(*f));
    }
    return out;
}

// Writes the keys that parseFault reads, so the output parses back into an equal fault; delayMs is
// left out when it is zero.
std::string faultJSON(const Fault& f) {
    json j{{"procedure", f.procedure}, {"count", f.count}};
    if (f.delayMs) j["delayMs"] = f.delayMs;
    switch (f.action) {
        case Fault::Action::None:
            break;
        case Fault::Action::Error:
            j["code"] = f.code;
            j["message"] = f.message;
            break;
        case Fault::Action::Raw:
            j["status"] = f.status;
            j["body"] = f.body;
            j["contentType"] = f.contentType;
            break;
        case Fault::Action::Drop:
            j["drop"] = true;
            break;
        case Fault::Action::Truncate:
            j["truncate"] = true;
            break;
        case Fault::Action::Reset:
            j["reset"] = true;
            break;
    }
    return dump(j);
}

std::size_t TestHooks::recordCall(std::string procedure, net::Headers headers, std::string message,
                                  std::string peer) {
    std::lock_guard lock(mu_);
    // Status 0 and an empty code mark the call as still running until finishCall fills them in.
    journal_.push_back(
        {std::move(procedure), std::move(headers), std::move(message), 0, "", std::move(peer)});
    // The index counts every call ever recorded, not the position in journal_, so it stays
    // meaningful after clearJournal.
    return journalBase_ + journal_.size() - 1;
}

void TestHooks::finishCall(std::size_t index, int status, std::string code) {
    std::lock_guard lock(mu_);
    // The journal may have been cleared while the call ran.
    if (index < journalBase_ || index - journalBase_ >= journal_.size()) return;
    auto& e = journal_[index - journalBase_];
    e.status = status;
    e.code = std::move(code);
}

std::vector<JournalEntry> TestHooks::journal() const {
    std::lock_guard lock(mu_);
    return journal_;
}

std::string TestHooks::journalJSON() const {
    json out = json::array();
    // Works on the copy journal() returns, so the lock is not held while the JSON is built.
    for (const auto& e : journal()) {
        json headers = json::object();
        for (const auto& h : e.headers.all()) {
            // Names are lowercased, and repeated names are joined: "X-A: 1" and "x-a: 2" become
            // "x-a": "1, 2".
            std::string name = lowerASCII(h.name);
            if (headers.contains(name))
                headers[name] = headers[name].get<std::string>() + ", " + h.value;
            else
                headers[name] = h.value;
        }
        out.push_back({{"procedure", e.procedure},
                       {"headers", std::move(headers)},
                       {"message", base64(e.message)},
                       {"status", e.status},
                       {"code", e.code},
                       {"peer", e.peer}});
    }
    return dump(out);
}

void TestHooks::clearJournal() {
    std::lock_guard lock(mu_);
    // Advances the base past the cleared entries, so a finishCall for a call that began before the
    // clear finds nothing to update.
    journalBase_ += journal_.size();
    journal_.clear();
}

void TestHooks::addFault(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

void TestHooks::clearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

std::vector<Fault> TestHooks::faults() const {
    std::lock_guard lock(mu_);
    return {faults_.begin(), faults_.end()};
}

std::optional<Fault> TestHooks::takeFault(std::string_view procedure) {
    std::lock_guard lock(mu_);
    // Faults are checked in the order they were added; the first one that is "*" or names the
    // procedure exactly wins.
    auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
        return f.procedure == "*" || f.procedure == procedure;
    });
    if (it == faults_.end()) return std::nullopt;
    // Copied before the count is lowered, so the caller sees the count as it was before this call.
    Fault f = *it;
    // A count of -1 is never lowered, so such a fault stays until clearFaults; a count of 2 is
    // lowered to 1 here and removed on the next take.
    if (it->count > 0 && --it->count == 0) faults_.erase(it);
    return f;
}

void TestHooks::mount(HttpServer& server) {
    server.setTestHooks(this);
    server.route("/__emulator/journal", [this](HttpExchange& ex) {
        if (ex.method() == "GET") return replyJSON(ex, 200, journalJSON());
        if (ex.method() == "DELETE") {
            clearJournal();
            return replyJSON(ex, 200, "{}");
        }
        net::Headers h;
        h.set("Allow", "GET, DELETE");
        (void)ex.respond(405, "text/plain; charset=utf-8", "method not allowed\n", h);
    });
    server.route("/__emulator/faults", [this](HttpExchange& ex) {
        if (ex.method() == "GET") {
            json out = json::array();
            // Each fault goes through faultJSON and is parsed back, so the listing matches what a
            // POST accepts.
            for (const auto& f : faults())
                out.push_back(json::parse(faultJSON(f)));
            return replyJSON(ex, 200, dump(out));
        }
        if (ex.method() == "DELETE") {
            clearFaults();
            return replyJSON(ex, 200, "{}");
        }
        if (ex.method() == "POST") {
            // Request bodies are limited to 1 << 20 bytes (1 MiB); a read error or an oversized
            // body is answered with 400 and the error's message.
            auto body = ex.readAllBody(1 << 20);
            if (!body) return replyProblem(ex, 400, body.error().message());
            auto parsed = parseFaults(*body);
            if (!parsed) return replyProblem(ex, 400, parsed.error().message());
            for (auto& f : *parsed)
                addFault(std::move(f));
            return replyJSON(ex, 200, "{}");
        }
        net::Headers h;
        h.set("Allow", "GET, POST, DELETE");
        (void)ex.respond(405, "text/plain; charset=utf-8", "method not allowed\n", h);
    });
}

}  // namespace vesk::emulator
