#include "server/api/desktop_updates.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "base/files.h"
#include "server/core/auth.h"

namespace brevant {
namespace {

constexpr std::string_view kGet = "GET";
constexpr std::string_view kJSONSuffix = ".json";

std::unexpected<Problem> notFound() { return fail(ErrorKind::NotFound, std::string(kNoSuchRoute)); }

}  // namespace

Result<Reply> desktopUpdate(App& app, Locked&, const net::Request& r, std::string_view path) {
  if (!path.starts_with(kDesktopUpdatesPrefix)) return notFound();
  std::string name(path.substr(kDesktopUpdatesPrefix.size()));
  if (r.method != kGet || viaTunnel(r)) return notFound();
  // `updateFileName`: no separators, so the name stays inside the folder.
  static const RE2 updateFileName("^[A-Za-z0-9._ -]+$");
  if (!RE2::FullMatch(name, updateFileName)) return notFound();

  // A plain file only: "." and ".." lead to folders, and a link could lead anywhere.
  std::string file = joinPath(joinPath(app.cfg().DataDir, kDesktopUpdatesFolder), name);
  struct stat st;
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();

  Reply out;
  out.status = 200;
  out.file = file;
  out.fileCT = name.ends_with(kJSONSuffix) ? "application/json" : "application/octet-stream";
  out.header["Cache-Control"] = "no-store";
  return out;
}

}  // namespace brevant
