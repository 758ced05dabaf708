// Each command group run in-process against the emulator's platform: the words a command
// prints, the errors it ends with, and the order of its checks (login, resolution, question).
#include <gtest/gtest.h>

#include "tests/unit/command_harness.h"

namespace vesk::cmd {
namespace {

// The error every platform command is expected to end with when there is no login.
constexpr const char* kNotSignedIn = "Error: not authenticated. Run 'vesk auth login' first";

// The value of the "<key>: " line of a detail view.
std::string valueOf(const std::string& out, const std::string& key) {
    // Only the first "key: " counts, so a key that also ends another label, like "ID" inside
    // "VMID", would match there first.
    auto at = out.find(key + ": ");
    if (at == std::string::npos) return "";
    // Skips the key and the ": ". For "ID: abc\nStatus: x" this gives "abc".
    at += key.size() + 2;
    // With no newline after the value, find gives npos and substr takes the rest of the text.
    return out.substr(at, out.find('\n', at) - at);
}

// Every command that talks to the platform checks the login first; the few that check
// something else first do so before it.
TEST(CommandGroups, LoginIsCheckedBeforeAnythingElse) {
    // With false, the harness starts without a login, as the expected errors show.
    CommandHarness h(false);
    std::vector<CommandCase> cases;
    // Each case answers "y", so a command that asked its question before checking the login would
    // go on. The empty expected output shows no question was printed.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"workspace", "list"},
             {"workspace", "get", "dev"},
             {"workspace", "delete", "dev"},
             {"ws", "status", "x"},
             {"container", "start", "box"},
             {"vm", "stop", "box"},
             {"postgres", "list"},
             {"redis", "flush", "cache"},
             {"vectordb", "credentials", "emb"},
             {"network", "list"},
             {"project", "list"},
             {"ls"},
             {"storage", "bucket", "get", "b"},
             {"auth", "whoami"},
             {"auth", "api-key", "list"},
             {"proxy", "dev.corlane"},
         })
        cases.push_back({args, "y\n", "", kNotSignedIn});
    // vm create asks for its password before the login.
    cases.push_back(
        {{"vm", "create", "box"}, "", "", "Error: password is required (use --password)"});
    // With its password given, vm create reaches the login check next.
    cases.push_back({{"vm", "create", "box", "--password", "pw"}, "", "", kNotSignedIn});
    // project current shows what is stored, and needs no login for it.
    cases.push_back({{"project", "current"},
                     "",
                     "\u2139 No active project. Run 'vesk project select <id>' to set one.\n",
                     ""});
    h.expectAll(cases);
    // No case may leave an entry in the hooks' journal.
    EXPECT_TRUE(h.hooks().journal().empty());
}

TEST(CommandGroups, Workspace) {
    CommandHarness h;
    h.expectAll({
        {{"workspace", "list"}, "", "\u2139 No workspaces found\n", ""},
        {{"workspace", "get", "dev"}, "", "", "Error: workspace not found: dev"},
        {{"workspace", "start", "dev"}, "", "", "Error: workspace not found: dev"},
        // Resolution comes before the question.
        {{"workspace", "delete", "dev"}, "y\n", "", "Error: workspace not found: dev"},
    });
    // create prints a detail view, and its "ID" line is read back with valueOf.
    auto created = h.run({"workspace", "create", "dev", "--language", "go"});
    ASSERT_EQ(created.status, 0) << created.err;
    const std::string id = valueOf(created.out, "ID");
    // 36 characters, the length of a hyphenated UUID, so the prefix and full-ID cases below have a
    // real ID to use.
    ASSERT_EQ(id.size(), 36u) << created.out;
    // A workspace is resolved by name in any case ("DEV"), by the first 8 characters of its ID, or
    // by the full ID. An answer of "Y" confirms but the platform refuses a running workspace.
    // --force with -y skips the question and deletes it.
    h.expectAll({
        {{"workspace", "stop", "dev", "--timeout", "0"}, "", "\u2713 Workspace stopped: dev\n", ""},
        {{"workspace", "ssh", "dev"},
         "",
         "",
         "Error: workspace is not running (status: stopped). Start it with: vesk workspace start "
         "dev"},
        {{"workspace", "start", "DEV"}, "", "\u2713 Workspace started: dev\n", ""},
        {{"ws", "stop", id.substr(0, 8)}, "", "\u2713 Workspace stopped: dev\n", ""},
        {{"w", "start", id}, "", "\u2713 Workspace started: dev\n", ""},
        {{"workspace", "delete", "dev"},
         "n\n",
         "Are you sure you want to delete workspace dev? [y/N] \u2139 Cancelled\n",
         ""},
        {{"workspace", "delete", "dev"},
         "Y\n",
         "Are you sure you want to delete workspace dev? [y/N] ",
         "Error: failed to delete workspace: failed_precondition: workspace is running; stop it "
         "first or delete it with force"},
        {{"workspace", "delete", "dev", "--force", "-y"}, "", "\u2713 Workspace deleted\n", ""},
        {{"workspace", "list", "--all"}, "", "\u2139 No workspaces found\n", ""},
    });
}

TEST(CommandGroups, Container) {
    CommandHarness h;
    h.expectAll({
        {{"container", "list"}, "", "\u2139 No containers found\n", ""},
        {{"container", "stop", "box"}, "", "", "Error: container not found: box"},
    });
    // Only the status is checked here; the output of container create is checked in
    // ComputeCreateAndPorts.
    ASSERT_EQ(h.run({"container", "create", "box"}).status, 0);
    // "BOX" resolves in any case, and the answer "yes" cancels just as "n" would.
    h.expectAll({
        {{"container", "stop", "box"}, "", "\u2713 Container stopped: box\n", ""},
        {{"container", "shell", "box"},
         "",
         "",
         "Error: container is not running (status: stopped)"},
        {{"c", "start", "BOX"}, "", "\u2713 Container started: box\n", ""},
        {{"container", "delete", "box"},
         "yes\n",
         "Are you sure you want to delete container box? [y/N] \u2139 Cancelled\n",
         ""},
        // Containers are deleted whatever their state.
        {{"container", "delete", "box"},
         "y\n",
         "Are you sure you want to delete container box? [y/N] \u2713 Container deleted\n",
         ""},
        {{"container", "delete", "box", "-y"}, "", "", "Error: container not found: box"},
    });
}

// What workspaces, containers and VMs do alike: create's language check and first lines, the
// port commands (a workspace or VM is named by its ID as typed, a container is resolved before
// its port is read), and the hidden proxy command's host check.
TEST(CommandGroups, ComputeCreateAndPorts) {
    CommandHarness h;
    // The platform's public base URL, from which the expected port URLs are built.
    const std::string base = h.platform().settings().publicBaseURL;
    // Languages are checked per kind, so java passes for a workspace but not for a container.
    // Workspace and VM ports are parsed before any lookup, which is why "nope x80" reports the
    // port. A container is looked up first.
    h.expectAll({
        {{"workspace", "create", "x", "-l", "Ruby"},
         "",
         "",
         "Error: invalid language: Ruby (valid: python, nodejs, go, rust, java, workspace, "
         "codeserver)"},
        {{"container", "create", "x", "--language", "java"},
         "",
         "",
         "Error: invalid language: java (valid: python, nodejs, go, rust, bash)"},
        {{"container", "expose-port", "nope", "x80"}, "", "", "Error: container not found: nope"},
        {{"workspace", "expose-port", "nope", "x80"}, "", "", "Error: invalid port number: x80"},
        {{"vm", "unexpose-port", "nope", "x80"}, "", "", "Error: invalid port number: x80"},
        {{"workspace", "proxy", "dev.container.corlane"},
         "",
         "",
         "Error: invalid host: dev.container.corlane (expected <name>.workspace.corlane)"},
        {{"container", "proxy", "box.container.corlane"},
         "",
         "",
         "Error: container not found: box"},
    });

    // The short language names are accepted: node becomes LANGUAGE_NODEJS for the workspace, and
    // sh is accepted for the container.
    auto ws = h.run({"workspace", "create", "dev", "-l", "node"});
    ASSERT_EQ(ws.status, 0) << ws.err;
    const std::string wsID = valueOf(ws.out, "ID");
    EXPECT_EQ(ws.out, "\u2713 Workspace created: dev\nID: " + wsID +
                          "\nStatus: WORKSPACE_STATUS_RUNNING\nLanguage: LANGUAGE_NODEJS\n");
    auto box = h.run({"container", "create", "box", "-l", "sh"});
    ASSERT_EQ(box.status, 0) << box.err;
    const std::string boxID = valueOf(box.out, "ID");
    EXPECT_EQ(box.out, "\u2713 Container created: box\nID: " + boxID + "\nStatus: running\n");

    // For example, with an ID starting "1234abcd" the hostname is
    // "3000-1234abcd.workspace.localhost".
    const std::string wsPort = base + "/ports/" + wsID + "/3000/";
    const std::string wsHost = "3000-" + wsID.substr(0, 8) + ".workspace.localhost";
    // " +3000abc" is accepted as 3000 while "x80" is rejected. In the list table the URL column is
    // the URL's width plus two spaces, so the header is "URL" plus size minus one spaces.
    h.expectAll({
        {{"workspace", "list-ports", wsID}, "", "\u2139 No ports exposed\n", ""},
        // Workspace ports take the ID as typed: a name is the platform's to turn away.
        {{"workspace", "expose-port", "dev", "3000"},
         "",
         "",
         "Error: failed to expose port: not_found: workspace not found: dev"},
        {{"workspace", "expose-port", wsID, " +3000abc", "--public"},
         "",
         "\u2713 Port 3000 exposed\nURL: " + wsPort + "\nHostname: " + wsHost + "\n",
         ""},
        {{"workspace", "list-ports", wsID},
         "",
         "PORT  URL" + std::string(wsPort.size() - 1, ' ') + "HOSTNAME\n3000  " + wsPort + "  " +
             wsHost + "\n",
         ""},
        {{"workspace", "unexpose-port", wsID, "3000"}, "", "\u2713 Port 3000 unexposed\n", ""},
        {{"workspace", "unexpose-port", wsID, "3000"},
         "",
         "",
         "Error: failed to unexpose port: not_found: port 3000 is not exposed"},
        // The container is resolved first, so a bad port is reported only for a known one.
        {{"container", "expose-port", "BOX", "x80"}, "", "", "Error: invalid port number: x80"},
        {{"c", "expose-port", "box", "8080", "--subdomain", "api"},
         "",
         "\u2713 Port 8080 exposed\nURL: " + base + "/dev/api/\n",
         ""},
        {{"container", "unexpose-port", "box", "8080"}, "", "\u2713 Port 8080 unexposed\n", ""},
        {{"container", "unexpose-port", "box", "8080"},
         "",
         "",
         "Error: failed to unexpose port: not_found: port 8080 is not exposed"},
    });
}

// The VM commands that reach a running VM check it is running after resolving it.
TEST(CommandGroups, VMNotRunning) {
    CommandHarness h;
    // A VM needs --password to be created; stopping it first sets up the not-running cases.
    ASSERT_EQ(h.run({"vm", "create", "box", "--password", "pw"}).status, 0);
    // A known VM is reported as not running. An unknown name fails at resolution, except
    // list-ports, where the error comes from the platform.
    h.expectAll({
        {{"vm", "stop", "box"}, "", "\u2713 VM stopped: box\n", ""},
        {{"vm", "console", "BOX"}, "", "", "Error: VM is not running (status: stopped)"},
        {{"vm", "ssh", "box"}, "", "", "Error: VM is not running (status: stopped)"},
        {{"vm", "console", "nope"}, "", "", "Error: VM not found: nope"},
        {{"vm", "list-ports", "nope"},
         "",
         "",
         "Error: failed to list ports: not_found: VM not found"},
    });
}

TEST(CommandGroups, VectorDB) {
    CommandHarness h;
    h.expectAll({
        {{"vectordb", "list"}, "", "\u2139 No vector databases found\n", ""},
        {{"vectordb", "get", "emb"}, "", "", "Error: vector database not found: emb"},
    });
    ASSERT_EQ(h.run({"vectordb", "create", "emb"}).status, 0);
    // qdrant is another name for the group, and "EMB" resolves in any case. --yes and -a are the
    // long and short forms used to skip the question and to list all.
    h.expectAll({
        {{"vectordb", "stop", "emb"}, "", "\u2713 Vector database stopped: emb\n", ""},
        {{"qdrant", "start", "EMB"}, "", "\u2713 Vector database started: emb\n", ""},
        // The question does not name the database; the warning comes first.
        {{"vectordb", "delete", "emb"},
         "n\n",
         "\u26a0 This will permanently delete all data!\n"
         "Are you sure you want to delete this vector database? [y/N] \u2139 Cancelled\n",
         ""},
        {{"vectordb", "delete", "emb", "--yes"}, "", "\u2713 Vector database deleted\n", ""},
        {{"vectordb", "ls", "-a"}, "", "\u2139 No vector databases found\n", ""},
    });
}

// PostgreSQL and Redis need their servers for a record to exist; without one the commands
// still resolve, ask and word their failures.
TEST(CommandGroups, PostgresAndRedis) {
    CommandHarness h;
    // With no server there are no records, so every name fails to resolve. The redis flush case
    // with a typed ID still reaches its warning and question, and "n" cancels it.
    h.expectAll({
        {{"postgres", "list"}, "", "\u2139 No PostgreSQL databases found\n", ""},
        {{"pg", "start", "db"}, "", "", "Error: PostgreSQL database not found: db"},
        {{"postgres", "backup", "db"}, "", "", "Error: PostgreSQL database not found: db"},
        {{"postgres", "delete", "00000000-0000-0000-0000-000000000000", "-y"},
         "",
         "",
         "Error: failed to delete database: not_found: PostgreSQL database not found: "
         "00000000-0000-0000-0000-000000000000"},
        {{"redis", "list", "--all"}, "", "\u2139 No Redis instances found\n", ""},
        {{"redis", "flush", "cache"}, "", "", "Error: redis database not found: cache"},
        {{"redis", "flush", "00000000-0000-0000-0000-000000000000"},
         "n\n",
         "\u26a0 This will delete ALL data in this Redis instance!\n"
         "Are you sure? [y/N] \u2139 Cancelled\n",
         ""},
    });
}

TEST(CommandGroups, VM) {
    CommandHarness h;
    // The OS type is checked before a VM is created, and the error lists the four accepted values.
    h.expectAll({
        {{"vm", "list"}, "", "\u2139 No VMs found\n", ""},
        {{"vm", "start", "box"}, "", "", "Error: VM not found: box"},
        {{"vm", "delete", "box", "-y"}, "", "", "Error: VM not found: box"},
        {{"vm", "create", "box", "--os", "beos", "--password", "pw"},
         "",
         "",
         "Error: invalid OS type: beos (valid: ubuntu-22.04, ubuntu-24.04, debian-12, fedora-40)"},
    });
}

TEST(CommandGroups, NetworkAndProject) {
    CommandHarness h;
    // network delete asks before any lookup, since no network exists. project select resolves
    // "MAIN" in any case and prints the project's ID.
    h.expectAll({
        {{"network", "list"}, "", "\u2139 No networks found\n", ""},
        {{"network", "delete", "lan"},
         "n\n",
         "Are you sure you want to delete network lan? [y/N] \u2139 Cancelled\n",
         ""},
        {{"project", "get", "nope"}, "", "", "Error: project not found: nope"},
        {{"project", "select", "MAIN"},
         "",
         "\u2713 Active project: main (" + h.projectID() + ")\n",
         ""},
    });
    // The selection is saved, and the active project holds the ID, not the name.
    EXPECT_EQ(h.saved().ActiveProject, h.projectID());
}

}  // namespace
}  // namespace vesk::cmd
