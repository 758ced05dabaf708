// The device sign-in's loop against a scripted platform and a fake clock: poll interval,
// deadline, the statuses that end it, and what is stored.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/cmd/auth.h"
#include "internal/connect/protocol.h"

namespace vesk::cmd {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using PollReply = Result<auth::v1::PollDeviceAuthResponse>;

// Only the status is set, so every other field keeps its protobuf default and `completed` stays
// false.
auth::v1::PollDeviceAuthResponse withStatus(const std::string& status) {
    auth::v1::PollDeviceAuthResponse r;
    r.set_status(status);
    return r;
}

// With the defaults this is a full, valid completion carrying the "new-" tokens and user u-2;
// passing false for `token` or `user` leaves that part out, to check that a completion missing it
// is refused.
auth::v1::PollDeviceAuthResponse complete(bool newUser, bool token = true, bool user = true) {
    auto r = withStatus("complete");
    r.set_completed(true);
    r.set_is_new_user(newUser);
    if (token) {
        r.mutable_token()->set_access_token("new-access");
        r.mutable_token()->set_refresh_token("new-refresh");
    }
    if (user) {
        r.mutable_user()->set_id("u-2");
        r.mutable_user()->set_email("gh@example.com");
    }
    return r;
}

// Each test gets its own temporary HOME holding a saved session and API key, a printer writing
// into string streams, and a started device sign-in whose interval and expiry the tests may change
// before calling run().
class DeviceLoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of the buffer it is given, so `tmpl` itself becomes the
        // directory's path.
        std::string tmpl = (fs::temp_directory_path() / "vesk-device-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
        env_["HOME"] = home_;
        // The lookup answers only from env_, so the configuration is found through the HOME set
        // just above and nothing else from the real environment.
        auto cfg = config::Load("", [this](const std::string& n) -> std::optional<std::string> {
            auto it = env_.find(n);
            if (it == env_.end()) return std::nullopt;
            return it->second;
        });
        ASSERT_TRUE(cfg) << cfg.error().message();
        app_.cfg = std::move(*cfg);
        // A session from before, which only a completed sign-in may replace.
        ASSERT_TRUE(app_.cfg->SetAuth("old-access", "old-refresh", "u-1", "old@example.com"));
        ASSERT_TRUE(app_.cfg->SetAPIKey("kept-key"));
        // Snapshot of the file after the earlier session was saved; a failed or timed-out sign-in
        // must leave the file byte for byte as this.
        savedFile_ = fileText();
        // Color is off and output goes to out_, so tests can compare exact bytes, the spinner's
        // "\r\033[K" erase included.
        app_.printer = std::make_unique<output::Printer>("table", false, output::ColorProfile::None,
                                                         out_, err_);
        started_.set_device_code("dev-code");
        started_.set_user_code("ABCD-1234");
        started_.set_verification_uri("http://platform/device");
        started_.set_expires_in(900);
        started_.set_interval(5);
    }
    void TearDown() override { fs::remove_all(home_); }

    std::string fileText() const {
        std::ifstream in(home_ + "/.config/vesk/config.yaml");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Polls answer `replies` in order, then "pending" for ever; sleeping moves the fake clock.
    // Each run starts at time zero with empty output.
    Result<void> run(std::vector<PollReply> replies,
                     std::optional<Result<auth::v1::StartDeviceAuthResponse>> failedStart = {}) {
        // Kept in a local so the `start` lambda can capture it by reference; that is valid because
        // runDeviceLogin runs to the end inside this call.
        Result<auth::v1::StartDeviceAuthResponse> start =
            failedStart ? *failedStart : Result<auth::v1::StartDeviceAuthResponse>(started_);
        // Resetting the fake clock, poll count, sleeps and output lets one test call run() several
        // times with independent results.
        now_ = {};
        polls_ = 0;
        sleeps_.clear();
        out_.str("");
        DeviceSignIn device{
            .start = [&] { return start; },
            .poll = [&](const std::string& code) -> PollReply {
                EXPECT_EQ(code, "dev-code");
                ++polls_;
                // polls_ is already incremented, so the nth poll returns replies[n-1].
                if (static_cast<std::size_t>(polls_) <= replies.size())
                    return replies[static_cast<std::size_t>(polls_ - 1)];
                return withStatus("pending");
            },
            .now = [&] { return now_; },
            .sleep =
                [&](seconds d) {
                    // Recording and advancing the clock replaces real waiting, so a 900-second
                    // deadline is reached at once.
                    sleeps_.push_back(d);
                    now_ += d;
                },
        };
        return runDeviceLogin(app_, device);
    }

    std::string home_;
    std::map<std::string, std::string> env_;
    std::ostringstream out_, err_;
    std::istringstream in_;
    // No environment function is given to App; the configuration is loaded in SetUp through env_
    // instead.
    App app_{out_, err_, in_, nullptr};
    std::string savedFile_;
    auth::v1::StartDeviceAuthResponse started_;
    std::chrono::steady_clock::time_point now_;
    int polls_ = 0;
    std::vector<seconds> sleeps_;
};

// Intervals below 5 are raised to 5, and a clock that has reached the deadline ends the wait. For
// interval 2 and expiry 12: 0 < 12, sleep to 5 and poll; 5 < 12, sleep to 10 and poll; 10 < 12,
// sleep to 15 and poll; 15 stops it, so three polls. For interval 7 and expiry 14 the clock
// reaches exactly 14 after two sleeps, which already counts as timed out.
TEST_F(DeviceLoginTest, IntervalAndDeadline) {
    struct Case {
        int32_t interval, expiresIn;
        std::vector<seconds> sleeps;  // one poll after each
    };
    // The deadline is checked before each sleep only, so the last poll may come after it.
    for (const Case& c : std::vector<Case>{
             {2, 12, {seconds(5), seconds(5), seconds(5)}},
             {0, 5, {seconds(5)}},
             {-3, 6, {seconds(5), seconds(5)}},
             {7, 14, {seconds(7), seconds(7)}},
             {5, 0, {}},
             {5, -10, {}},
         }) {
        SCOPED_TRACE(testing::Message()
                     << "interval " << c.interval << ", expires_in " << c.expiresIn);
        started_.set_interval(c.interval);
        started_.set_expires_in(c.expiresIn);
        auto r = run({});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "authentication timed out, please try again");
        EXPECT_EQ(sleeps_, c.sleeps);
        // Every poll follows a sleep: the first poll comes only after the first interval.
        EXPECT_EQ(polls_, static_cast<int>(c.sleeps.size()));
    }
    // Checked once after all cases: no timeout wrote to the file.
    EXPECT_EQ(fileText(), savedFile_);
}

TEST_F(DeviceLoginTest, UnknownStatusesKeepWaitingAtTheSameInterval) {
    started_.set_interval(2);
    // Neither "slow_down" nor an empty status lengthens the wait; the interval 2 is raised to 5 as
    // usual, and the fourth poll completes, so four sleeps in all.
    auto r = run({withStatus("pending"), withStatus("slow_down"), withStatus(""), complete(false)});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sleeps_, std::vector<seconds>(4, seconds(5)));
}

TEST_F(DeviceLoginTest, FailuresStoreNothing) {
    struct Case {
        PollReply reply;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {withStatus("expired"), "authentication code expired, please try again"},
             {withStatus("denied"), "authentication was denied"},
             {std::unexpected(connect::rpcError(connect::kUnavailable, "down")),
              "authentication failed: unavailable: down"},
             {complete(false, /*token=*/false),
              "authentication failed: the platform's reply "
              "carried no token"},
             {complete(false, true, /*user=*/false),
              "authentication failed: the platform's "
              "reply carried no user"},
         }) {
        SCOPED_TRACE(c.message);
        // The leading "pending" makes the failure arrive on the second poll, after the spinner has
        // drawn its line.
        auto r = run({withStatus("pending"), c.reply});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(polls_, 2);
        // The in-memory session is unchanged as well as the file.
        EXPECT_EQ(app_.cfg->Auth.AccessToken, "old-access");
        EXPECT_EQ(app_.cfg->Auth.Email, "old@example.com");
        EXPECT_EQ(fileText(), savedFile_);
        // The spinner's line is erased before the error is reported.
        EXPECT_TRUE(out_.str().ends_with("\r\033[K")) << out_.str();
    }
}

// A failed start ends before any prompt or poll.
TEST_F(DeviceLoginTest, StartFailureShowsNoCode) {
    auto r = run({}, std::unexpected(connect::rpcError(connect::kUnavailable, "down")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to start GitHub authentication: unavailable: down");
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(polls_, 0);
}

// The second pass starts from the session the first pass stored; the API key, set only in SetUp,
// must survive both.
TEST_F(DeviceLoginTest, CompletionStoresTheSessionAndKeepsTheAPIKey) {
    for (bool newUser : {false, true}) {
        SCOPED_TRACE(newUser);
        auto r = run({complete(newUser)});
        ASSERT_TRUE(r) << r.error().message();
        const std::string out = out_.str();
        EXPECT_TRUE(
            out.starts_with("\n"
                            "\u2139 To authenticate, open this URL in your browser:\n"
                            "\n  http://platform/device\n\n"
                            "\u2139 And enter this code:\n"
                            "\n  ABCD-1234\n\n"))
            << out;
        // The spinner has erased its line before the outcome is printed.
        EXPECT_TRUE(out.ends_with(newUser ? "\r\033[K\u2713 Welcome! Account created and logged "
                                            "in as gh@example.com\n"
                                          : "\r\033[K\u2713 Logged in as gh@example.com\n"))
            << out;

        // Both the in-memory configuration and the saved file hold the new session next to the
        // kept key.
        const config::AuthConfig& a = app_.cfg->Auth;
        EXPECT_EQ(a.AccessToken, "new-access");
        EXPECT_EQ(a.RefreshToken, "new-refresh");
        EXPECT_EQ(a.UserID, "u-2");
        EXPECT_EQ(a.Email, "gh@example.com");
        EXPECT_EQ(a.APIKey, "kept-key");
        const std::string file = fileText();
        EXPECT_NE(file.find("new-refresh"), std::string::npos) << file;
        EXPECT_NE(file.find("kept-key"), std::string::npos) << file;
    }
}

}  // namespace
}  // namespace vesk::cmd
