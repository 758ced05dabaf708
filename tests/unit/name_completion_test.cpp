// Completion of resource names. Apart from the platform: what is offered for what is typed,
// which listing is asked for (project scope, namespace, bucket and prefix), and what the shell
// is told (no file names; no space after a bucket's or a folder's "/"). Then through
// `__complete` against the platform in-process: which command offers which kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "internal/cmd/name_completion.h"
#include "tests/unit/command_harness.h"

namespace vesk::cmd {
namespace {

const std::string kWeb = "11111111-1111-4111-8111-111111111111";
const std::string kOther = "22222222-2222-4222-8222-222222222222";

// Gives the kind the word used in each recorded call, so a case's expected calls read like "list
// workspaces in <id>". Any kind not listed here is recorded as "other".
const char* kindName(Named kind) {
    switch (kind) {
        case Named::Project:
            return "projects";
        case Named::Workspace:
            return "workspaces";
        case Named::Network:
            return "networks";
        case Named::APIKey:
            return "api-keys";
        case Named::Bucket:
            return "buckets";
        default:
            return "other";
    }
}

// The platform as a table; every question it is asked is written down.
class TableSource : public NameSource {
  public:
    // Records the call before answering, so a case can check the scope it was given: " in
    // <project>" and " namespace <ns>" are added only when those fields are non-empty. When down,
    // the call is still recorded and then fails, which is why the "platform down" cases still
    // expect their listing call.
    Listing list(Named kind, const Scope& scope) override {
        std::string call = std::string("list ") + kindName(kind);
        if (!scope.project.empty()) call += " in " + scope.project;
        if (!scope.networkNamespace.empty()) call += " namespace " + scope.networkNamespace;
        calls.push_back(call);
        if (down) return fail("unavailable: down");
        // Workspaces depend on the project. Each known project gets its own list, and an empty or
        // unknown project gets both lists joined. That is how the "no active project" case finds
        // "elsewhere".
        if (kind == Named::Workspace) {
            if (scope.project == kWeb) return webWorkspaces();
            if (scope.project == kOther) return otherWorkspaces();
            auto all = webWorkspaces();
            for (auto& w : otherWorkspaces())
                all.push_back(w);
            return all;
        }
        // The first project's description has a second line so the table can check that only its
        // first line is offered ("web\tthe shop"). The second has an empty description and is
        // offered with no tab at all.
        if (kind == Named::Project)
            return std::vector<ListedResource>{{"web", kWeb, "the shop\nsecond line"},
                                               {"other", kOther, ""}};
        // One key has a description and one does not. Completed by ID, they show as "ak-0001\tci
        // (vk_ab12)" and "ak-0002\tlaptop": the name, plus the description in parentheses only
        // when there is one.
        if (kind == Named::APIKey)
            return std::vector<ListedResource>{{"ci", "ak-0001", "vk_ab12"},
                                               {"laptop", "ak-0002", ""}};
        // A network has no ID, and its scope is a namespace. The network case expects "list
        // networks namespace team" with no project, although --project is also typed.
        if (kind == Named::Network)
            return std::vector<ListedResource>{{"backend", "", "bridge network in team"}};
        if (kind == Named::Bucket)
            return std::vector<ListedResource>{{"photos", "", "private"}, {"site", "", "public"}};
        return std::vector<ListedResource>{};
    }

    // Accepts either a project's name or its ID and returns the ID. Cases that type --project
    // expect this call first, and no listing at all when it fails or finds nothing.
    Result<std::string> projectID(const std::string& nameOrID) override {
        calls.push_back("find project " + nameOrID);
        if (down) return fail("failed to list projects: unavailable: down");
        if (nameOrID == "web" || nameOrID == kWeb) return kWeb;
        if (nameOrID == "other" || nameOrID == kOther) return kOther;
        return fail("project not found: " + nameOrID);
    }

    // Puts the prefix in quotes in the record, so a case can see how the typed word was split. For
    // example, "photos/do" must reach here as bucket "photos" and prefix "do". Only "photos"
    // exists; any other bucket fails, so "nope/" offers nothing.
    Listing objects(const std::string& bucket, const std::string& prefix) override {
        calls.push_back("objects of " + bucket + " under '" + prefix + "'");
        if (down) return fail("unavailable: down");
        // What a listing with the "/" delimiter answers.
        if (bucket != "photos") return fail("not_found: no bucket " + bucket);
        // The prefix "do" gets the whole top level, "a.txt" included. The case for "photos/do"
        // still expects only "photos/docs/", so completeNamed itself must drop entries that do not
        // begin with the typed text.
        if (prefix.empty() || prefix == "do")
            return std::vector<ListedResource>{{"docs/", "", ""}, {"a.txt", "", "12 B"}};
        // Any prefix under "docs/" returns both keys, and the case typing "photos/docs/r" expects
        // only readme.md: again the narrowing happens in the completer.
        if (prefix.starts_with("docs/"))
            return std::vector<ListedResource>{{"docs/guide.md", "", "2.0 KB"},
                                               {"docs/readme.md", "", "40 B"}};
        return std::vector<ListedResource>{};
    }

    // When set, every method fails after its call has been recorded.
    bool down = false;
    // Every question asked, in order; each case compares this list whole, so an extra lookup or
    // listing fails the case.
    std::vector<std::string> calls;

  private:
    // Holds the awkward names: "dev" twice with different statuses, a tab, an escape byte and an
    // empty name. Offered by name, only "dev\trunning" and "demo\tstopped" come out, so a repeated
    // name keeps its first status and the odd names are not offered. Offered by ID, all six
    // appear: the tab is shown as a space, the escape as "\x1b", and the empty name leaves the
    // status alone.
    static std::vector<ListedResource> webWorkspaces() {
        return {
            {"dev", "aa110000-0000-4000-8000-000000000001", "running"},
            {"demo", "bb220000-0000-4000-8000-000000000002", "stopped"},
            {"dev", "cc330000-0000-4000-8000-000000000003", "creating"},  // the name again
            {"tab\there", "dd440000-0000-4000-8000-000000000004", ""},
            {"\x1b[31mred", "dd550000-0000-4000-8000-000000000005", ""},
            {"", "dd660000-0000-4000-8000-000000000006", "running"},
        };
    }
    // The status carries control characters. The cases expect them shown as text, for example
    // "\\x1b]0;x\\x07", with the bell byte written as \x07.
    static std::vector<ListedResource> otherWorkspaces() {
        return {{"elsewhere", "ee770000-0000-4000-8000-000000000007", "running\x1b]0;x\a"}};
    }
};

// Shell directives. kNoFiles stops the shell from offering file names; kNoSpace also keeps it from
// adding a space, for candidates ending in "/". In the command output later they show as ":4" and
// ":6".
constexpr int kNoFiles = cli::kCompNoFileComp;
constexpr int kNoSpace = cli::kCompNoFileComp | cli::kCompNoSpace;

TEST(CompleteNamed, Table) {
    // The three last fields have defaults: the directive kNoFiles, the active project kWeb, and
    // the platform up. Most cases set only the first six.
    struct Case {
        std::string name;
        NamedArg what;
        // The command words typed so far, without the word being completed; flags among them may
        // set the project or namespace.
        cli::Args words;  // before the word being completed
        std::string typed;
        std::vector<std::string> want;
        std::vector<std::string> calls;
        int directive = kNoFiles;
        std::string activeProject = kWeb;
        bool down = false;
    };
    // A workspace written by name, which is the default way of writing it, and a bucket written as
    // a path "bucket/key...".
    const NamedArg workspace{Named::Workspace};
    const NamedArg path{Named::Bucket, Written::Path};
    // Rules the cases pin down. IDs are offered only when no name begins with the typed text. The
    // last --project wins, even one placed before the command, and none counts after "--". A
    // trailing --project completes its own value from the projects. Buckets are listed from every
    // project unless --project is given, even though an active project is set. The directive falls
    // back to kNoFiles when nothing is offered or the platform is down.
    const std::vector<Case> cases = {
        {"names of the active project, once each, with their status",
         workspace,
         {"workspace", "get"},
         "",
         {"dev\trunning", "demo\tstopped"},
         {"list workspaces in " + kWeb}},
        {"only names that begin with the typed text",
         workspace,
         {"workspace", "get"},
         "dem",
         {"demo\tstopped"},
         {"list workspaces in " + kWeb}},
        {"IDs when no name begins with it",
         workspace,
         {"workspace", "get"},
         "aa1",
         {"aa110000-0000-4000-8000-000000000001\tdev (running)"},
         {"list workspaces in " + kWeb}},
        {"nothing begins with it",
         workspace,
         {"ws", "get"},
         "zz",
         {},
         {"list workspaces in " + kWeb}},
        {"no active project: every project's, control characters in a description escaped",
         workspace,
         {"workspace", "ssh"},
         "e",
         {"elsewhere\trunning\\x1b]0;x\\x07"},
         {"list workspaces"},
         kNoFiles,
         ""},
        {"--project names the project",
         workspace,
         {"workspace", "get", "--project", "other"},
         "",
         {"elsewhere\trunning\\x1b]0;x\\x07"},
         {"find project other", "list workspaces in " + kOther}},
        {"--project=, before the command too; the last one counts",
         workspace,
         {"--project", "web", "workspace", "get", "--project=" + kOther},
         "",
         {"elsewhere\trunning\\x1b]0;x\\x07"},
         {"find project " + kOther, "list workspaces in " + kOther}},
        {"a --project that names nothing: no listing",
         workspace,
         {"workspace", "get", "--project", "nope"},
         "",
         {},
         {"find project nope"}},
        {"after \"--\" a --project is an argument",
         workspace,
         {"workspace", "exec", "--", "--project", "other"},
         "",
         {"dev\trunning", "demo\tstopped"},
         {"list workspaces in " + kWeb}},
        {"the value of a trailing --project is a project; one line of its description",
         workspace,
         {"workspace", "get", "--project"},
         "",
         {"web\tthe shop", "other"},
         {"list projects"}},
        {"projects are never narrowed",
         {Named::Project},
         {"project", "select"},
         "o",
         {"other"},
         {"list projects"}},
        {"IDs with their names",
         {Named::Workspace, Written::ID},
         {"workspace", "list-ports"},
         "",
         {"aa110000-0000-4000-8000-000000000001\tdev (running)",
          "bb220000-0000-4000-8000-000000000002\tdemo (stopped)",
          "cc330000-0000-4000-8000-000000000003\tdev (creating)",
          "dd440000-0000-4000-8000-000000000004\ttab here",
          "dd550000-0000-4000-8000-000000000005\t\\x1b[31mred",
          "dd660000-0000-4000-8000-000000000006\trunning"},
         {"list workspaces in " + kWeb}},
        {"API keys by ID",
         {Named::APIKey, Written::ID},
         {"auth", "api-key", "delete"},
         "ak",
         {"ak-0001\tci (vk_ab12)", "ak-0002\tlaptop"},
         {"list api-keys"}},
        {"networks in the typed namespace; not in a project",
         {Named::Network},
         {"network", "get", "--namespace", "team", "--project", "web"},
         "b",
         {"backend\tbridge network in team"},
         {"list networks namespace team"}},
        {"bucket names, from every project",
         {Named::Bucket},
         {"storage", "bucket", "get"},
         "",
         {"photos\tprivate", "site\tpublic"},
         {"list buckets"}},
        {"bucket names of the project named",
         {Named::Bucket},
         {"storage", "bucket", "delete", "--project", "other"},
         "",
         {"photos\tprivate", "site\tpublic"},
         {"find project other", "list buckets in " + kOther}},
        {"a path starts with its bucket and \"/\", and no space",
         path,
         {"storage", "download"},
         "ph",
         {"photos/\tprivate"},
         {"list buckets"},
         kNoSpace},
        {"no bucket begins with it: a space as usual",
         path,
         {"storage", "rm"},
         "zz",
         {},
         {"list buckets"}},
        {"a bucket's folders and keys; a folder goes on without a space",
         path,
         {"storage", "ls"},
         "photos/",
         {"photos/docs/", "photos/a.txt\t12 B"},
         {"objects of photos under ''"},
         kNoSpace},
        {"under a typed prefix, only what begins with it",
         path,
         {"storage", "presign"},
         "photos/do",
         {"photos/docs/"},
         {"objects of photos under 'do'"},
         kNoSpace},
        {"keys alone end with a space",
         path,
         {"storage", "download"},
         "photos/docs/r",
         {"photos/docs/readme.md\t40 B"},
         {"objects of photos under 'docs/r'"}},
        {"an unknown bucket offers nothing",
         path,
         {"storage", "rm"},
         "nope/",
         {},
         {"objects of nope under ''"}},
        {"platform down: nothing",
         workspace,
         {"vm", "get"},
         "",
         {},
         {"list workspaces in " + kWeb},
         kNoFiles,
         kWeb,
         true},
        {"platform down while finding --project: nothing, and no listing",
         workspace,
         {"vm", "get", "--project", "web"},
         "",
         {},
         {"find project web"},
         kNoFiles,
         kWeb,
         true},
        {"platform down under a path",
         path,
         {"storage", "ls"},
         "photos/",
         {},
         {"objects of photos under ''"},
         kNoFiles,
         kWeb,
         true},
    };
    // A fresh source per case, so the recorded calls belong to that case alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TableSource source;
        source.down = c.down;
        // The arguments are the source, the kind and written form, the words before the cursor,
        // the word being typed, and the active project ("" meaning none).
        auto got = completeNamed(source, c.what, c.words, c.typed, c.activeProject);
        EXPECT_EQ(got.candidates, c.want);
        EXPECT_EQ(got.directive, c.directive);
        EXPECT_EQ(source.calls, c.calls);
    }
}

// The first 36-character ID in a command's output.
std::string firstID(const std::string& out) {
    // Built once and reused. It matches lowercase hex in 8-4-4-4-12 groups; when nothing matches,
    // the function returns an empty string.
    static const std::regex kID("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    std::smatch m;
    return std::regex_search(out, m, kID) ? m.str() : "";
}

// Creates one resource of several kinds through the real commands, then asks `__completeNoDesc`
// what each argument offers. Kinds that were never created (postgres, redis, vm) must offer
// nothing.
TEST(NameCompletionCommands, EachArgumentOffersItsKind) {
    CommandHarness h;
    // Runs one setup command, expects status 0 with its stderr shown on failure, and returns its
    // stdout.
    auto made = [&h](const std::vector<std::string>& args) {
        auto r = h.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    // The workspace's ID is taken from the create output, because list-ports and expose-port
    // complete IDs rather than names.
    const std::string ws = firstID(made({"workspace", "create", "dev", "--language", "go"}));
    made({"container", "create", "box"});
    made({"vectordb", "create", "emb"});
    made({"network", "create", "lan"});
    made({"storage", "bucket", "create", "photos"});
    made({"auth", "api-key", "create", "ci"});
    // The key's ID comes from the list output, because api-key delete completes IDs.
    const std::string key = firstID(made({"auth", "api-key", "list"}));
    // The process ID in the name keeps concurrent runs apart. The content is twelve bytes, which
    // is why the key is described as "12 B" at the end.
    const auto file = std::filesystem::temp_directory_path() /
                      ("vesk-name-completion-" + std::to_string(::getpid()));
    std::ofstream(file) << "twelve bytes";
    // Uploading under "docs/" gives the bucket a folder, so "photos/" completes to "photos/docs/"
    // and that folder completes to the key.
    made({"storage", "upload", file.string(), "photos/docs/a.txt"});
    std::filesystem::remove(file);
    // "side" has no workspaces, so "--project side" offers nothing, while listing projects shows
    // it next to "default" and "main".
    h.addProject("side");

    struct Case {
        std::vector<std::string> words;  // after "__completeNoDesc"; the last is being typed
        std::string out;
    };
    // Each expected output is the candidates, one per line, followed by ":" and the directive
    // number. ":6" follows a bucket or a folder ending in "/"; a key alone gets ":4". The upload
    // destination "photos/d" shows that upload's second argument is a path.
    const std::vector<Case> cases = {
        {{"workspace", "get", ""}, "dev\n:4\n"},
        {{"ws", "ssh", "d"}, "dev\n:4\n"},
        {{"workspace", "exec", ""}, "dev\n:4\n"},
        {{"workspace", "status", "x"}, ":4\n"},
        {{"workspace", "list-ports", ""}, ws + "\n:4\n"},
        {{"workspace", "expose-port", ""}, ws + "\n:4\n"},
        {{"workspace", "get", "--project", "side", ""}, ":4\n"},
        {{"workspace", "get", "--project", ""}, "default\nmain\nside\n:4\n"},
        {{"container", "shell", ""}, "box\n:4\n"},
        {{"container", "exec", ""}, "box\n:4\n"},
        {{"c", "expose-port", ""}, "box\n:4\n"},
        {{"vectordb", "credentials", ""}, "emb\n:4\n"},
        {{"postgres", "sql", ""}, ":4\n"},
        {{"redis", "flush", ""}, ":4\n"},
        {{"vm", "console", ""}, ":4\n"},
        {{"vm", "list-ports", ""}, ":4\n"},
        {{"project", "select", "s"}, "side\n:4\n"},
        {{"network", "update", ""}, "lan\n:4\n"},
        {{"auth", "api-key", "delete", ""}, key + "\n:4\n"},
        {{"storage", "bucket", "get", ""}, "photos\n:4\n"},
        {{"storage", "download", "p"}, "photos/\n:6\n"},
        {{"storage", "ls", "photos/"}, "photos/docs/\n:6\n"},
        {{"s3", "rm", "photos/docs/"}, "photos/docs/a.txt\n:4\n"},
        {{"storage", "upload", "local.txt", "photos/d"}, "photos/docs/\n:6\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"__completeNoDesc"};
        args.insert(args.end(), c.words.begin(), c.words.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        auto got = h.run(args);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, c.out);
        // The directive's name is derived from the number after the last ':' in the expected
        // output, so each case states the number only once.
        EXPECT_EQ(got.err, "Completion ended with directive: " +
                               cli::directiveNames(std::stoi(c.out.substr(c.out.rfind(':') + 1))) +
                               "\n");
    }

    // Arguments that name nothing existing are left as they were: files.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"workspace", "create", ""},
             {"workspace", "exec", "dev", ""},
             {"storage", "upload", ""},
             {"storage", "download", "photos/docs/a.txt", ""},
         }) {
        // ":0" is the shell's default, so files are offered as usual. This covers a new
        // workspace's name, the command given to exec, upload's local file and download's local
        // destination.
        std::vector<std::string> args = {"__completeNoDesc"};
        args.insert(args.end(), words.begin(), words.end());
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(h.run(args).out, ":0\n");
    }

    // With descriptions: the status word, the bucket's visibility, a key's size.
    EXPECT_EQ(h.run({"__complete", "workspace", "get", ""}).out, "dev\trunning\n:4\n");
    EXPECT_EQ(h.run({"__complete", "storage", "ls", ""}).out, "photos/\tprivate\n:6\n");
    EXPECT_EQ(h.run({"__complete", "storage", "ls", "photos/docs/"}).out,
              "photos/docs/a.txt\t12 B\n:4\n");
}

// Signed out, nothing is asked of the platform and nothing is offered, not even files.
TEST(NameCompletionCommands, NotSignedIn) {
    // A harness that is not signed in.
    CommandHarness h(false);
    auto got = h.run({"__complete", "workspace", "get", ""});
    // The directive is still NoFileComp (":4") rather than the default, so the shell does not fall
    // back to files.
    EXPECT_EQ(got.out, ":4\n");
    EXPECT_EQ(got.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
    // An empty journal shows that no request was made to the platform.
    EXPECT_TRUE(h.hooks().journal().empty());
}

}  // namespace
}  // namespace vesk::cmd
