// The read-only route `/desktop-updates/`: update files that the desktop shell fetches from
// the `desktop-updates` folder of the data folder when its update address points at the
// local server. The server never writes that folder.
#pragma once

#include <string_view>

#include "base/problem.h"
#include "net/http.h"
#include "server/api/http.h"
#include "server/core/app.h"

namespace brevant {

inline constexpr std::string_view kDesktopUpdatesPrefix = "/desktop-updates/";
inline constexpr std::string_view kDesktopUpdatesFolder = "desktop-updates";

// Answers a local GET for a plain file of the folder whose name holds only letters, digits,
// ".", "_", " " and "-": the file, "no-store", and "application/json" for a name ending in
// ".json", else "application/octet-stream". Every refusal (another method, a tunnelled
// request, a bad name, a missing file or one that is no plain file) is the same 404
// "요청을 찾을 수 없습니다.", so a caller cannot tell them apart. path is the request's
// decoded path. Called by the route table with the lock held.
Result<Reply> desktopUpdate(App& app, Locked& lock, const net::Request& r, std::string_view path);

}  // namespace brevant
