// Tab completion of the arguments that name existing resources. Candidates come from the
// platform through the listing calls that name resolution makes, all within one short
// deadline; not being signed in, a platform that is down or slow, or any error offers nothing
// and prints nothing, so that completion never gets in the way.
#pragma once

#include <cstddef>
#include <string>

#include "internal/cli/command.h"
#include "internal/cli/complete.h"
#include "internal/cmd/app.h"
#include "internal/cmd/resolver.h"

namespace vesk::cmd {

// What an argument names.
enum class Named {
    Project,
    Workspace,
    Container,
    VM,
    Postgres,
    Redis,
    VectorDB,
    Network,
    APIKey,
    Bucket,
};

// How the argument is written.
enum class Written {
    Name,  // the name; an ID when only IDs begin with what is typed
    ID,    // the ID, with the name beside it
    Path,  // "bucket/key": the bucket and "/", then the keys and folders under the typed prefix
};

struct NamedArg {
    Named kind;
    Written form = Written::Name;
};

// What a listing is narrowed to; empty parts narrow nothing.
struct Scope {
    std::string project;
    std::string networkNamespace;
};

// Where candidates come from: the platform, or a test's table.
class NameSource {
  public:
    virtual ~NameSource() = default;
    // The records of `kind` within `scope`. Objects and networks carry no ID.
    virtual Listing list(Named kind, const Scope& scope) = 0;
    // The ID of the project a --project value names (its name or ID).
    virtual Result<std::string> projectID(const std::string& nameOrID) = 0;
    // The objects of `bucket` right under `prefix` ("/" separates levels): keys with their size
    // as description, and folders, whose names end in "/".
    virtual Listing objects(const std::string& bucket, const std::string& prefix) = 0;
};

// Candidates for `toComplete`, an argument naming `what`, typed after `words` (every word before
// it). Resources that live in projects come from the project a `--project` among `words` names,
// else from `activeProject`; buckets only from the named one, else from all; the value of a
// `--project` typed last is completed with project names. A failure of the source offers
// nothing. File names are never offered.
cli::Completions completeNamed(NameSource& source, NamedArg what, const cli::Args& words,
                               const std::string& toComplete, const std::string& activeProject);

// The completer of the argument at `position` that names `what`, asking the platform with the
// run's configuration. Other positions are left to the shell (file names), as without it.
cli::ArgsCompleter nameCompleter(App& app, NamedArg what, std::size_t position = 0);

// Gives each command below `group` whose first argument is declared `<name-or-id>` the names of
// `kind`, and one declared `<...-id>` its IDs.
void completeNames(App& app, cli::Command& group, Named kind);

}  // namespace vesk::cmd
