#include "platform_fixture.h"

#include <filesystem>

#include "auth/v1/service.connect.h"
#include "internal/client/client.h"
#include "internal/net/http_client.h"
#include "project/v1/service.connect.h"

namespace vesk::test {

void PlatformFixture::SetUp() {
    std::vector<std::string> args = {"--user", std::string(kEmail) + ":" + kPassword};
    for (auto& a : extraEmulatorArgs())
        args.push_back(std::move(a));
    emu = std::make_unique<Emulator>(args);
    auto r = vesk({"config", "set-endpoint", emu->baseURL()});
    ASSERT_EQ(r.status, 0) << r.err;
    signIn();
}

void PlatformFixture::TearDown() {
    const std::string cfgPath = configFile();
    if (!std::filesystem::exists(cfgPath)) return;
    EXPECT_EQ(fileMode(cfgPath), 0600) << "the configuration file holds credentials";
    std::vector<std::string> secrets;
    try {
        const config::AuthConfig stored = loadConfig().Auth;
        for (const std::string& s : {stored.AccessToken, stored.RefreshToken, stored.APIKey})
            if (s.size() >= 8) secrets.push_back(s);
    } catch (const std::exception&) {
        return;  // a test that broke the file on purpose
    }
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home.path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path() == cfgPath) continue;
        const std::string content = readFile(it->path().string());
        for (const std::string& secret : secrets)
            EXPECT_EQ(content.find(secret), std::string::npos)
                << "a stored credential leaked into " << it->path();
    }
}

RunResult PlatformFixture::vesk(const std::vector<std::string>& args,
                                const RunOptions& opts) const {
    return runVesk(args, home.path(), opts);
}

config::Config PlatformFixture::loadConfig() const {
    std::string homeDir = home.path();
    auto cfg = config::Load("", [homeDir](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME") return homeDir;
        return std::nullopt;
    });
    if (!cfg) throw std::runtime_error("load config: " + cfg.error().message());
    return *cfg;
}

void PlatformFixture::signIn() {
    config::Config cfg = loadConfig();
    auth::v1::LoginRequest req;
    req.set_email(kEmail);
    req.set_password(kPassword);
    auto reply = client::getAuthClientWithoutCredentials(cfg)->Login(req);
    ASSERT_TRUE(reply) << reply.error().message();
    auto saved = cfg.SetAuth(reply->token().access_token(), reply->token().refresh_token(),
                             reply->user().id(), reply->user().email());
    ASSERT_TRUE(saved) << saved.error().message();
}

void PlatformFixture::signOut() {
    config::Config cfg = loadConfig();
    auto r = cfg.ClearAuth();
    ASSERT_TRUE(r) << r.error().message();
}

void PlatformFixture::setActiveProject(const std::string& id) {
    config::Config cfg = loadConfig();
    auto r = cfg.SetActiveProject(id);
    ASSERT_TRUE(r) << r.error().message();
}

project::v1::Project PlatformFixture::createProject(const std::string& name,
                                                    const std::string& description) {
    net::Request req;
    req.method = "POST";
    req.url = emu->baseURL() + "/__emulator/projects";
    req.headers.set("Content-Type", "application/json");
    req.body =
        nlohmann::json{{"email", kEmail}, {"name", name}, {"description", description}}.dump();
    auto r = net::fetch(req);
    if (!r || r->response.status != 200)
        throw std::runtime_error("create project " + name + ": " +
                                 (r ? r->body : r.error().message()));
    std::string id = nlohmann::json::parse(r->body).at("id");

    config::Config cfg = loadConfig();
    project::v1::GetProjectRequest get;
    get.set_id(id);
    auto got = client::getProjectClient(cfg)->GetProject(get);
    if (!got) throw std::runtime_error("get project " + id + ": " + got.error().message());
    return got->project().project();
}

std::vector<project::v1::Project> PlatformFixture::listProjects() {
    config::Config cfg = loadConfig();
    auto r = client::getProjectClient(cfg)->ListProjects({});
    if (!r) throw std::runtime_error("list projects: " + r.error().message());
    std::vector<project::v1::Project> out;
    for (const auto& p : r->projects())
        out.push_back(p.project());
    return out;
}

std::string lastErrorLine(const RunResult& r) {
    std::string err = r.err;
    if (err.ends_with('\n')) err.pop_back();
    auto nl = err.rfind('\n');
    return nl == std::string::npos ? err : err.substr(nl + 1);
}

std::string withoutSpinner(const std::string& out) {
    auto erase = out.rfind("\r\033[K");
    return erase == std::string::npos ? out : out.substr(erase + 4);
}

void PlatformFixture::fakeReply(const std::string& procedure,
                                const google::protobuf::MessageLite& reply) {
    std::string body = reply.SerializeAsString();
    for (unsigned char c : body)
        ASSERT_LT(c, 0x80) << "reply too long for a JSON string";
    emu->addFault({{"procedure", procedure},
                   {"status", 200},
                   {"contentType", "application/proto"},
                   {"body", body}});
}

std::vector<JournalCall> PlatformFixture::calls(const std::string& procedure) const {
    std::vector<JournalCall> out;
    for (const auto& call : emu->journal()) {
        if (call.at("procedure") != procedure) continue;
        out.push_back({procedure, decodeBase64(call.at("message").get<std::string>()),
                       call.at("headers"), call.at("status").get<int>(),
                       call.at("code").get<std::string>(), call.at("peer").get<std::string>()});
    }
    return out;
}

std::string decodeBase64(const std::string& text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;  // padding ends the data
    };
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = value(c);
        if (v < 0) break;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xff);
        }
    }
    return out;
}

}  // namespace vesk::test
