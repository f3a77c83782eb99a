/*
 * Builds each version in dot-named temporary entries and lets it take its final name only once it
 * has passed the checks made on the download. installPackage drives the helpers in a fixed order:
 * integrity before signatures, signatures before unpacking, the trial run before the link switch.
 * Leftover guards remove unfinished work on early returns. Lasting state is on disk: a dot-named
 * entry is work in progress, `current` is a link, anything else is a version. Since an install
 * sweeps dot-named entries before it downloads, installs of one program must run one at a time.
 */
#include "server/agents/npm_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/tar_unpack.h"
#include "base/text.h"
#include "net/fetch.h"
#include "server/agents/npm_verify.h"
#include "server/agents/texts.h"
#include "server/core/provider.h"
#include "server/core/runtime.h"

namespace brevant {
namespace {

constexpr std::string_view kPublicRegistry = "https://registry.npmjs.org";
constexpr std::string_view kCurrent = "current";

// The texts a refusal shows, by program: the Codex package is guarded only by the
// registry's signature, so its refusals speak of the signature.
struct RefusalTexts {
  std::string_view unreadable;  // the package's document lacks what is needed
  std::string_view notOfficial;  // the download is not the published one
  std::string_view badArchive;  // the archive holds a refused entry
};

// A name that parseProvider does not know, such as "node", gets the Node.js texts.
RefusalTexts textsFor(std::string_view program) {
  std::optional<Provider> agent = parseProvider(program);
  if (!agent) return {kNodeIndexUnreadable, kNodeNotOfficial, kNodeArchiveInvalid};
  switch (*agent) {
    case Provider::Claude:
      return {kClaudeInfoUnreadable, kClaudeNotOfficial, kClaudeNotOfficial};
    case Provider::Codex:
      return {kSignatureUnchecked, kSignatureMismatch, kSignatureMismatch};
  }
  return {kNodeIndexUnreadable, kNodeNotOfficial, kNodeArchiveInvalid};
}

constexpr std::string_view kUnreadableDocument = "PACKUMENT_UNREADABLE";

net::FetchOptions fetchOptions(const RegistryAccess& access, bool document) {
  net::FetchOptions o;
  o.connect = access.limits.connect;
  o.stall = access.limits.stall;
  // A document is read whole into memory; a tarball streams to disk.
  if (document) {
    o.total = access.limits.document;
    // 256 << 20 is 268,435,456 bytes. A tarball gets neither this cap nor a total time, so a large
    // one may take long provided it does not stall.
    o.maxBytes = uint64_t{256} << 20;
  }
  o.stop = access.stop;
  return o;
}

// A download failure as the user sees it: a refused status by its number, anything else
// by the transfer's own text.
Problem downloadProblem(Problem p) {
  if (p.Code == net::kFetchStatus) {
    std::string text(kDownloadFailed);
    // kDownloadFailed must hold "%d": find would otherwise return npos and replace would throw. A
    // status of 404 puts "404" in its place.
    text.replace(text.find("%d"), 2, std::to_string(p.RemoteStatus));
    return Problem{ErrorKind::Invalid, std::move(text), std::string(net::kFetchStatus)};
  }
  return p;
}

// A plain name: one path element that is not "." or ".." and holds no control byte.
bool plainName(std::string_view s) {
  // Every leading dot is refused, not just "." and "..", because dot-named entries are swept as
  // leftovers.
  if (s.empty() || s == "." || s == ".." || s.front() == '.') return false;
  for (char c : s) {
    // Without the cast, bytes of non-ASCII characters would be negative where char is signed and
    // count as control bytes.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool plainRelativePath(std::string_view s) {
  if (s.empty() || s.front() == '/') return false;
  size_t i = 0;
  // The bound is inclusive so that a trailing slash is seen: in "bin/" the second round starts at
  // 4, the size, and finds an empty part, which is refused. "bin/tool" ends with i at 9, past its
  // size of 8.
  while (i <= s.size()) {
    size_t end = s.find('/', i);
    if (end == std::string_view::npos) end = s.size();
    std::string_view part = s.substr(i, end - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = end + 1;
  }
  return true;
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Removes what it names when dropped, unless released.
class Leftover {
 public:
  explicit Leftover(std::string path) : path_(std::move(path)) {}
  ~Leftover() {
    if (!path_.empty()) removeTree(path_);
  }
  Leftover(const Leftover&) = delete;
  Leftover& operator=(const Leftover&) = delete;
  void release() { path_.clear(); }

 private:
  std::string path_;
};

std::optional<std::string> readLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

// Removes what a pass that did not finish left behind: downloads, staging folders and
// half-made links, all named with a leading dot.
void removeLeftovers(const std::string& folder) {
  auto entries = listFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.name.starts_with(".")) removeTree(joinPath(folder, e.name));
  }
}

// Removes every version but the ones to keep.
void removeOtherVersions(const std::string& folder, const std::vector<std::string>& keep) {
  auto entries = listFolder(folder);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.name == kCurrent || e.name.starts_with(".")) continue;
    if (std::find(keep.begin(), keep.end(), e.name) == keep.end()) {
      removeTree(joinPath(folder, e.name));
    }
  }
}

// Points `current` at the version folder: a new link beside it renamed over it, so a
// reader sees either the old or the new target, never none.
Result<> switchCurrent(const std::string& folder, const std::string& version) {
  std::string temp = joinPath(folder, ".current-" + randomToken(9));
  // The target is the bare version name, resolved relative to the link's own folder;
  // installPackage reads it back and accepts only a plain name.
  if (::symlink(version.c_str(), temp.c_str()) != 0) return sysFail("create link", temp, errno);
  if (auto r = renameFile(temp, joinPath(folder, std::string(kCurrent))); !r) {
    (void)::unlink(temp.c_str());
    return r;
  }
  return syncPath(folder);
}

// Runs the new program once with --version; it must name the version installed.
Result<> probeVersion(const InstallRequest& request, const std::string& program,
                      const RefusalTexts& texts) {
  std::optional<std::vector<std::string>> env;
  if (!request.env.empty()) env = request.env;
  auto cmd = command(Context::withTimeout(request.versionLimit, request.access.stop), program,
                     {"--version"}, std::filesystem::temp_directory_path().string(), env);
  auto ran = run(runOptions(cmd));
  if (!ran) return std::unexpected(std::move(ran.error()));
  if (ran->timedOut) return fail(std::string(kInstallTooLong));
  if (ran->stopped) return fail("install stopped");
  if (ran->status.code != 0) {
    std::string_view all = trim(ran->out + ran->err);
    std::string_view last = trim(all.substr(
        all.find_last_of('\n') == std::string_view::npos ? 0 : all.find_last_of('\n') + 1));
    if (!last.empty()) return fail(jsSlice(last, 0, 200));
    return fail(program + " --version ended with code " + std::to_string(ran->status.code));
  }
  if (versionNumberIn(ran->out) != versionNumberIn(request.version)) {
    return fail(std::string(texts.notOfficial));
  }
  return {};
}

}  // namespace

std::string registryAddress(const std::string& setting, const std::string& home) {
  std::string chosen = setting;
  if (chosen.empty() && !home.empty()) {
    if (auto rc = readFile(joinPath(home, ".npmrc"), 1 << 20)) {
      std::string_view text = *rc;
      size_t i = 0;
      while (i < text.size()) {
        size_t end = text.find('\n', i);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim(text.substr(i, end - i));
        i = end + 1;
        size_t eq = line.find('=');
        // Only a key that is exactly "registry" counts, so scoped registries and credential lines
        // are passed over. The loop does not stop at a match: the last usable line wins.
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "registry") continue;
        std::string_view value = trim(line.substr(eq + 1));
        // Variables are not expanded here, so a value with "${" is ignored and an earlier line
        // keeps its effect.
        if (value.find("${") == std::string_view::npos) chosen = std::string(value);
      }
    }
  }
  // An address that net::fetchable refuses is replaced without an error, also when it came from
  // the setting. Trailing slashes are then cut, because fetchPackument adds its own "/" before the
  // name.
  if (chosen.empty() || !net::fetchable(chosen)) chosen = std::string(kPublicRegistry);
  while (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
  return chosen;
}

Result<Value> fetchPackument(const RegistryAccess& access, const std::string& name) {
  std::string escaped = name;
  if (size_t slash = escaped.find('/'); slash != std::string::npos) {
    escaped.replace(slash, 1, "%2f");
  }
  auto body = net::fetchText(access.registry + "/" + escaped, fetchOptions(access, true));
  if (!body) return std::unexpected(downloadProblem(std::move(body.error())));
  auto doc = parse(*body);
  if (!doc || !doc->isObject()) {
    return fail(ErrorKind::Invalid, "unreadable package document of " + name,
                std::string(kUnreadableDocument));
  }
  return doc;
}

bool currentInstalledUnsigned(const std::string& toolsDir, const std::string& program) {
  std::string current = joinPath(joinPath(toolsDir, program), kCurrent);
  return fileExists(joinPath(current, kUnsignedMark));
}

Result<InstalledProgram> installPackage(const InstallRequest& request) {
  RefusalTexts texts = textsFor(request.program);
  // These values become paths under toolsDir that are later replaced or deleted, so they are
  // checked before anything touches the disk.
  if (!plainName(request.program) || !plainName(request.version) ||
      !plainRelativePath(request.executable) || request.toolsDir.empty()) {
    return fail(std::string(texts.unreadable));
  }
  std::string folder = joinPath(request.toolsDir, request.program);
  if (auto r = makeDirs(folder); !r) return std::unexpected(std::move(r.error()));
  std::string currentLink = joinPath(folder, std::string(kCurrent));
  std::string linked = readLink(currentLink).value_or("");
  std::string previous = plainName(linked) ? linked : "";

  InstalledProgram out;
  out.version = request.version;
  out.folder = joinPath(folder, request.version);
  out.executable = joinPath(currentLink, request.executable);
  // The link alone is not enough: if the executable is gone, the version is installed anew and is
  // not reported as its own predecessor. The early return leaves out.previous empty and asks the
  // registry nothing.
  if (previous == request.version) {
    struct stat st;
    if (::stat(joinPath(out.folder, request.executable).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      out.installedUnsigned = fileExists(joinPath(out.folder, kUnsignedMark));
      return out;  // already the current version
    }
    previous.clear();
  }
  out.previous = previous;
  // Must come before the download and staging names are made, since it would remove them too.
  removeLeftovers(folder);

  auto packument = fetchPackument(request.access, request.name);
  if (!packument) {
    if (packument.error().Code == kUnreadableDocument) return fail(std::string(texts.unreadable));
    return std::unexpected(std::move(packument.error()));
  }
  Value dist = obj(obj(obj(*packument, "versions"), request.version), "dist");
  const std::string& tarball = str(dist, "tarball");
  const std::string& integrity = str(dist, "integrity");
  if (tarball.empty() || integrity.empty()) return fail(std::string(texts.unreadable));

  // The tarball streams to a private file beside the versions, hashed on the way.
  std::string download = joinPath(folder, ".download-XXXXXX");
  // mkostemp writes the chosen name into the string, so the guard can only be built after it.
  // O_CLOEXEC keeps the descriptor out of programs that other threads start meanwhile.
  UniqueFd fd(::mkostemp(download.data(), O_CLOEXEC));
  if (fd.get() < 0) return sysFail("create", download, errno);
  Leftover downloadGone(download);
  Sha512Stream hash;
  auto got = net::fetch(tarball, fetchOptions(request.access, false),
                        [&](std::string_view piece) -> Result<> {
                          hash.update(piece);
                          // write may take fewer bytes than offered; the loop sends the rest and
                          // repeats a call that a signal interrupted.
                          while (!piece.empty()) {
                            ssize_t n = ::write(fd.get(), piece.data(), piece.size());
                            if (n < 0) {
                              if (errno == EINTR) continue;
                              return sysFail("write", download, errno);
                            }
                            piece.remove_prefix(static_cast<size_t>(n));
                          }
                          return {};
                        });
  if (!got) return std::unexpected(downloadProblem(std::move(got.error())));
  fd.reset();
  // Ties the bytes on disk to the document's integrity value. The signature check below is given
  // only that value, not the bytes, so neither check can stand in for the other.
  if (!integrityMatches(integrity, hash.finish())) return fail(std::string(texts.notOfficial));

  std::vector<PinnedKey> keys = registryKeys();
  keys.insert(keys.end(), request.access.keys.begin(), request.access.keys.end());
  std::string published = str(obj(*packument, "time"), request.version);
  switch (checkSignatures(dist["signatures"], request.name, request.version, integrity, published,
                          keys)) {
    case SignatureCheck::Unsigned:
      if (!request.access.allowUnsigned) return fail(std::string(kUnsignedRefused));
      out.installedUnsigned = true;
      break;
    case SignatureCheck::Verified:
      break;
    // allowUnsigned is not consulted here: a signature that is present but fails, or comes from no
    // known key, refuses the version in either mode.
    case SignatureCheck::Failed:
    case SignatureCheck::UnknownKeys:
      return fail(std::string(kSignatureMismatch));
  }

  std::string staging = joinPath(folder, ".staging-XXXXXX");
  if (::mkdtemp(staging.data()) == nullptr) return sysFail("create folder", staging, errno);
  Leftover stagingGone(staging);
  if (auto r = unpackTarball(download, staging); !r) {
    if (r.error().Code == kArchiveRefused) return fail(std::string(texts.badArchive));
    return std::unexpected(std::move(r.error()));
  }
  struct stat st;
  // lstat does not follow links, so an executable that is itself a symbolic link is refused.
  if (::lstat(joinPath(staging, request.executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(std::string(texts.unreadable));
  }
  // The mark travels with the version folder, so it stays true for as long as it is kept.
  if (out.installedUnsigned) {
    // Written before the rename, so the folder never bears its version name without the mark.
    if (auto r = writeFile(joinPath(staging, kUnsignedMark), ""); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  // A folder of this name may be left from a kept older version, and a rename onto a folder with
  // content fails.
  removeTree(out.folder);
  if (auto r = renameFile(staging, out.folder); !r) return std::unexpected(std::move(r.error()));
  stagingGone.release();
  // The cleanup duty moves with the folder: staging no longer exists under its old name, and a
  // failed trial run or link switch now removes the version folder.
  Leftover versionGone(out.folder);
  if (auto r = probeVersion(request, joinPath(out.folder, request.executable), texts); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = switchCurrent(folder, request.version); !r) {
    return std::unexpected(std::move(r.error()));
  }
  versionGone.release();
  // With 1.1.0 as previous and 1.2.0 as new, an older 1.0.0 goes. This runs last, once the link
  // names the new version.
  removeOtherVersions(folder, {previous, request.version});
  return out;
}

}  // namespace brevant
