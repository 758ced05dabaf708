// Signing in: e-mail and password, or GitHub through a device sign-in. The run functions are
// apart from their wiring so that tests can drive the device sign-in without a platform or
// real waiting.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "auth/v1/service.pb.h"
#include "internal/cmd/app.h"

namespace vesk::cmd {

struct LoginOptions {
    std::string email;
    std::string password;
    bool github = false;
};

// `login` asks for the method when no flag chooses one (offerMenu); `auth login` goes
// straight to e-mail and password.
Result<void> runLogin(App& app, const LoginOptions& o, bool offerMenu);

// What the device sign-in calls and how it waits.
struct DeviceSignIn {
    std::function<Result<auth::v1::StartDeviceAuthResponse>()> start;
    std::function<Result<auth::v1::PollDeviceAuthResponse>(const std::string& deviceCode)> poll;
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::seconds)> sleep;
};

// The real one: the auth service without credentials, the steady clock, real sleeps.
DeviceSignIn platformDeviceSignIn(App& app);

Result<void> runDeviceLogin(App& app, const DeviceSignIn& device);

}  // namespace vesk::cmd
