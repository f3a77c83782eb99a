/*
 * Takes a page's reveal request through to a visible window. readRevealRequest turns the JSON
 * argument into two texts. revealBlocking then runs the checker as a child process and hands the
 * path it prints to showInFileManager, which tries the session bus before the opener. The steps
 * share no state, and every failure comes back as the text the page is to show.
 */
#include "shell/reveal/reveal.h"

#include <gio/gio.h>

#include <cstdlib>

#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "shell/bridge/command.h"
#include "shell/server/settings.h"
#include "shell/texts.h"

namespace brevant::shell {
namespace {

// Both output streams are kept up to this size; a checker that prints more is ended.
constexpr size_t kCheckOutputCap = 64 * 1024;

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

std::expected<RevealRequest, std::string> readRevealRequest(const Value& value) {
  Value members[2];
  constexpr const char* kNames[] = {"sessionId", "path"};
  if (value.isObject()) {
    // A missing name is reported in this order, so {} names sessionId. Other members are ignored,
    // while an array must hold exactly two elements.
    for (int i = 0; i < 2; ++i) {
      if (!value.contains(kNames[i])) return std::unexpected(missingField(kNames[i]));
      members[i] = value.get(kNames[i]);
    }
  } else if (value.isArray()) {
    if (value.size() < 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct RevealRequest with 2 elements");
    }
    if (value.size() > 2) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected fewer elements in array");
    }
    members[0] = value.at(0);
    members[1] = value.at(1);
  } else {
    return std::unexpected(invalidType(value, "struct RevealRequest"));
  }
  // Types are checked only after both values were found: {"sessionId":7} is answered with the
  // missing path, not with the wrong type.
  for (const Value& m : members) {
    if (!m.isString()) return std::unexpected(invalidType(m, "a string"));
  }
  return RevealRequest{members[0].asString(), members[1].asString()};
}

std::expected<std::string, std::string> checkRevealable(const RevealJob& job,
                                                        const RevealPrograms& programs) {
  RunOptions run;
  // Each text is an argument of its own, so spaces, quotes and backslashes reach the checker
  // unchanged.
  run.cmd.argv = {joinPath(job.appRoot, kServerProgramPath), "reveal-check", job.sessionId,
                  job.path};
  run.cmd.env = {"BREVANT_DATA_DIR=" + job.dataDir};
  run.cmd.inputNull = true;
  run.timeout = programs.checkLimit;
  run.outputCap = kCheckOutputCap;
  run.endAtCap = true;
  auto done = brevant::run(run);
  // Must come before either stream is read: output cut at the cap could hold just the front of a
  // path or message.
  if (!done || done->timedOut || done->outTruncated || done->errTruncated ||
      done->status.code < 0) {
    return failure(kRevealCheckFailed);
  }
  if (done->status.code != 0) {
    std::string message(trim(validUTF8(done->err)));
    return failure(message.empty() ? kRevealCheckFailed : message);
  }
  std::string path(trim(validUTF8(done->out)));
  // The checker prints an absolute path; anything else is not shown.
  if (!path.starts_with('/')) return failure(kRevealCheckFailed);
  return path;
}

std::expected<void, std::string> showInFileManager(const std::string& path,
                                                   const RevealPrograms& programs) {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    std::string uri = fileURI(path);
    const char* uris[] = {uri.c_str(), nullptr};
    // A null reply stands for any failure here, such as no file manager or no answer within
    // busLimit, and leads on to the opener. The call takes over the floating GVariant of its
    // arguments.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<int>(programs.busLimit.count()), nullptr, nullptr);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // The opener may stay with the program it starts, so it runs in a session of its own
  // that setsid leaves at once; the folder, an absolute path, cannot pass for an option.
  const char* searchPath = std::getenv("PATH");
  // Looked up beforehand because setsid --fork returns without telling whether the forked program
  // could be run.
  std::string opener = lookPath(programs.opener, searchPath ? searchPath : "/usr/bin:/bin");
  if (opener.empty()) return failure(kRevealOpenFailed);
  RunOptions open;
  open.cmd.argv = {"setsid", "--fork", opener, dirName(path)};
  open.cmd.inputNull = true;
  open.cmd.appendOut = open.cmd.appendErr = "/dev/null";
  open.timeout = programs.busLimit;
  auto done = brevant::run(open);
  // Success means that setsid did its part; what the opener does later is not known here.
  if (!done || done->status.code != 0) return failure(kRevealOpenFailed);
  return {};
}

std::expected<void, std::string> revealBlocking(const RevealJob& job,
                                                const RevealPrograms& programs) {
  auto path = checkRevealable(job, programs);
  // A refusal ends the work before the bus or the opener is touched.
  if (!path) return std::unexpected(path.error());
  return showInFileManager(*path, programs);
}

}  // namespace brevant::shell
