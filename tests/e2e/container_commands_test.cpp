// The container commands against the emulator: the create request and its defaults, the
// millicore and MB cells, confirmations, the running check of `shell`, and dev ports.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "compute_fixture.h"
#include "internal/util/timefmt.h"

namespace vesk::test {
namespace {

namespace pb = ::container::v1;

// Runs the vesk container commands against the emulator and checks two things: the exact requests
// they send, decoded from the journal, and what they print. A test clears the journal between its
// phases, so each `sentOnce` or `calls` check sees only the requests of the step just run. It
// covers the defaults and flag parsing of `create`, the millicore and MB cells of `list` and `get`
// including unset limits, the delete question, the running check of `shell`, dev port registration
// and its URLs, and the hosts that `proxy` accepts.
constexpr const char* kCreate = "/container.v1.ContainerService/CreateContainer";
constexpr const char* kList = "/container.v1.ContainerService/ListContainers";
constexpr const char* kGet = "/container.v1.ContainerService/GetContainer";
constexpr const char* kDelete = "/container.v1.ContainerService/DeleteContainer";
constexpr const char* kRegister = "/container.v1.ContainerService/RegisterDevPort";
constexpr const char* kUnregister = "/container.v1.ContainerService/UnregisterDevPort";

using ContainerCommands = ComputeFixture;

TEST_F(ContainerCommands, CreateDefaultsAndFormattedStatus) {
    auto r = vesk({"container", "create", "box"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto req = sentOnce<pb::CreateContainerRequest>(kCreate);
    EXPECT_EQ(req.project_id(), project.id());
    EXPECT_EQ(req.language(), pb::LANGUAGE_PYTHON);
    EXPECT_EQ(req.resource_limits().memory_mb(), 512);
    EXPECT_EQ(req.resource_limits().cpu_millicores(), 500);
    // With no `--timeout`-style flag, zero is what goes on the wire.
    EXPECT_EQ(req.resource_limits().timeout_seconds(), 0);
    EXPECT_TRUE(req.has_network_config());  // internet off: present, empty on the wire
    EXPECT_EQ(req.network_config().ByteSizeLong(), 0u);
    EXPECT_EQ(req.expose_ports_size(), 0);
    EXPECT_NE(r.out.find("\u2713 Container created: box\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Status: running\n")) << r.out;  // formatted, unlike workspaces

    // Cleared so the next `sentOnce` sees only the second create.
    emu->clearJournal();
    // `c` works as `container`, and `-l SH` shows that language words are matched without regard
    // to case. Repeated `--ports` flags and comma lists are concatenated in order, giving 3000,
    // 8080, 9090.
    r = vesk({"c", "create", "web", "-l", "SH", "--internet", "--ports", "3000,8080", "--ports",
              "9090", "--cpu", "1500", "--memory", "2048"});
    ASSERT_EQ(r.status, 0) << r.err;
    req = sentOnce<pb::CreateContainerRequest>(kCreate);
    EXPECT_EQ(req.language(), pb::LANGUAGE_BASH);
    EXPECT_TRUE(req.network_config().enable_network());
    EXPECT_EQ(std::vector<int32_t>(req.expose_ports().begin(), req.expose_ports().end()),
              (std::vector<int32_t>{3000, 8080, 9090}));
    EXPECT_EQ(req.resource_limits().cpu_millicores(), 1500);
    EXPECT_EQ(req.resource_limits().memory_mb(), 2048);

    struct Case {
        const char* word;
        pb::Language want;
    } words[] = {{"js", pb::LANGUAGE_NODEJS},
                 {"GoLang", pb::LANGUAGE_GO},
                 {"rs", pb::LANGUAGE_RUST},
                 {"bash", pb::LANGUAGE_BASH},
                 {"Py", pb::LANGUAGE_PYTHON}};
    // Gives each create in the loop its own name, c0 through c4.
    int n = 0;
    for (const auto& c : words) {
        emu->clearJournal();
        auto w = vesk({"container", "create", fmt::format("c{}", n++), "--language", c.word});
        ASSERT_EQ(w.status, 0) << c.word << w.err;
        EXPECT_EQ(sentOnce<pb::CreateContainerRequest>(kCreate).language(), c.want) << c.word;
    }

    // The journal is cleared once here, so the empty check at the end covers the bad-language runs
    // as well as the bad-ports run.
    emu->clearJournal();
    for (const char* bad : {"java", "codeserver"}) {
        r = vesk({"container", "create", "x", "-l", bad});
        // Each rejected word gets a message that lists the five accepted names.
        EXPECT_EQ(lastErrorLine(r),
                  fmt::format("Error: invalid language: {} (valid: python, nodejs, "
                              "go, rust, bash)",
                              bad));
    }
    // A port entry that is not a number fails the command with status 1 before any create request
    // is sent.
    r = vesk({"container", "create", "x", "--ports", "80,http"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(calls(kCreate).empty());
}

TEST_F(ContainerCommands, ListAndGet) {
    // The rows below show what the helper gives: "sized" has 250 millicores and 256 MB as bash.
    // "bare", made with `false`, has no limits and shows as 0m and 0MB.
    auto sized = makeContainer("sized");
    auto bare = makeContainer("bare", false, pb::LANGUAGE_PYTHON);
    auto r = vesk({"container", "list", "-o", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = nlohmann::json::parse(r.out);
    // CPU prints with an m suffix and memory with MB; the created cell uses `formatDate`, while
    // `get` below uses `formatDateTime`.
    EXPECT_EQ(doc.at("Rows").get<std::vector<std::vector<std::string>>>(),
              (std::vector<std::vector<std::string>>{
                  {sized.id(), "sized", "LANGUAGE_BASH", "running", "250m", "256MB",
                   formatDate(sized.created_at().seconds())},
                  {bare.id(), "bare", "LANGUAGE_PYTHON", "running", "0m", "0MB",
                   formatDate(bare.created_at().seconds())}}));
    EXPECT_EQ(sentOnce<pb::ListContainersRequest>(kList).project_id(), project.id());

    emu->clearJournal();
    ASSERT_EQ(vesk({"container", "ls", "-a"}).status, 0);
    // With `-a` no project is sent at all, so the whole request encodes to zero bytes.
    EXPECT_EQ(sentOnce<pb::ListContainersRequest>(kList).ByteSizeLong(), 0u);

    // The upper-case name still resolves to "sized", and the detail view spells units out as "250
    // millicores" and "256 MB".
    r = vesk({"container", "get", "SIZED"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("sized\nID: {}\nStatus: running\nLanguage: LANGUAGE_BASH\n\n"
                                 "Resources\nCPU: 250 millicores\nMemory: 256 MB\n\nCreated: {}\n",
                                 sized.id(), formatDateTime(sized.created_at().seconds())));
    // Lookup by ID works as well as by name.
    r = vesk({"container", "get", bare.id()});
    EXPECT_NE(r.out.find("CPU: 0 millicores\nMemory: 0 MB\n"), std::string::npos) << r.out;

    // `-y` skips the question, so both deletes go straight through.
    ASSERT_EQ(vesk({"container", "delete", "-y", "sized"}).status, 0);
    ASSERT_EQ(vesk({"container", "delete", "-y", "bare"}).status, 0);
    // Once both are gone, table and YAML print the same info line instead of an empty table.
    for (const char* format : {"table", "yaml"})
        EXPECT_EQ(vesk({"container", "list", "-o", format}).out, "\u2139 No containers found\n");
}

TEST_F(ContainerCommands, DeleteAsksFirst) {
    auto c = makeContainer("box");
    // A full "yes" cancels just as "N" and end of input do; only the single letters Y and y, used
    // below, confirm.
    for (const char* input : {"yes\n", "N\n", ""}) {
        auto r = vesk({"container", "delete", "box"}, answering(input));
        EXPECT_EQ(r.status, 0) << r.err;
        // The question ends without a newline, so the cancel notice follows on the same line.
        EXPECT_EQ(r.out, "Are you sure you want to delete container box? [y/N] \u2139 Cancelled\n");
    }
    EXPECT_TRUE(calls(kDelete).empty());
    // Containers are deleted whatever their state.
    auto r = vesk({"container", "delete", "box"}, answering("Y\n"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Container deleted\n")) << r.out;
    EXPECT_EQ(sentOnce<pb::DeleteContainerRequest>(kDelete).id(), c.id());

    // The deleted name no longer resolves, and the command fails before asking, so nothing at all
    // is printed.
    r = vesk({"container", "delete", "box"}, answering("y\n"));
    EXPECT_EQ(lastErrorLine(r), "Error: container not found: box");
    EXPECT_EQ(r.out, "");
}

TEST_F(ContainerCommands, ShellNeedsARunningContainer) {
    makeContainer("box");
    auto r = vesk({"container", "stop", "box"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Container stopped: box\n")) << r.out;

    // The running check fails before anything is printed, with the status taken from the
    // container.
    r = vesk({"container", "shell", "box"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: container is not running (status: stopped)");
    EXPECT_EQ(r.out, "");

    r = vesk({"container", "start", "box"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\u2713 Container started: box\n")) << r.out;
    r = vesk({"container", "shell", "box"});
    EXPECT_EQ(r.out, "\u2139 Connecting to container box...\nPress Ctrl+] to disconnect\n");
    // Past the handshake, the session needs a terminal, which tests do not give it.
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to set terminal to raw mode: inappropriate ioctl for device");
    EXPECT_EQ(calls(kGet).size(), 2u);
}

TEST_F(ContainerCommands, DevPorts) {
    auto c = makeContainer("box");
    // "8080abc" is accepted as port 8080: the leading digits are read and the rest is dropped.
    auto r = vesk({"container", "expose-port", "box", "8080abc"});
    ASSERT_EQ(r.status, 0) << r.err;
    pb::RegisterDevPortRequest want;
    want.set_container_id(c.id());
    want.set_port(8080);
    // Comparing whole encodings proves that no subdomain field is present, not merely that it is
    // empty.
    EXPECT_EQ(sentOnce<pb::RegisterDevPortRequest>(kRegister).SerializeAsString(),
              want.SerializeAsString());  // no subdomain: not on the wire
    // Without a subdomain, the URL is the base URL, then `/dev/`, then the first eight characters
    // of the ID, a dash and the port. For an ID starting "abcdef12" that gives
    // `/dev/abcdef12-8080/`.
    EXPECT_EQ(r.out, fmt::format("\u2713 Port 8080 exposed\nURL: {}/dev/{}-8080/\n", emu->baseURL(),
                                 c.id().substr(0, 8)));

    emu->clearJournal();
    r = vesk({"container", "expose-port", "box", "3000", "--subdomain", "api"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sentOnce<pb::RegisterDevPortRequest>(kRegister).subdomain(), "api");
    // With a subdomain, the path uses only that name, without the ID or the port.
    EXPECT_NE(r.out.find("URL: " + emu->baseURL() + "/dev/api/"), std::string::npos);

    // Resolution comes before the port is read.
    r = vesk({"container", "expose-port", "nope", "x80"});
    EXPECT_EQ(lastErrorLine(r), "Error: container not found: nope");
    // Once the container resolves, the same port text is rejected; unlike "8080abc", "x80" has no
    // leading digits.
    r = vesk({"container", "unexpose-port", "box", "x80"});
    EXPECT_EQ(lastErrorLine(r), "Error: invalid port number: x80");

    r = vesk({"container", "unexpose-port", "box", "3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Port 3000 unexposed\n");
    auto un = sentOnce<pb::UnregisterDevPortRequest>(kUnregister);
    EXPECT_EQ(un.container_id(), c.id());
    EXPECT_EQ(un.port(), 3000);
    // Port 0 passes the command's own parsing and is refused by the service as invalid_argument.
    // The command wraps that refusal with "failed to expose port".
    r = vesk({"container", "expose-port", "box", "0"});
    EXPECT_EQ(lastErrorLine(r),
              "Error: failed to expose port: invalid_argument: invalid port 0: must "
              "be between 1 and 65535");
}

TEST_F(ContainerCommands, ProxyHosts) {
    makeContainer("box");
    struct Case {
        const char* host;
        const char* error;
    } cases[] = {
        // The tunnel opens, and the end of input closes it.
        {"box.container.corlane", nullptr},
        {"BOX.container.corlane", nullptr},
        {"nope.container.corlane", "container not found: nope"},
        {"box.workspace.corlane",
         "invalid host: box.workspace.corlane (expected <name>.container.corlane)"},
    };
    for (const auto& c : cases) {
        auto r = vesk({"container", "proxy", c.host});
        if (!c.error) {
            EXPECT_EQ(r.status, 0) << c.host << ": " << r.err;
            continue;
        }
        // Any rejected host, whether unknown or of the wrong form, ends with status 1 and its
        // message on the last error line.
        EXPECT_EQ(r.status, 1) << c.host;
        EXPECT_EQ(lastErrorLine(r), std::string("Error: ") + c.error) << c.host;
    }
}

}  // namespace
}  // namespace vesk::test
