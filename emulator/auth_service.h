// auth.v1.AuthService: users with hashed passwords, JWT access and refresh tokens, API keys
// kept as hashes, and the GitHub device sign-in, decided at the local approval page (/device)
// or by a test hook. It also checks the credentials of every other call.
//
// Implemented: Register, Login, Logout, RefreshToken, ValidateToken, GetMe, UpdateProfile,
// ChangePassword, CreateAPIKey, ListAPIKeys, DeleteAPIKey, StartDeviceAuth, PollDeviceAuth.
// The GitHub web flows, user administration and storage credentials answer unimplemented.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/v1/service.connect.h"
#include "emulator/platform.h"
#include "emulator/store.h"

namespace vesk::emulator {

struct UserRecord {
    std::string id;
    std::string email;
    std::string role;  // "user" or "admin"
    bool active = true;
    std::string githubUsername;
    int64_t createdAt = 0;  // Unix microseconds
};

// The user with this e-mail (compared without regard to ASCII letter case), if any.
Result<std::optional<UserRecord>> findUserByEmail(Store& store, std::string_view email);

class AuthService : public auth::v1::AuthServiceHandler {
  public:
    // Creates or updates the tables and loads the token secret (made once per state).
    static Result<std::unique_ptr<AuthService>> open(Store& store, const Settings& settings);

    // Procedures reached without credentials: the sign-in steps and the token refresh.
    static bool isPublic(std::string_view procedure);
    // "X-Api-Key: <key>" or "Authorization: Bearer <access token>"; an unauthenticated RPC error
    // otherwise.
    Result<Identity> authenticate(const net::Headers& headers);

    // Adds a user with its default project, or sets the password of the user with that e-mail
    // (keeping everything else). Returns the user's ID.
    Result<std::string> seedUser(std::string_view email, std::string_view password);
    // The user whose e-mail and password these are; unauthenticated otherwise.
    Result<UserRecord> checkPassword(std::string_view email, std::string_view password);
    // A user who signs in through GitHub only (no password), with its default project.
    Result<UserRecord> createGitHubUser(std::string_view email);

    // Decides a pending device sign-in by the code shown to the user ("ABCD-1234"; case and a
    // missing hyphen do not matter). Fails with not_found for an unknown code and
    // failed_precondition for an expired or already decided one.
    Result<void> approveDevice(std::string_view userCode, const UserRecord& user, bool isNewUser);
    Result<void> denyDevice(std::string_view userCode);

    // Register creates accounts only once opened; otherwise it answers permission_denied, so
    // that nobody who merely reaches the port can make an account and run code.
    void setRegistrationOpen(bool open) { registrationOpen_ = open; }

    Result<auth::v1::RegisterResponse> Register(connect::CallContext& ctx,
                                                const auth::v1::RegisterRequest& request) override;
    Result<auth::v1::LoginResponse> Login(connect::CallContext& ctx,
                                          const auth::v1::LoginRequest& request) override;
    // Revokes every refresh token of the caller; access tokens run out on their own.
    Result<auth::v1::LogoutResponse> Logout(connect::CallContext& ctx,
                                            const auth::v1::LogoutRequest& request) override;
    // Rotates: the refresh token presented is revoked and a new pair is issued. A token that
    // was already used revokes every refresh token of its sign-in.
    Result<auth::v1::RefreshTokenResponse> RefreshToken(
        connect::CallContext& ctx, const auth::v1::RefreshTokenRequest& request) override;
    Result<auth::v1::ValidateTokenResponse> ValidateToken(
        connect::CallContext& ctx, const auth::v1::ValidateTokenRequest& request) override;
    Result<auth::v1::GetMeResponse> GetMe(connect::CallContext& ctx,
                                          const auth::v1::GetMeRequest& request) override;
    Result<auth::v1::UpdateProfileResponse> UpdateProfile(
        connect::CallContext& ctx, const auth::v1::UpdateProfileRequest& request) override;
    Result<auth::v1::ChangePasswordResponse> ChangePassword(
        connect::CallContext& ctx, const auth::v1::ChangePasswordRequest& request) override;
    Result<auth::v1::CreateAPIKeyResponse> CreateAPIKey(
        connect::CallContext& ctx, const auth::v1::CreateAPIKeyRequest& request) override;
    Result<auth::v1::ListAPIKeysResponse> ListAPIKeys(
        connect::CallContext& ctx, const auth::v1::ListAPIKeysRequest& request) override;
    Result<auth::v1::DeleteAPIKeyResponse> DeleteAPIKey(
        connect::CallContext& ctx, const auth::v1::DeleteAPIKeyRequest& request) override;
    Result<auth::v1::StartDeviceAuthResponse> StartDeviceAuth(
        connect::CallContext& ctx, const auth::v1::StartDeviceAuthRequest& request) override;
    Result<auth::v1::PollDeviceAuthResponse> PollDeviceAuth(
        connect::CallContext& ctx, const auth::v1::PollDeviceAuthRequest& request) override;

    // A salted, slow hash of a password (also for the passwords of VMs).
    Result<std::string> hashPassword(std::string_view password) const;

  private:
    AuthService(Store& store, const Settings& settings, std::string secret)
        : store_(store), settings_(settings), secret_(std::move(secret)) {}

    int64_t nowSeconds() const;
    bool verifyPassword(const std::optional<std::string>& hash, std::string_view password) const;
    Result<std::optional<UserRecord>> userByID(std::string_view id);
    Result<UserRecord> insertUser(std::string_view email,
                                  const std::optional<std::string>& passwordHash,
                                  std::string_view githubUsername);
    // A new refresh token joins `family` (the sign-in it continues); empty starts a new one.
    Result<auth::v1::TokenResponse> issueTokens(const UserRecord& user, std::string family = "");

    Store& store_;
    const Settings& settings_;
    const std::string secret_;  // HMAC key of every token
    std::atomic<bool> registrationOpen_{false};
    // Checked against when the e-mail is unknown, so that a miss takes as long as a wrong
    // password and does not tell which e-mails have accounts.
    mutable std::once_flag dummyOnce_;
    mutable std::string dummyHash_;
};

}  // namespace vesk::emulator
