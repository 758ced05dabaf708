// The project commands against the emulator: listing with the active marker, lookup by name or
// ID, selection, and `project current` when the login or the platform is missing.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "internal/util/timefmt.h"
#include "platform_fixture.h"

namespace vesk::test {
namespace {

constexpr const char* kListProjects = "/project.v1.ProjectService/ListProjects";
constexpr const char* kGetProject = "/project.v1.ProjectService/GetProject";

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

class ProjectCommands : public PlatformFixture {
  protected:
    void SetUp() override {
        PlatformFixture::SetUp();
        if (HasFatalFailure()) return;
        alpha = createProject("alpha", "first project");
        beta = createProject("Beta");
        all = listProjects();
        ASSERT_EQ(all.size(), 3u);
        ASSERT_EQ(all[1].id(), alpha.id()) << "listed oldest first";
        emu->clearJournal();
    }

    // The list table's rows, in the platform's order, with the ID column as given.
    std::vector<std::vector<std::string>> rows(const std::string& marked) const {
        std::vector<std::vector<std::string>> out;
        for (const auto& p : all)
            out.push_back({p.id() + (p.id() == marked ? "*" : ""), p.name(), p.namespace_(), "0",
                           "0", "0", formatDate(p.created_at().seconds())});
        return out;
    }

    project::v1::Project alpha, beta;
    std::vector<project::v1::Project> all;
};

const std::vector<std::string> kHeaders = {"ID",  "NAME",     "NAMESPACE", "SANDBOXES",
                                           "VMS", "NETWORKS", "CREATED"};

TEST_F(ProjectCommands, ListMarksTheActiveProject) {
    setActiveProject(alpha.id());
    auto r = vesk({"project", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // Columns as wide as their widest cell, two spaces apart; only the active ID is marked.
    std::size_t nsWidth = 0;
    for (const auto& p : all)
        nsWidth = std::max(nsWidth, p.namespace_().size());
    auto line = [&](const std::vector<std::string>& c) {
        return fmt::format("{:<37}  {:<7}  {:<{}}  {:<9}  {:<3}  {:<8}  {}\n", c[0], c[1], c[2],
                           nsWidth, c[3], c[4], c[5], c[6]);
    };
    std::string want = line(kHeaders);
    for (const auto& row : rows(alpha.id()))
        want += line(row);
    EXPECT_EQ(r.out, want);

    // Nothing but the plain listing goes out: no limit, no offset.
    auto sent = calls(kListProjects);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].message, "");

    // The marker needs the stored ID exactly; one differing in letter case marks nothing.
    setActiveProject(upper(alpha.id()));
    r = vesk({"project", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('*'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + alpha.id() + "  alpha"), std::string::npos) << r.out;
}

TEST_F(ProjectCommands, ListFormats) {
    setActiveProject(beta.id());
    auto table = vesk({"project", "list"});
    ASSERT_EQ(table.status, 0) << table.err;

    auto json = vesk({"project", "list", "-o", "json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(json.out.starts_with("{\n  \"Headers\": [\n    \"ID\",")) << json.out;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc.at("Headers").get<std::vector<std::string>>(), kHeaders);
    EXPECT_EQ(doc.at("Rows").get<std::vector<std::vector<std::string>>>(), rows(beta.id()));

    auto yaml = vesk({"project", "list", "-o", "yaml"});
    ASSERT_EQ(yaml.status, 0) << yaml.err;
    auto y = YAML::Load(yaml.out);
    EXPECT_EQ(y["headers"].as<std::vector<std::string>>(), kHeaders);
    EXPECT_EQ(y["rows"].as<std::vector<std::vector<std::string>>>(), rows(beta.id()));

    // Any other format is the table.
    auto xml = vesk({"project", "list", "-o", "xml"});
    EXPECT_EQ(xml.status, 0);
    EXPECT_EQ(xml.out, table.out);
}

TEST_F(ProjectCommands, ShortcutsPrintTheSameAsList) {
    setActiveProject(alpha.id());
    auto list = vesk({"project", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"ls"}, {"project", "ls"}, {"proj", "list"}, {"p", "ls"}, {"ls", "extra"}}) {
        auto r = vesk(args);
        EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
        EXPECT_EQ(r.out, list.out) << args[0];
    }
}

TEST_F(ProjectCommands, EmptyOrFailedListing) {
    emu->addFault({{"procedure", kListProjects},
                   {"status", 200},
                   {"contentType", "application/proto"},
                   {"body", ""}});
    auto r = vesk({"project", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2139 No projects found\n");

    emu->addFault({{"procedure", kListProjects}, {"code", "unavailable"}, {"message", "down"}});
    r = vesk({"ls"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lastErrorLine(r), "Error: failed to list projects: unavailable: down");
}

TEST_F(ProjectCommands, GetByNameOrID) {
    const std::string want = fmt::format(
        "alpha\n"
        "ID: {}\n"
        "Description: first project\n"
        "Namespace: {}\n"
        "Namespace Ready: true\n"
        "\n"
        "Resources\n"
        "Sandboxes: 0\n"
        "VMs: 0\n"
        "Networks: 0\n"
        "\n"
        "Created: {}\n"
        "Updated: {}\n",
        alpha.id(), alpha.namespace_(), formatDateTime(alpha.created_at().seconds()),
        formatDateTime(alpha.updated_at().seconds()));
    struct Case {
        std::vector<std::string> args;
        std::size_t listings;
    };
    for (const auto& c : std::vector<Case>{
             {{"project", "get", "ALPHA"}, 1},
             {{"project", "get", alpha.id().substr(0, 8)}, 1},
             // A full ID needs no listing.
             {{"project", "get", alpha.id()}, 0},
             // Detail views are text whatever the output format.
             {{"project", "get", "alpha", "-o", "json"}, 1},
         }) {
        emu->clearJournal();
        auto r = vesk(c.args);
        EXPECT_EQ(r.status, 0) << c.args[2] << ": " << r.err;
        EXPECT_EQ(r.out, want) << c.args[2];
        auto listed = calls(kListProjects);
        EXPECT_EQ(listed.size(), c.listings) << c.args[2];
        for (const auto& l : listed)
            EXPECT_EQ(l.message, "") << "resolution never pages";
        // What is fetched is the resolved ID (field 1, 36 bytes).
        auto fetched = calls(kGetProject);
        ASSERT_EQ(fetched.size(), 1u) << c.args[2];
        EXPECT_EQ(fetched[0].message, "\x0a\x24" + alpha.id()) << c.args[2];
    }

    // An empty description still shows its line.
    auto r = vesk({"project", "get", "beta"});
    EXPECT_NE(r.out.find("\nDescription: \n"), std::string::npos) << r.out;
}

TEST_F(ProjectCommands, LookupFailures) {
    // Prefixes are compared as typed: the same ID piece in capitals is no prefix.
    const std::string shouted = upper(alpha.id().substr(0, 35));
    ASSERT_NE(shouted, alpha.id().substr(0, 35)) << "the ID piece needs a letter";
    const std::string unknownID = "00000000-0000-4000-8000-000000000000";
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{
             {{"project", "get", "nope"}, "project not found: nope"},
             {{"project", "get", shouted}, "project not found: " + shouted},
             {{"project", "get", unknownID}, "failed to get project: not_found: project not found"},
         }) {
        auto r = vesk(c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lastErrorLine(r), "Error: " + c.error);
    }
}

TEST_F(ProjectCommands, Select) {
    auto r = vesk({"project", "select", "BETA"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Active project: Beta (" + beta.id() + ")\n");
    EXPECT_EQ(loadConfig().ActiveProject, beta.id());

    r = vesk({"project", "select", alpha.id().substr(0, 6)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2713 Active project: alpha (" + alpha.id() + ")\n");
    EXPECT_EQ(loadConfig().ActiveProject, alpha.id());

    // Failures keep the stored project.
    r = vesk({"project", "select", "nope"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: project not found: nope");
    EXPECT_EQ(loadConfig().ActiveProject, alpha.id());

    // An ID-shaped argument is not looked up in the listing; GetProject decides.
    emu->clearJournal();
    r = vesk({"project", "select", "00000000-0000-4000-8000-000000000000"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastErrorLine(r), "Error: failed to find project: not_found: project not found");
    EXPECT_EQ(calls(kListProjects).size(), 0u);
    EXPECT_EQ(calls(kGetProject).size(), 1u);
    EXPECT_EQ(loadConfig().ActiveProject, alpha.id());
}

TEST_F(ProjectCommands, Current) {
    auto r = vesk({"project", "current"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\u2139 No active project. Run 'vesk project select <id>' to set one.\n");

    setActiveProject(alpha.id());
    r = vesk({"project", "current"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "Name: alpha\nID: " + alpha.id() + "\nNamespace: " + alpha.namespace_() + "\n");

    // Everything below degrades to the stored ID and still succeeds.
    const std::string stored = "Active Project: " + alpha.id() + "\n";
    const std::string warning = "\u26a0 Could not fetch project details\n";

    emu->addFault({{"procedure", kGetProject}, {"code", "internal"}, {"message", "boom"}});
    r = vesk({"project", "current"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, stored + warning);

    signOut();
    emu->clearJournal();
    r = vesk({"project", "current"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, stored);
    EXPECT_EQ(emu->journal().size(), 0u) << "nothing is asked without a login";

    signIn();
    emu->stop();
    r = vesk({"project", "current"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, stored + warning);
    EXPECT_EQ(r.err, "");
}

TEST_F(ProjectCommands, RequireALogin) {
    signOut();
    for (const auto& args : std::vector<std::vector<std::string>>{{"project", "list"},
                                                                  {"ls"},
                                                                  {"project", "get", "alpha"},
                                                                  {"project", "select", "alpha"}}) {
        auto r = vesk(args);
        EXPECT_EQ(r.status, 1) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(lastErrorLine(r), "Error: not authenticated. Run 'vesk auth login' first");
    }
    EXPECT_EQ(emu->journal().size(), 0u);
}

}  // namespace
}  // namespace vesk::test
