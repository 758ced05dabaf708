/*
 * Serves the VM RPCs over a SQL store, keeping each VM as a row of vms and its exposed ports as
 * rows of vm_ports. Requests are checked by the helpers in the anonymous namespaces, and loadVM
 * filters by owner, so every RPC reaches only the caller's VMs. Status is stored as a state plus
 * state_since. effective() derives the status as of now from the provisioning delay without
 * writing. settle() writes that derived status back, and transition() runs settle, a per-RPC rule
 * and changeState inside one store transaction. fillVM builds every protobuf VM from a Row, and
 * open must run the migration before any of this works.
 */
#include "emulator/vm_service.h"

#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "emulator/jwt.h"
#include "emulator/project_service.h"
#include "emulator/rpc_util.h"

namespace vesk::emulator {

namespace pb = ::vm::v1;
namespace fs = std::filesystem;

namespace {

// A single migration step, applied by open under the name "vms"; vms references users and
// projects, so their tables must already exist. The UNIQUE (project_id, name) and UNIQUE
// ip_address constraints make duplicate inserts fail with a constraint error, and the ON DELETE
// CASCADE clauses tie a VM's rows to its owner, its project and, for vm_ports, the VM itself.
constexpr std::array<std::string_view, 1> kMigrations = {
    R"sql(
    CREATE TABLE vms (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
        project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        namespace TEXT NOT NULL,
        os_type INTEGER NOT NULL,
        username TEXT NOT NULL,
        password_hash TEXT NOT NULL,
        cpu_cores INTEGER NOT NULL,
        memory_gb INTEGER NOT NULL,
        disk_gb INTEGER NOT NULL,
        disk_type INTEGER NOT NULL,
        enable_internet INTEGER NOT NULL,
        block_private_networks INTEGER NOT NULL DEFAULT 0,
        visible_to_all INTEGER NOT NULL DEFAULT 0,
        allow_lan_access INTEGER NOT NULL DEFAULT 0,
        visible_to_cluster INTEGER NOT NULL DEFAULT 0,
        visible_to_owner INTEGER NOT NULL DEFAULT 0,
        ssh_public_key TEXT NOT NULL DEFAULT '',
        cloud_init_script TEXT NOT NULL DEFAULT '',
        ip_address TEXT NOT NULL UNIQUE,
        state INTEGER NOT NULL,
        state_since INTEGER NOT NULL,
        created_at INTEGER NOT NULL,
        started_at INTEGER,
        stopped_at INTEGER,
        updated_at INTEGER NOT NULL,
        UNIQUE (project_id, name)
    );
    CREATE INDEX vms_by_owner ON vms (owner_id, created_at, id);
    CREATE TABLE vm_ports (
        vm_id TEXT NOT NULL REFERENCES vms(id) ON DELETE CASCADE,
        port INTEGER NOT NULL,
        name TEXT NOT NULL,
        hostname TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        PRIMARY KEY (vm_id, port)
    );
    )sql",
};

// The column order here is the index order Row::from reads (0 = id … 24 = updated_at), so both
// must change together. password_hash and cloud_init_script are left out and are never read back.
constexpr std::string_view kColumns =
    "id, owner_id, project_id, name, namespace, os_type, username, cpu_cores, memory_gb, "
    "disk_gb, disk_type, enable_internet, block_private_networks, visible_to_all, "
    "allow_lan_access, visible_to_cluster, visible_to_owner, ssh_public_key, ip_address, state, "
    "state_since, created_at, started_at, stopped_at, updated_at";

// Inclusive upper bounds: checkSizes accepts 1..kMaxCPU and so on, the cloud-init check refuses
// only sizes above 64 KiB, and port names may be up to 63 bytes.
constexpr int32_t kMaxCPU = 64;
constexpr int32_t kMaxMemoryGB = 512;
constexpr int32_t kMaxDiskGB = 4096;
constexpr std::size_t kMaxCloudInit = 64 * 1024;
constexpr std::size_t kMaxPortName = 63;

// What authorized_keys accepts as the first word of a key line. A line that starts with
// anything else (options such as command="...") is refused: the keys are the caller's, the
// options would be ours to decide.
bool knownKeyType(std::string_view t) {
    static constexpr std::string_view kTypes[] = {
        "ssh-ed25519",
        "ssh-rsa",
        "ecdsa-sha2-nistp256",
        "ecdsa-sha2-nistp384",
        "ecdsa-sha2-nistp521",
        "sk-ssh-ed25519@openssh.com",
        "sk-ecdsa-sha2-nistp256@openssh.com",
    };
    // Exact, case-sensitive match: "SSH-RSA" or "ssh-rsa-cert" is not a known type.
    for (auto k : kTypes)
        if (t == k) return true;
    return false;
}

// Checks only the alphabet (A-Z, a-z, 0-9, '+', '/', '='), not padding position or length, so
// "==AB" passes; an empty word fails.
bool base64Text(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '+' || c == '/' || c == '=';
        if (!ok) return false;
    }
    return true;
}

// The key lines of `text` (blank lines dropped, line ends normalised), or nothing when a line
// is not "<type> <base64> [comment]".
std::optional<std::vector<std::string>> parseKeys(std::string_view text) {
    // Empty input, or input of blank lines only, gives an empty vector rather than nothing, so a
    // VM may have no keys.
    std::vector<std::string> keys;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        // getline splits on '\n' only; dropping a trailing '\r' accepts CRLF text, e.g.
        // "ssh-ed25519 AAAA me\r" is kept as "ssh-ed25519 AAAA me".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string type, blob;
        // operator>> skips whitespace, so a blank or all-whitespace line yields no word and is
        // skipped instead of failing.
        if (!(words >> type)) continue;
        if (!knownKeyType(type) || !(words >> blob) || !base64Text(blob)) return std::nullopt;
        // Any control character other than tab refuses the whole text, including a '\r' in the
        // middle of a line, so no stored line can split into two authorized_keys lines.
        for (char c : line)
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return std::nullopt;
        // The whole line is kept, comment and original spacing included, not just the type and
        // blob.
        keys.push_back(line);
    }
    return keys;
}

// Inverse of parseKeys on its own output: lines joined by '\n' with no trailing newline, so
// parsing the result again yields the same lines; an empty vector gives "".
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) {
        if (!out.empty()) out.push_back('\n');
        out += l;
    }
    return out;
}

// POSIX-style login names: what useradd takes without complaint.
bool validUsername(std::string_view u) {
    // Example: "_svc-1" is accepted; "1abc", "Bob" and a 33-character name are refused.
    if (u.empty() || u.size() > 32) return false;
    if (!((u.front() >= 'a' && u.front() <= 'z') || u.front() == '_')) return false;
    for (char c : u)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// Checks cpu, then memory, then disk, and returns the message for the first value out of range;
// nothing means all three are valid.
std::optional<std::string> checkSizes(int32_t cpu, int32_t memory, int32_t disk) {
    if (cpu < 1 || cpu > kMaxCPU) return fmt::format("cpu_cores must be 1 to {}", kMaxCPU);
    if (memory < 1 || memory > kMaxMemoryGB)
        return fmt::format("memory_gb must be 1 to {}", kMaxMemoryGB);
    if (disk < 1 || disk > kMaxDiskGB) return fmt::format("disk_gb must be 1 to {}", kMaxDiskGB);
    return std::nullopt;
}

// Example: ID "3f2a9c1e-77aa-…" and port 8080 give "8080-3f2a9c1e.vms.localhost"; an ID shorter
// than 8 characters is used whole.
std::string portHostname(std::string_view vmID, int32_t port) {
    return fmt::format("{}-{}.vms.localhost", port, vmID.substr(0, 8));
}

}  // namespace

// In-memory copy of one vms record with the fields in kColumns order; state stays the raw stored
// integer and may be a transitional status that has already run its course.
struct VMService::Row {
    std::string id, ownerID, projectID, name, namespace_;
    int osType = 0;
    std::string username;
    int32_t cpu = 0, memory = 0, disk = 0;
    int diskType = 0;
    bool internet = false, blockPrivate = false, visibleToAll = false, lanAccess = false,
         visibleToCluster = false, visibleToOwner = false;
    std::string sshKeys, ipAddress;
    int state = 0;
    int64_t stateSince = 0, createdAt = 0;
    std::optional<int64_t> startedAt, stoppedAt;
    int64_t updatedAt = 0;

    // The indices must match kColumns. started_at and stopped_at are the only nullable columns
    // read, and NULL becomes an empty optional.
    static Row from(const SqlRow& r) {
        Row v;
        v.id = r.text(0);
        v.ownerID = r.text(1);
        v.projectID = r.text(2);
        v.name = r.text(3);
        v.namespace_ = r.text(4);
        v.osType = static_cast<int>(r.integer(5));
        v.username = r.text(6);
        v.cpu = static_cast<int32_t>(r.integer(7));
        v.memory = static_cast<int32_t>(r.integer(8));
        v.disk = static_cast<int32_t>(r.integer(9));
        v.diskType = static_cast<int>(r.integer(10));
        v.internet = r.integer(11) != 0;
        v.blockPrivate = r.integer(12) != 0;
        v.visibleToAll = r.integer(13) != 0;
        v.lanAccess = r.integer(14) != 0;
        v.visibleToCluster = r.integer(15) != 0;
        v.visibleToOwner = r.integer(16) != 0;
        v.sshKeys = r.text(17);
        v.ipAddress = r.text(18);
        v.state = static_cast<int>(r.integer(19));
        v.stateSince = r.integer(20);
        v.createdAt = r.integer(21);
        if (!r.isNull(22)) v.startedAt = r.integer(22);
        if (!r.isNull(23)) v.stoppedAt = r.integer(23);
        v.updatedAt = r.integer(24);
        return v;
    }
};

// The status a record reads as now, and when it got there: the transitional states end by
// themselves once the provisioning delay has passed.
struct VMService::Effective {
    // The status to report, and the time it began: due time for a completed transition, otherwise
    // the stored state_since.
    pb::VMStatus status;
    int64_t since;
};

// The migration runs before the service exists; on failure its error is returned and no service is
// made. The constructor is private, so open is the only way to get one.
Result<std::unique_ptr<VMService>> VMService::open(Store& store, const Settings& settings,
                                                   PasswordHasher hashPassword) {
    if (auto r = store.migrate("vms", kMigrations); !r) return std::unexpected(r.error());
    return std::unique_ptr<VMService>(new VMService(store, settings, std::move(hashPassword)));
}

// An empty dataDir gives an empty path, which CreateVM, DeleteVM and access treat as "no
// directory".
std::string VMService::directoryOf(const Row& row) const {
    if (settings_.dataDir.empty()) return {};
    // IDs are UUIDs the emulator made, never caller text: safe as a path element.
    return settings_.dataDir + "/vms/" + row.id;
}

// due is state_since plus the delay in microseconds. Example: state_since 1,000,000 and a 2 s
// delay give due 3,000,000. From now = 3,000,000 onward a CREATING or STARTING row reads RUNNING
// since 3,000,000, the due time and not the read time. Nothing is written here, and every other
// state comes back as stored.
VMService::Effective VMService::effective(const Row& row) const {
    const int64_t due =
        row.stateSince +
        std::chrono::duration_cast<std::chrono::microseconds>(settings_.provisioningDelay).count();
    const bool done = unixMicros(settings_.now()) >= due;
    switch (row.state) {
        case pb::VM_STATUS_CREATING:
        case pb::VM_STATUS_STARTING:
            if (done) return {pb::VM_STATUS_RUNNING, due};
            break;
        case pb::VM_STATUS_STOPPING:
            if (done) return {pb::VM_STATUS_STOPPED, due};
            break;
        default:
            break;
    }
    return {static_cast<pb::VMStatus>(row.state), row.stateSince};
}

// An empty id is refused before any query, and a failed query becomes an internal error.
Result<VMService::Row> VMService::loadVM(std::string_view ownerID, std::string_view id) {
    if (id.empty()) return rpcFail(connect::kInvalidArgument, "VM id is required");
    auto row = store_.queryOne(
        fmt::format("SELECT {} FROM vms WHERE id = ? AND owner_id = ?", kColumns), {id, ownerID});
    if (!row) return internalFail(row.error());
    // Another user's VM reads as missing, so IDs cannot be probed.
    if (!*row) return rpcFail(connect::kNotFound, "VM not found");
    return Row::from(**row);
}

// Does nothing when the derived status equals the stored one. Otherwise it writes the derived
// status with state_since = due and sets started_at or stopped_at to that same due time, the same
// values fillVM reports. Repeated reads therefore give the same timestamps whether or not they
// settle.
Result<VMService::Row> VMService::settle(Row row) {
    Effective now = effective(row);
    if (now.status == row.state) return row;
    std::optional<int64_t> startedAt = row.startedAt, stoppedAt = row.stoppedAt;
    if (now.status == pb::VM_STATUS_RUNNING) startedAt = now.since;
    if (now.status == pb::VM_STATUS_STOPPED) stoppedAt = now.since;
    auto r = store_.exec(
        "UPDATE vms SET state = ?, state_since = ?, started_at = ?, stopped_at = ?, "
        "updated_at = ? WHERE id = ?",
        {static_cast<int>(now.status), now.since, startedAt, stoppedAt, unixMicros(settings_.now()),
         row.id});
    if (!r) return internalFail(r.error());
    row.state = now.status;
    row.stateSince = now.since;
    row.startedAt = startedAt;
    row.stoppedAt = stoppedAt;
    return row;
}

// state_since becomes now, so the provisioning delay counts from this call. Only a direct move to
// STOPPED stamps stopped_at here. started_at is left as it is, and settle sets it later when
// STARTING runs its course. The passed row is not updated, so callers reload it.
Result<void> VMService::changeState(const Row& row, pb::VMStatus state) {
    const int64_t now = unixMicros(settings_.now());
    std::optional<int64_t> stoppedAt = row.stoppedAt;
    if (state == pb::VM_STATUS_STOPPED) stoppedAt = now;
    auto r = store_.exec(
        "UPDATE vms SET state = ?, state_since = ?, stopped_at = ?, updated_at = ? WHERE id = ?",
        {static_cast<int>(state), now, stoppedAt, now, row.id});
    if (!r) return internalFail(r.error());
    return {};
}

// The reported status comes from effective(), not the stored state. Ports are read in port order
// and always marked enabled. If the port query fails, the call fails after out is partly filled.
Result<void> VMService::fillVM(const Row& row, pb::VM& out) {
    Effective now = effective(row);
    out.set_id(row.id);
    out.set_owner_id(row.ownerID);
    out.set_project_id(row.projectID);
    out.set_name(row.name);
    out.set_os_type(static_cast<pb::OSType>(row.osType));
    out.set_status(now.status);
    auto* res = out.mutable_resources();
    res->set_cpu_cores(row.cpu);
    res->set_memory_gb(row.memory);
    res->set_disk_gb(row.disk);
    out.set_disk_type(static_cast<pb::DiskType>(row.diskType));
    out.set_vm_name(row.name);
    out.set_vmi_name(row.name);
    out.set_namespace_(row.namespace_);
    out.set_pvc_name(row.name + "-rootdisk");
    auto* net = out.mutable_network_config();
    net->set_enable_internet(row.internet);
    net->set_block_private_networks(row.blockPrivate);
    net->set_visible_to_all(row.visibleToAll);
    net->set_allow_lan_access(row.lanAccess);
    net->set_visible_to_cluster(row.visibleToCluster);
    net->set_visible_to_owner(row.visibleToOwner);
    out.set_ip_address(row.ipAddress);
    auto* ssh = out.mutable_ssh_info();
    ssh->set_host(row.name + ".corlane");
    ssh->set_port(22);
    ssh->set_username(row.username);
    ssh->set_key_required(false);
    out.set_ssh_public_key(row.sshKeys);
    auto ports = store_.query(
        "SELECT port, name, hostname FROM vm_ports WHERE vm_id = ? ORDER BY port", {row.id});
    if (!ports) return internalFail(ports.error());
    for (const SqlRow& p : *ports) {
        auto* e = out.add_exposed_ports();
        e->set_port(static_cast<int32_t>(p.integer(0)));
        e->set_name(p.text(1));
        e->set_hostname(p.text(2));
        e->set_enabled(true);
    }
    setTimestamp(out.mutable_created_at(), row.createdAt);
    std::optional<int64_t> startedAt = row.startedAt, stoppedAt = row.stoppedAt;
    // Mirrors settle: when the derived status finished a transition, the timestamp is the due
    // time, so a read without sync_status shows the same started_at or stopped_at that settle
    // would store.
    if (now.status != row.state && now.status == pb::VM_STATUS_RUNNING) startedAt = now.since;
    if (now.status != row.state && now.status == pb::VM_STATUS_STOPPED) stoppedAt = now.since;
    if (startedAt) setTimestamp(out.mutable_started_at(), *startedAt);
    if (stoppedAt) setTimestamp(out.mutable_stopped_at(), *stoppedAt);
    setTimestamp(out.mutable_updated_at(), row.updatedAt);
    return {};
}

// fillVM into a fresh message, for callers that need only parts of the VM.
Result<pb::VM> VMService::describe(const Row& row) {
    pb::VM vm;
    if (auto r = fillVM(row, vm); !r) return std::unexpected(r.error());
    return vm;
}

// Addresses of all VMs of all owners count as taken, because ip_address is unique across the whole
// table.
Result<std::string> VMService::assignAddress() {
    auto rows = store_.query("SELECT ip_address FROM vms", {});
    if (!rows) return internalFail(rows.error());
    // The lowest free address wins, so a freed address is reused by the next create.
    std::set<std::string> taken;
    for (const SqlRow& r : *rows)
        taken.insert(r.text(0));
    // 10.240.0.0/16, leaving out network, gateway and broadcast-looking addresses.
    for (int n = 2; n < 65535; ++n) {
        if (n % 256 == 0 || n % 256 == 255) continue;
        std::string ip = fmt::format("10.240.{}.{}", n / 256, n % 256);
        if (!taken.contains(ip)) return ip;
    }
    return rpcFail(connect::kResourceExhausted, "no free VM addresses left");
}

// --- Lookup for the console and SSH endpoints -------------------------------------------------

Result<VMAccess> VMService::access(const Identity& who, std::string_view vmID) {
    // Ownership is checked by loadVM, and the status is computed without settling, so this lookup
    // never writes. Stored keys that no longer parse leave sshKeys empty instead of failing the
    // lookup.
    auto row = loadVM(who.userID, vmID);
    if (!row) return std::unexpected(row.error());
    VMAccess a;
    a.id = row->id;
    a.name = row->name;
    a.directory = directoryOf(*row);
    a.status = effective(*row).status;
    a.username = row->username;
    a.internet = row->internet;
    if (auto keys = parseKeys(row->sshKeys)) a.sshKeys = std::move(*keys);
    return a;
}

// Counts every VM in the project without filtering by owner; COUNT(*) always returns one row, so
// the row is dereferenced directly.
Result<int> VMService::countInProject(std::string_view projectID) {
    auto row = store_.queryOne("SELECT COUNT(*) FROM vms WHERE project_id = ?", {projectID});
    if (!row) return std::unexpected(row.error());
    return static_cast<int>((**row).integer(0));
}

// --- RPCs -------------------------------------------------------------------------------------

namespace {

// What a create request asks for, checked, with the defaults in place of what it leaves out.
struct NewVM {
    // Defaults used when the request has no resources message (2 cores, 4 GB, 50 GB) or an
    // unspecified disk type (NVMe).
    int32_t cpu = 2, memory = 4, disk = 50;
    int diskType = pb::DISK_TYPE_NVME;
    std::vector<std::string> keys;
};

// Checks run in order and the first failure is returned. A present resources message replaces all
// three defaults, so a field left at zero in it fails checkSizes. An empty ssh_public_key is
// accepted, and a cloud-init script of exactly 65,536 bytes passes.
Result<NewVM> checkCreateRequest(const pb::CreateVMRequest& request) {
    if (request.project_id().empty())
        return rpcFail(connect::kInvalidArgument, "project_id is required");
    if (!validResourceName(request.name()))
        return rpcFail(connect::kInvalidArgument,
                       "invalid VM name \"" + request.name() +
                           "\": use 1 to 63 lower-case letters, digits and '-', starting with a "
                           "letter and ending with a letter or digit");
    if (!pb::OSType_IsValid(request.os_type()) || request.os_type() == pb::OS_TYPE_UNSPECIFIED)
        return rpcFail(connect::kInvalidArgument, "os_type is required");
    if (!validUsername(request.username()))
        return rpcFail(connect::kInvalidArgument,
                       "invalid username \"" + request.username() +
                           "\": use up to 32 lower-case letters, digits, '_' and '-', starting "
                           "with a letter or '_'");
    if (request.password().empty())
        return rpcFail(connect::kInvalidArgument, "password is required");
    NewVM vm;
    if (request.has_resources()) {
        vm.cpu = request.resources().cpu_cores();
        vm.memory = request.resources().memory_gb();
        vm.disk = request.resources().disk_gb();
    }
    if (auto bad = checkSizes(vm.cpu, vm.memory, vm.disk))
        return rpcFail(connect::kInvalidArgument, *bad);
    if (!pb::DiskType_IsValid(request.disk_type()))
        return rpcFail(connect::kInvalidArgument, "unknown disk_type");
    if (request.disk_type() != pb::DISK_TYPE_UNSPECIFIED)
        vm.diskType = static_cast<int>(request.disk_type());
    auto keys = parseKeys(request.ssh_public_key());
    if (!keys)
        return rpcFail(connect::kInvalidArgument,
                       "invalid SSH public key: each line must read \"<type> <base64> [comment]\"");
    vm.keys = std::move(*keys);
    if (request.cloud_init_script().size() > kMaxCloudInit)
        return rpcFail(connect::kInvalidArgument, "cloud_init_script is larger than 64 KiB");
    return vm;
}

// A VM's directory, owner-only.
Result<void> makeVMDirectory(const std::string& dir) {
    // create_directories makes missing parents and does not fail on an existing directory;
    // permissions are then replaced with owner read, write and execute only. Either failure
    // becomes an internal error that names the path.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return internalFail(Error(fmt::format("create {}: {}", dir, ec.message())));
    return {};
}

}  // namespace

// The request is fully validated before any database work. The project must belong to the caller,
// and its namespace is copied into the VM. The password is hashed before the transaction starts.
// The ID is made beforehand so the insert and the reload inside the lambda use the same one. The
// response is built from the reloaded row.
Result<pb::CreateVMResponse> VMService::CreateVM(Ctx& ctx, const pb::CreateVMRequest& request) {
    auto vm = checkCreateRequest(request);
    if (!vm) return std::unexpected(vm.error());
    auto project = store_.queryOne("SELECT namespace FROM projects WHERE id = ? AND owner_id = ?",
                                   {request.project_id(), ctx.userID});
    if (!project) return internalFail(project.error());
    if (!*project) return rpcFail(connect::kNotFound, "project not found");
    const std::string namespace_ = (**project).text(0);

    auto hash = hashPassword_(request.password());
    if (!hash) return internalFail(hash.error());

    const std::string id = newUUID();
    auto created = store_.transaction([&]() -> Result<Row> {
        auto ip = assignAddress();
        if (!ip) return std::unexpected(ip.error());
        const int64_t now = unixMicros(settings_.now());
        auto r = store_.exec(
            "INSERT INTO vms (id, owner_id, project_id, name, namespace, os_type, username, "
            "password_hash, cpu_cores, memory_gb, disk_gb, disk_type, enable_internet, "
            "ssh_public_key, cloud_init_script, ip_address, state, state_since, created_at, "
            "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {id,
             ctx.userID,
             request.project_id(),
             request.name(),
             namespace_,
             static_cast<int>(request.os_type()),
             request.username(),
             *hash,
             vm->cpu,
             vm->memory,
             vm->disk,
             vm->diskType,
             request.has_network_config() ? request.network_config().enable_internet() : true,
             joinLines(vm->keys),
             request.cloud_init_script(),
             *ip,
             static_cast<int>(pb::VM_STATUS_CREATING),
             now,
             now,
             now});
        if (!r) {
            // Any constraint failure on this insert is answered as the name already being taken in
            // the project.
            if (r.error().kind() == kConstraintError)
                return rpcFail(connect::kAlreadyExists, "a VM named \"" + request.name() +
                                                            "\" already exists in this project");
            return internalFail(r.error());
        }
        // Reloaded through loadVM so the directory path and the response come from the stored
        // record, column defaults included.
        auto row = loadVM(ctx.userID, id);
        if (!row) return row;
        // The directory comes with the record: a VM whose directory cannot be made is not
        // created at all.
        if (std::string dir = directoryOf(*row); !dir.empty())
            if (auto made = makeVMDirectory(dir); !made) return std::unexpected(made.error());
        return row;
    });
    if (!created) return std::unexpected(created.error());
    pb::CreateVMResponse resp;
    if (auto r = fillVM(*created, *resp.mutable_vm()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::GetVMResponse> VMService::GetVM(Ctx& ctx, const pb::GetVMRequest& request) {
    // Without sync_status nothing is written, yet fillVM reports the same derived status; with it,
    // settle first stores that status.
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    if (request.sync_status()) {
        row = settle(std::move(*row));
        if (!row) return std::unexpected(row.error());
    }
    pb::GetVMResponse resp;
    if (auto r = fillVM(*row, *resp.mutable_vm()); !r) return std::unexpected(r.error());
    return resp;
}

Result<pb::ListVMsResponse> VMService::ListVMs(Ctx& ctx, const pb::ListVMsRequest& request) {
    // Example: with 5 matching VMs, limit 2 and offset 4 return one VM with total 5; limit 0
    // returns all of them.
    if (request.limit() < 0 || request.offset() < 0)
        return rpcFail(connect::kInvalidArgument, "limit and offset must not be negative");
    // LIMIT -1 is SQLite's "no limit".
    const int64_t limit = request.limit() == 0 ? -1 : request.limit();
    // An empty project_id makes "? = ''" true and lists the caller's VMs across all projects.
    const std::string& project = request.project_id();
    auto rows = store_.query(
        fmt::format("SELECT {} FROM vms WHERE owner_id = ? AND (? = '' OR project_id = ?) "
                    "ORDER BY created_at, rowid LIMIT ? OFFSET ?",
                    kColumns),
        {ctx.userID, project, project, limit, request.offset()});
    // total counts every matching VM regardless of limit and offset. Both queries run before
    // either error is checked, and a row-query error is reported first.
    auto total = store_.queryOne(
        "SELECT COUNT(*) FROM vms WHERE owner_id = ? AND (? = '' OR project_id = ?)",
        {ctx.userID, project, project});
    if (!rows) return internalFail(rows.error());
    if (!total) return internalFail(total.error());
    pb::ListVMsResponse resp;
    for (const SqlRow& r : *rows) {
        Result<Row> row = Row::from(r);
        // Each row is settled on its own, and the first failure aborts the whole list.
        if (request.sync_status()) row = settle(std::move(*row));
        if (!row) return std::unexpected(row.error());
        if (auto f = fillVM(*row, *resp.add_vms()); !f) return std::unexpected(f.error());
    }
    resp.set_total(static_cast<int32_t>((**total).integer(0)));
    return resp;
}

Result<pb::DeleteVMResponse> VMService::DeleteVM(Ctx& ctx, const pb::DeleteVMRequest& request) {
    // Loading first makes a missing or foreign VM answer not_found before anything is deleted; the
    // DELETE also repeats the owner check.
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    auto r = store_.exec("DELETE FROM vms WHERE id = ? AND owner_id = ?", {row->id, ctx.userID});
    if (!r) return internalFail(r.error());
    // The record is gone; a directory that will not go is only left-over disk space.
    if (std::string dir = directoryOf(*row); !dir.empty()) {
        std::error_code ec;
        // The error_code overload keeps removal failures from throwing, so the call still reports
        // success.
        fs::remove_all(dir, ec);
    }
    pb::DeleteVMResponse resp;
    resp.set_success(true);
    return resp;
}

template <typename Response>
Result<Response> VMService::transition(
    const Ctx& ctx, std::string_view id,
    const std::function<Result<pb::VMStatus>(pb::VMStatus)>& next) {
    // Load, settle, decision and write run in one store transaction, and the row is reloaded at
    // the end so the response shows the new state and state_since. next() sees the settled status,
    // so a VM whose start delay has passed is judged as RUNNING. A refusal from next() is returned
    // unchanged.
    auto row = store_.transaction([&]() -> Result<Row> {
        auto current = loadVM(ctx.userID, id);
        if (!current) return current;
        auto settled = settle(std::move(*current));
        if (!settled) return settled;
        auto to = next(static_cast<pb::VMStatus>(settled->state));
        if (!to) return std::unexpected(to.error());
        if (auto c = changeState(*settled, *to); !c) return std::unexpected(c.error());
        return loadVM(ctx.userID, id);
    });
    if (!row) return std::unexpected(row.error());
    Response resp;
    if (auto r = fillVM(*row, *resp.mutable_vm()); !r) return std::unexpected(r.error());
    return resp;
}

namespace {

// Every refused transition is answered as failed_precondition with the given message.
std::unexpected<Error> wrongState(std::string_view message) {
    return rpcFail(connect::kFailedPrecondition, message);
}

}  // namespace

Result<pb::StartVMResponse> VMService::StartVM(Ctx& ctx, const pb::StartVMRequest& request) {
    return transition<pb::StartVMResponse>(
        ctx, request.id(), [](pb::VMStatus s) -> Result<pb::VMStatus> {
            // Example: a VM created 1 s ago with a 2 s delay is still CREATING and falls into the
            // default case, as does a STARTING one.
            switch (s) {
                case pb::VM_STATUS_STOPPED:
                case pb::VM_STATUS_ERROR:
                    return pb::VM_STATUS_STARTING;
                case pb::VM_STATUS_RUNNING:
                    return wrongState("VM is already running");
                case pb::VM_STATUS_STOPPING:
                    return wrongState("VM is stopping; start it once it has stopped");
                default:
                    return wrongState("VM is still starting");
            }
        });
}

Result<pb::StopVMResponse> VMService::StopVM(Ctx& ctx, const pb::StopVMRequest& request) {
    const bool force = request.force();
    return transition<pb::StopVMResponse>(
        ctx, request.id(), [force](pb::VMStatus s) -> Result<pb::VMStatus> {
            // force skips STOPPING and goes straight to STOPPED, and changeState stamps stopped_at
            // with now. A graceful stop reads STOPPED only after the delay. A CREATING VM cannot
            // be stopped.
            switch (s) {
                case pb::VM_STATUS_RUNNING:
                case pb::VM_STATUS_STARTING:
                case pb::VM_STATUS_ERROR:
                    return force ? pb::VM_STATUS_STOPPED : pb::VM_STATUS_STOPPING;
                case pb::VM_STATUS_STOPPING:
                    if (force) return pb::VM_STATUS_STOPPED;
                    return wrongState("VM is already stopping");
                case pb::VM_STATUS_STOPPED:
                    return wrongState("VM is already stopped");
                default:
                    return wrongState("VM is still being created");
            }
        });
}

Result<pb::RestartVMResponse> VMService::RestartVM(Ctx& ctx, const pb::RestartVMRequest& request) {
    return transition<pb::RestartVMResponse>(ctx, request.id(),
                                             [](pb::VMStatus s) -> Result<pb::VMStatus> {
                                                 // Restart is STARTING again from RUNNING; once the
                                                 // delay passes, settle gives the VM a new
                                                 // started_at.
                                                 if (s == pb::VM_STATUS_RUNNING)
                                                     return pb::VM_STATUS_STARTING;
                                                 return wrongState("VM is not running");
                                             });
}

Result<pb::UpdateResourcesResponse> VMService::UpdateResources(
    Ctx& ctx, const pb::UpdateResourcesRequest& request) {
    // Applies in any status. Fields the request does not set keep their stored values, and
    // checkSizes runs on the merged result.
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    const int32_t cpu = request.has_cpu_cores() ? request.cpu_cores() : row->cpu;
    const int32_t memory = request.has_memory_gb() ? request.memory_gb() : row->memory;
    const int32_t disk = request.has_disk_gb() ? request.disk_gb() : row->disk;
    if (auto bad = checkSizes(cpu, memory, disk)) return rpcFail(connect::kInvalidArgument, *bad);
    // Disks grow; shrinking one would lose data.
    if (disk < row->disk) return rpcFail(connect::kInvalidArgument, "disk_gb cannot shrink");
    auto r = store_.exec(
        "UPDATE vms SET cpu_cores = ?, memory_gb = ?, disk_gb = ?, updated_at = ? WHERE id = ?",
        {cpu, memory, disk, unixMicros(settings_.now()), row->id});
    if (!r) return internalFail(r.error());
    auto updated = loadVM(ctx.userID, row->id);
    if (!updated) return std::unexpected(updated.error());
    pb::UpdateResourcesResponse resp;
    if (auto f = fillVM(*updated, *resp.mutable_vm()); !f) return std::unexpected(f.error());
    return resp;
}

Result<pb::UpdateNetworkConfigResponse> VMService::UpdateNetworkConfig(
    Ctx& ctx, const pb::UpdateNetworkConfigRequest& request) {
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    // enable_internet and block_private_networks are always taken from the request, so leaving
    // them out writes false; the four visibility flags keep their stored values unless the request
    // sets them.
    auto r = store_.exec(
        "UPDATE vms SET enable_internet = ?, block_private_networks = ?, visible_to_all = ?, "
        "allow_lan_access = ?, visible_to_cluster = ?, visible_to_owner = ?, updated_at = ? "
        "WHERE id = ?",
        {request.enable_internet(), request.block_private_networks(),
         request.has_visible_to_all() ? request.visible_to_all() : row->visibleToAll,
         request.has_allow_lan_access() ? request.allow_lan_access() : row->lanAccess,
         request.has_visible_to_cluster() ? request.visible_to_cluster() : row->visibleToCluster,
         request.has_visible_to_owner() ? request.visible_to_owner() : row->visibleToOwner,
         unixMicros(settings_.now()), row->id});
    if (!r) return internalFail(r.error());
    auto updated = loadVM(ctx.userID, row->id);
    if (!updated) return std::unexpected(updated.error());
    pb::UpdateNetworkConfigResponse resp;
    if (auto f = fillVM(*updated, *resp.mutable_vm()); !f) return std::unexpected(f.error());
    return resp;
}

Result<pb::ExposePortResponse> VMService::ExposePort(Ctx& ctx,
                                                     const pb::ExposePortRequest& request) {
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    // The port is checked after loadVM, so a bad port on a foreign VM still answers not_found.
    const int32_t port = request.port();
    if (port < 1 || port > 65535)
        return rpcFail(connect::kInvalidArgument, "port must be between 1 and 65535");
    if (request.name().size() > kMaxPortName)
        return rpcFail(connect::kInvalidArgument, "port name is longer than 63 characters");
    const std::string hostname = portHostname(row->id, port);
    // The (vm_id, port) primary key turns a second exposure of the same port into a constraint
    // error, answered below as already_exists. An empty name is allowed.
    auto r = store_.exec(
        "INSERT INTO vm_ports (vm_id, port, name, hostname, created_at) VALUES (?, ?, ?, ?, ?)",
        {row->id, port, request.name(), hostname, unixMicros(settings_.now())});
    if (!r) {
        if (r.error().kind() == kConstraintError)
            return rpcFail(connect::kAlreadyExists,
                           fmt::format("port {} is already exposed", port));
        return internalFail(r.error());
    }
    pb::ExposePortResponse resp;
    resp.set_success(true);
    resp.set_port(port);
    resp.set_hostname(hostname);
    resp.set_url("http://" + hostname);
    resp.set_message(fmt::format("port {} exposed", port));
    return resp;
}

Result<pb::UnexposePortResponse> VMService::UnexposePort(Ctx& ctx,
                                                         const pb::UnexposePortRequest& request) {
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    auto r =
        store_.exec("DELETE FROM vm_ports WHERE vm_id = ? AND port = ?", {row->id, request.port()});
    if (!r) return internalFail(r.error());
    if (*r == 0)
        return rpcFail(connect::kNotFound, fmt::format("port {} is not exposed", request.port()));
    pb::UnexposePortResponse resp;
    resp.set_success(true);
    return resp;
}

Result<pb::ListExposedPortsResponse> VMService::ListExposedPorts(
    Ctx& ctx, const pb::ListExposedPortsRequest& request) {
    auto row = loadVM(ctx.userID, request.id());
    if (!row) return std::unexpected(row.error());
    // Built from the full VM description, so the list has the same port order and enabled flag as
    // ports in VM responses.
    auto vm = describe(*row);
    if (!vm) return std::unexpected(vm.error());
    pb::ListExposedPortsResponse resp;
    *resp.mutable_ports() = vm->exposed_ports();
    return resp;
}

}  // namespace vesk::emulator
