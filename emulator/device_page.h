// The browser side of the device sign-in: the approval page at /device, where a user enters
// the code shown by the CLI with the e-mail and password of an account, and the test hook that
// decides a code without a browser.
#pragma once

#include "emulator/auth_service.h"
#include "emulator/http_server.h"
#include "emulator/store.h"

namespace vesk::emulator {

// GET /device shows the form (?user_code= fills the code in); POST /device approves or denies
// (form fields user_code, email, password, action=approve|deny).
// With test hooks on, also POST /__emulator/device/approve with the JSON body
// {"user_code": "ABCD-1234", "email": "...", "deny": false}: approves for that user (creating
// a GitHub-only account, reported to the CLI as new, when the e-mail is unknown) or denies.
// Answers {"status": "approved" | "denied", ...} or {"error": "..."} with a 4xx status.
void mountDevicePage(HttpServer& server, AuthService& auth, Store& store);

}  // namespace vesk::emulator
