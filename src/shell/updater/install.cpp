/*
 * Turns a downloaded release into a version folder and hands the switch to the helper.
 * installRelease first has updatableInstall confirm the folder layout, verifies the package again,
 * and unpacks it into a staging folder; only a finished, checked tree is renamed to its final
 * name. The hook and the helper come after that, so a failure while preparing leaves the running
 * version and the current link as they were.
 */
#include "shell/updater/install.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "base/tar_unpack.h"
#include "shell/updater/signature.h"

namespace brevant::shell {
namespace {

// Removes a folder tree without following links in it; failures are ignored.
void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace

Result<InstallLayout> updatableInstall(const std::string& appRoot) {
  auto resolved = realpath(appRoot);
  if (!resolved) return fail("the application folder cannot be read: " + appRoot);
  auto refuse = [&](const std::string& why) {
    return fail(*resolved + " is no updatable install (" + std::string(kVersionsFolder) +
                "/<version> with a " + std::string(kCurrentLink) + " link to it): " + why);
  };
  std::string versions = dirName(*resolved);
  if (lastElement(versions) != kVersionsFolder) return refuse("it is not in a versions folder");
  std::string root = dirName(versions);
  std::string link = joinPath(root, kCurrentLink);
  std::error_code ec;
  if (!std::filesystem::is_symlink(link, ec)) return refuse(link + " is not a link");
  // Both sides are fully resolved, so the comparison holds even when appRoot was given through the
  // current link.
  auto current = realpath(link);
  if (!current || *current != *resolved) return refuse(link + " points elsewhere");
  return InstallLayout{root, lastElement(*resolved)};
}

Result<> installRelease(const InstallRequest& request, const PendingUpdate& update) {
  auto layout = updatableInstall(request.appRoot);
  if (!layout) return std::unexpected(layout.error());
  auto key = parseMinisignKey(request.publicKey);
  if (!key) return std::unexpected(key.error());
  if (!update.package) return fail("the release has no package");
  if (auto checked =
          checkPackage(*update.package, update.signature, *key, update.version, request.running);
      !checked) {
    return checked;
  }
  std::string versions = joinPath(layout->root, kVersionsFolder);
  // mkdtemp replaces the six X with a unique name and creates the folder for its owner alone. It
  // lies in the versions folder, beside the target, so that the later rename needs no copying
  // between file systems.
  std::string staging = joinPath(versions, std::string(kStagingPrefix) + "XXXXXX");
  if (::mkdtemp(staging.data()) == nullptr) {
    return sysFail("create staging folder", staging, errno);
  }
  UnpackLimits limits{.maxEntries = request.limits.entries,
                      .maxBytes = request.limits.unpackedBytes};
  auto prepared = [&]() -> Result<> {
    if (auto unpacked = unpackTarballBytes(*update.package, staging, limits); !unpacked) {
      return unpacked;
    }
    auto inside = readFile(joinPath(staging, kVersionFile), 256);
    if (!inside || versionFileText(*inside) != update.version) {
      return fail("the unpacked package's VERSION is not " + update.version);
    }
    std::string target = joinPath(versions, update.version);
    // This test must stay ahead of removeTree: the target would otherwise be the folder of the
    // running version.
    if (update.version == layout->version) return fail("version " + update.version + " runs");
    removeTree(target);  // what an earlier, unfinished installation left
    return renameFile(staging, target);
  }();
  // Each early return of the lambda lands here, so one cleanup covers a failed unpack, a wrong
  // VERSION and a failed rename.
  if (!prepared) {
    removeTree(staging);
    return prepared;
  }
  if (update.beforeInstall) update.beforeInstall();

  ProcessSpec helper;
  helper.argv = {joinPath(joinPath(request.appRoot, "bin"), kUpdateHelper),
                 "--root",
                 layout->root,
                 "--from",
                 layout->version,
                 "--to",
                 update.version,
                 "--wait-pid",
                 std::to_string(request.waitForPid != 0 ? request.waitForPid : ::getpid()),
                 "--data-dir",
                 request.dataDir};
  if (request.relaunch) helper.argv.push_back("--relaunch");
  helper.appendOut = "/dev/null";
  helper.appendErr = "/dev/null";
  helper.newSession = true;
  auto started = Process::start(helper);
  // When the start fails, the hook has already run and the new version folder stays in place; a
  // retry removes and replaces that folder.
  if (!started) return std::unexpected(started.error());
  (*started)->closeStdin();
  (*started)->release();
  return {};
}

}  // namespace brevant::shell
