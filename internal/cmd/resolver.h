// Turning a <name-or-id> argument into a resource's ID: one algorithm, seven resource kinds.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cmd/app.h"
#include "internal/util/error.h"

namespace vesk::cmd {

// What a listing contributes to resolution, in the order the platform returned it.
struct NamedResource {
    std::string name;
    std::string id;
};

using ResourceLister = std::function<Result<std::vector<NamedResource>>()>;

// A record of a listing, with what a completion menu shows beside its name: its status word
// ("running"), or a project's description.
struct ListedResource {
    std::string name;
    std::string id;
    std::string description;
};
using Listing = Result<std::vector<ListedResource>>;

// The two messages a kind of resource differs in.
struct ResourceMessages {
    std::string_view listFailure;  // wraps the listing error: "failed to list projects"
    std::string_view notFound;     // followed by ": " and the argument: "project not found"
};

// 36 bytes, '-' at 8, 13, 18 and 23, a hexadecimal digit of either case everywhere else.
bool looksLikeID(std::string_view arg);

// An ID-shaped argument comes back unchanged and an empty one is not found, both without
// calling `list`; otherwise one listing, then the first name equal ignoring case, then the first
// ID that starts with the argument as typed.
Result<std::string> resolveNameOrID(const std::string& arg, const ResourceMessages& messages,
                                    const ResourceLister& list);

// The listing calls the resolvers make, in the order the platform returns the records.
// `project` narrows a listing to one project (empty: no filter); projects are never narrowed.
// A failure is the RPC error, unwrapped.
Listing listProjects(App& app);
Listing listWorkspaces(App& app, const std::string& project);
Listing listContainers(App& app, const std::string& project);
Listing listVMs(App& app, const std::string& project);
Listing listPostgres(App& app, const std::string& project);
Listing listRedis(App& app, const std::string& project);
Listing listVectorDBs(App& app, const std::string& project);

// The resolvers commands use. Projects are listed unfiltered; the other kinds are limited to
// the active project when one is stored.
Result<std::string> resolveProject(App& app, const std::string& nameOrID);
Result<std::string> resolveWorkspace(App& app, const std::string& nameOrID);
Result<std::string> resolveContainer(App& app, const std::string& nameOrID);
Result<std::string> resolveVM(App& app, const std::string& nameOrID);
Result<std::string> resolvePostgres(App& app, const std::string& nameOrID);
Result<std::string> resolveRedis(App& app, const std::string& nameOrID);
Result<std::string> resolveVectorDB(App& app, const std::string& nameOrID);

}  // namespace vesk::cmd
