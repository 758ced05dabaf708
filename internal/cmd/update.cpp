#include "internal/cmd/update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "internal/cli/args.h"
#include "internal/cmd/root.h"
#include "internal/net/http_client.h"
#include "internal/output/spinner.h"
#include "internal/update/minisign.h"
#include "internal/update/release_check.h"
#include "internal/util/atomic_file.h"
#include "internal/util/file_io.h"
#include "internal/util/subprocess.h"

namespace vesk::cmd {

namespace {

constexpr const char* kUpdateLong =
    "Update vesk to the latest version.\n"
    "\n"
    "Downloads the latest version of vesk from the official release bucket\n"
    "and replaces the current executable.\n"
    "\n"
    "If vesk is installed in a system directory, sudo may be required.\n"
    "\n"
    "Examples:\n"
    "  vesk update\n"
    "  vesk update --force";

constexpr int kMaxRedirects = 10;
// A signature file is four short lines; anything much larger is not one.
constexpr std::size_t kMaxSignatureSize = 64 * 1024;

// Tags for the errors our own callbacks hand back through net::send.
constexpr const char* kStatusKind = "update-status";
constexpr const char* kWriteKind = "update-write";

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The download's file, beside the executable when that directory takes new files, else in
// `fallbackDir`. It has no name until it is installed (atomic_file.h), so nothing of it outlives
// the command, however the command ends.
Result<std::unique_ptr<AtomicFile>> createUpdateFile(const std::string& exeDir,
                                                     const std::string& fallbackDir,
                                                     const std::string& target) {
    std::optional<Error> failure;
    for (const auto& dir : {exeDir, fallbackDir}) {
        AtomicFileOptions options;
        options.mode = 0755;
        options.tempPattern = "vesk-update-XXXXXX";
        options.displayName = dir + "/vesk-update-*";
        auto file = AtomicFile::create(dir, target, std::move(options));
        if (file) return file;
        failure = file.error();
    }
    return std::unexpected(*failure);
}

// Runs `version` in the download. An unnamed file is run as /proc/self/fd/N, which a script's
// interpreter can open only if it inherits the descriptor: close-on-exec is lifted for this one
// run (no other thread starts programs meanwhile).
Result<std::string> downloadedVersion(AtomicFile& file) {
    int flags = ::fcntl(file.fd(), F_GETFD);
    bool lifted =
        file.unnamed() && flags >= 0 && ::fcntl(file.fd(), F_SETFD, flags & ~FD_CLOEXEC) == 0;
    auto version = getBinaryVersion(file.path());
    if (lifted) ::fcntl(file.fd(), F_SETFD, flags);
    return version;
}

Result<std::string> executablePath() {
    std::array<char, PATH_MAX> buf{};
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n < 0) return std::unexpected(osError("readlink", "/proc/self/exe", errno));
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

Result<std::string> resolveLinks(const std::string& path) {
    std::array<char, PATH_MAX> buf{};
    if (!::realpath(path.c_str(), buf.data()))
        return std::unexpected(osError("lstat", path, errno));
    return std::string(buf.data());
}

// GETs `url`, following redirects, into `sink`. Any status other than 200 stops the transfer
// with an error of kind kStatusKind; `status` holds the status received, 0 before any.
Result<net::Response> getFile(const std::string& url, const net::BodySink& sink, int& status) {
    net::Request get;
    get.url = url;
    get.maxRedirects = kMaxRedirects;
    return net::send(get, sink, [&status](const net::Response& head) -> Result<void> {
        status = head.status;
        if (head.status != 200) return std::unexpected(Error("").withKind(kStatusKind));
        return {};
    });
}

// The build into the temporary file. A status other than 200 or a transfer that breaks off
// before its head fails as a download; a failure while the body arrives, as a write.
Result<void> downloadBuild(const std::string& url, AtomicFile& file) {
    int status = 0;
    auto sent = getFile(
        url,
        [&file](std::string_view chunk) -> Result<void> {
            auto w = file.write(chunk);
            if (!w) return std::unexpected(Error(w.error()).withKind(kWriteKind));
            return {};
        },
        status);
    if (!sent) {
        if (sent.error().kind() == kStatusKind) return failf("download failed: HTTP {}", status);
        if (sent.error().kind() == kWriteKind || status == 200)
            return failWrap("failed to write update", Error(sent.error()).withKind(""));
        return failWrap("failed to download update", sent.error());
    }
    if (auto closed = file.finishWriting(); !closed)
        return failWrap("failed to write update", closed.error());
    return {};
}

// The signature published beside the build, as text.
Result<std::string> downloadSignature(const std::string& url) {
    std::string body;
    int status = 0;
    auto sent = getFile(
        url,
        [&body](std::string_view chunk) -> Result<void> {
            if (body.size() + chunk.size() > kMaxSignatureSize)
                return fail("signature file is too large");
            body.append(chunk);
            return {};
        },
        status);
    if (!sent) {
        if (sent.error().kind() == kStatusKind)
            return failf("signature download failed: HTTP {}", status);
        return failWrap("failed to download signature", sent.error());
    }
    return body;
}

// The build must carry a valid signature by the trusted key whose trusted comment names the
// release file asked for; what it names is returned for the version check.
Result<update::SignedRelease> verifyBuild(const update::PublicKey& key,
                                          const std::string& signatureText, const std::string& path,
                                          const std::string& fileName) {
    auto sig = update::parseSignature(signatureText);
    if (!sig) return std::unexpected(sig.error());
    if (auto ok = update::verifyFile(key, *sig, path); !ok) return std::unexpected(ok.error());
    auto named = update::parseTrustedComment(sig->trustedComment);
    if (!named) return named;
    if (auto ok = update::checkSignedFile(*named, fileName); !ok)
        return std::unexpected(ok.error());
    return named;
}

bool writeOver(const std::string& target, std::string_view data) {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    bool written = writeAll(fd, data, target).has_value();
    return ::close(fd) == 0 && written;
}

}  // namespace

std::string versionFromOutput(std::string_view output) {
    std::string_view line = output.substr(0, output.find('\n'));
    std::istringstream words{std::string(line)};
    std::vector<std::string> fields;
    for (std::string w; words >> w;)
        fields.push_back(w);
    if (fields.size() >= 3) return fields[2];
    constexpr std::string_view kBlank = " \t\r\n\v\f";
    auto first = line.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return "";
    return std::string(line.substr(first, line.find_last_not_of(kBlank) - first + 1));
}

Result<std::string> getBinaryVersion(const std::string& path) {
    auto output = combinedOutput(path, {"version"});
    if (!output) return failWrap("binary check failed", output.error());
    return versionFromOutput(*output);
}

Result<void> replaceBinary(App& app, const std::string& target, const std::string& source) {
    if (::rename(source.c_str(), target.c_str()) == 0) return {};
    auto data = readFile(source);
    if (!data) return failWrap("failed to read update file", data.error());
    if (writeOver(target, *data)) return {};
    app.printer->Info("Elevated permissions required...");
    // sudo may ask for a password on the terminal: what we printed must come first.
    app.out.flush();
    if (auto moved = runAttached("sudo", {"mv", source, target}); !moved)
        return failWrap("failed to install update (try running with sudo)", moved.error());
    return {};
}

Result<void> runUpdate(App& app, const UpdateOptions& o, const update::ReleaseSettings& release) {
    auto exe = executablePath();
    if (!exe) return failWrap("failed to determine executable path", exe.error());
    auto target = resolveLinks(*exe);
    if (!target) return failWrap("failed to resolve executable path", target.error());

    const std::string fileName = fmt::format("vesk-{}-{}", release.os, release.arch);
    const std::string url = release.baseURL + "/" + fileName;

    auto& p = *app.printer;
    p.Info("Current version: {} ({})", release.version, release.commit);
    p.Info("Platform: {}/{}", release.os, release.arch);
    p.Info("Binary: {}", *target);
    p.NewLine();

    // Nothing is downloaded that could not be checked afterwards.
    if (release.publicKey.empty())
        return fail("cannot verify updates: this build has no release signing key");
    auto key = update::parsePublicKey(release.publicKey);
    if (!key)
        return failWrap("cannot verify updates: the built-in release key is invalid", key.error());

    std::string tmpDir = "/tmp";
    if (auto t = nonEmpty(app.getenv, "TMPDIR")) tmpDir = *t;
    auto tmp = createUpdateFile(dirOf(*target), tmpDir, *target);
    if (!tmp) return failWrap("failed to create temp file", tmp.error());
    AtomicFile& file = **tmp;

    auto spinner = output::NewSimpleSpinner("Downloading latest version...", app.out);
    spinner->Start();
    if (auto got = downloadBuild(url, file); !got) {
        spinner->Stop();
        return got;
    }
    auto signature = downloadSignature(url + ".minisig");
    spinner->Stop();
    if (!signature) return failWrap("update could not be verified", signature.error());
    auto signedRelease = verifyBuild(*key, *signature, file.path(), fileName);
    if (!signedRelease) return failWrap("update could not be verified", signedRelease.error());

    if (::fchmod(file.fd(), 0755) != 0)
        return failWrap("failed to set permissions", osError("chmod", file.path(), errno));
    auto newVersion = downloadedVersion(file);
    if (!newVersion) return failWrap("downloaded binary is not valid", newVersion.error());
    if (auto ok = update::checkSignedVersion(*signedRelease, *newVersion); !ok)
        return failWrap("update could not be verified", ok.error());
    // A validly signed older build would undo security fixes: only --force installs one.
    if (auto ok = update::checkNotOlder(*newVersion, release.version, o.force); !ok) return ok;

    if (!o.force && *newVersion == release.version && release.version != "dev") {
        p.Success("Already at latest version ({})", release.version);
        return {};
    }
    // Installing needs a name to rename or hand to sudo; it goes with `file` unless moved.
    auto source = file.link();
    if (!source) return failWrap("failed to write update", source.error());
    if (auto r = replaceBinary(app, *target, *source); !r) return r;
    p.NewLine();
    p.Success("Updated vesk: {} -> {}", release.version, *newVersion);
    return {};
}

std::unique_ptr<cli::Command> newUpdateCmd(App& app) {
    auto cmd = std::make_unique<cli::Command>("update", "Update vesk to the latest version");
    cmd->longHelp = kUpdateLong;
    auto o = std::make_shared<UpdateOptions>();
    cmd->flags().boolVar(&o->force, "force", "f", false,
                         "force update even if already at latest version");
    cmd->run = [&app, o](cli::Command&, const cli::Args&) -> Result<void> {
        return runUpdate(app, *o, update::releaseSettings());
    };
    return cmd;
}

}  // namespace vesk::cmd
