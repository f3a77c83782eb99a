#include "server/api/routes.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/api/conversations.h"
#include "server/api/desktop_updates.h"
#include "server/api/feed_endpoint.h"
#include "server/core/activity.h"
#include "server/core/auth.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/core/feed.h"
#include "server/core/preferences.h"
#include "server/core/runtime.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr int64_t kCodeMax = 200;
constexpr int64_t kLabelMax = 50;
constexpr int64_t kModelMax = 50;
constexpr std::string_view kApiPrefix = "/api/";
constexpr std::string_view kDevicesPrefix = "/api/devices/";

// The host part of a remote address: "127.0.0.1:50432" gives "127.0.0.1", "[::1]:50432"
// gives "::1"; an address without a port part ("tunnel") is taken whole.
std::string remoteHost(std::string_view address) {
  if (address.starts_with('[')) {
    size_t close = address.find("]:");
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
    return std::string(address);
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.find(':', colon + 1) != std::string_view::npos) {
    return std::string(address);
  }
  return std::string(address.substr(0, colon));
}

void closeDeviceFeeds(App& app, Locked& lock, std::string_view deviceId,
                      std::string_view reason) {
  if (Feed* feed = feedOf(app)) feed->closeDevice(lock, deviceId, reason);
}

// One entry of a folder: its name and whether it is a folder itself (a link to a folder is
// not).
struct FolderEntry {
  std::string name;
  bool folder = false;
};

// The entries of a folder, sorted by name; the system's refusal as a Problem 400.
Result<std::vector<FolderEntry>> readFolder(const std::string& path) {
  auto refusal = [&](const char* step) {
    return fail(std::string(step) + " " + path + ": " + errnoText(errno));
  };
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return refusal("open");
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{dir};
  std::vector<FolderEntry> entries;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) return refusal("read");
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::lstat(joinPath(path, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), folder});
  }
  std::sort(entries.begin(), entries.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  return entries;
}

// ---- rows open to every caller that passed the host and origin gates ----

// Exchanges a setup token or pairing code for a device and its cookie.
Result<reply> pair(App& app, Locked& lock, net::Request& r, const std::string& origin) {
  auto in = body(app, lock, r);
  if (!in) return std::unexpected(in.error());
  auto code = text(in->get("code"), kCodeMax);
  if (!code) return std::unexpected(code.error());
  std::string label(kNewDeviceLabel);
  if (Value given = in->get("label"); !given.isNull()) {
    auto checked = text(given, kLabelMax);
    if (!checked) return std::unexpected(checked.error());
    label = *checked;
  }
  Value current = app.auth->Device(lock, r);
  auto made = app.auth->Redeem(lock, *code, label, remoteHost(r.remoteAddr), current);
  if (!made) return std::unexpected(made.error());
  const Value& fresh = made->device;
  // A phone that paired again under a new record: its old feeds belong to a device that
  // is gone.
  if (current.isObject() && str(current, "id") != str(fresh, "id") &&
      !boolean(current, "admin") && !boolean(fresh, "admin")) {
    closeDeviceFeeds(app, lock, str(current, "id"), kDeviceReplaced);
  }
  for (const std::string& id : app.auth->TakeReplaced(lock)) {
    closeDeviceFeeds(app, lock, id, kDeviceReplaced);
  }
  reply out;
  out.value = Value::object({{"ok", true}, {"admin", fresh.get("admin")}});
  out.header.emplace("Set-Cookie", Auth::Cookie(made->token, origin));
  return out;
}

// What the desktop shell probes and the page asks first: whether the caller is paired.
Result<reply> hello(App& app, Locked& lock, const net::Request& r) {
  std::string screen = app.unlocked(lock, [&] { return app.screenBuild(); });
  Value device = app.auth->Device(lock, r);
  Value admin = device.get("admin");
  reply out;
  out.value = Value::object({{"paired", !device.isNull()},
                             {"admin", admin.isBool() && admin.asBool()},
                             {"screen", screen}});
  // The cookie is renewed under its current name, also when it came under the earlier one.
  std::string token = loginToken(r);
  if (!device.isNull() && !token.empty()) {
    if (auto origin = app.auth->Origin(r)) {
      out.header.emplace("Set-Cookie", Auth::Cookie(token, *origin));
    }
  }
  return out;
}

// ---- rows for paired devices ----

// The folder browser: the subfolders of a work folder (the workspace root by default).
Result<reply> folders(App& app, Locked& lock, const net::Request& r) {
  std::string path = r.query("path");
  if (path.empty()) path = app.cfg.WorkspaceRoot;
  auto listed = app.unlocked(lock, [&]() -> Result<Value> {
    auto folder = workspaceFolder(path);
    if (!folder) return std::unexpected(folder.error());
    auto entries = readFolder(*folder);
    if (!entries) return std::unexpected(entries.error());
    Value list = Value::array();
    for (const FolderEntry& e : *entries) {
      if (!e.folder) continue;
      list.push(Value::object({{"name", e.name}, {"path", joinPath(*folder, e.name)}}));
    }
    // dirName gives the root itself at the root.
    return Value::object({{"path", *folder}, {"parent", dirName(*folder)}, {"folders", list}});
  });
  if (auto checked = requestCheck(app, lock, r)(); !checked) {
    return std::unexpected(checked.error());
  }
  if (!listed) return std::unexpected(listed.error());
  return answer(*listed);
}

// The suggested project folders: the visible folders of the workspace root.
Result<reply> workspaces(App& app, Locked& lock, const net::Request& r) {
  const std::string& root = app.cfg.WorkspaceRoot;
  auto listed = app.unlocked(lock, [&]() -> Result<Value> {
    auto entries = readFolder(root);
    if (!entries) return std::unexpected(entries.error());
    Value list = Value::array();
    for (const FolderEntry& e : *entries) {
      if (!e.folder || !visibleFolder(e.name)) continue;
      list.push(Value::object({{"name", e.name}, {"path", joinPath(root, e.name)}}));
    }
    return list;
  });
  if (auto checked = requestCheck(app, lock, r)(); !checked) {
    return std::unexpected(checked.error());
  }
  if (!listed) return std::unexpected(listed.error());
  return answer(*listed);
}

// The whole state, as the feed's first document has it, with who is asking.
Result<reply> state(App& app, Locked& lock, const Value& device) {
  Feed* feed = feedOf(app);
  if (feed == nullptr) return failStatus(404, std::string(kNoSuchRoute));
  Value doc = feed->fullState(lock);
  doc.set("admin", device.get("admin"));
  doc.set("deviceId", device.get("id"));
  return answer(doc);
}

Result<reply> pairingCode(App& app, Locked& lock, net::Request& r) {
  if (auto in = body(app, lock, r); !in) return std::unexpected(in.error());
  return answer(app.auth->Mint(lock));
}

Result<reply> preferencesRow(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return std::unexpected(in.error());
  return answer(
      postPreferences(app, lock, *in, [&app](Locked& held) { applyKeepAwake(app, held); }));
}

Result<reply> pushUnsubscribe(App& app, Locked& lock, net::Request& r) {
  if (auto in = body(app, lock, r); !in) return std::unexpected(in.error());
  // The record as it stands now: the lock was released while the body was read.
  auto device = app.auth->Require(lock, r, false);
  if (!device) return std::unexpected(device.error());
  device->erase("push");
  (void)app.store->Flush(lock);  // a failed save is logged and retried by the state file
  return answer(okTrue());
}

// Everything after the last "/" of the path.
std::string lastPart(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

Result<reply> nameDevice(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return std::unexpected(in.error());
  auto label = text(in->get("label"), kLabelMax);
  if (!label) return std::unexpected(label.error());
  if (!app.auth->NameDevice(lock, lastPart(r.path), *label)) {
    return failStatus(404, std::string(kDeviceMissing));
  }
  return answer(Value(app.auth->PublicDevices(lock)));
}

Result<reply> deviceModel(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return std::unexpected(in.error());
  auto model = text(in->get("model"), kModelMax);
  if (!model) return std::unexpected(model.error());
  auto device = app.auth->Require(lock, r, false);
  if (!device) return std::unexpected(device.error());
  app.auth->ReportModel(lock, *device, *model);
  return answer(okTrue());
}

Result<reply> removeDevice(App& app, Locked& lock, const net::Request& r,
                           const std::string& callerId) {
  std::string id = lastPart(r.path);
  if (id == callerId) return fail(std::string(kOwnDevice));
  app.auth->removeDevice(lock, id);
  (void)app.store->Flush(lock);
  closeDeviceFeeds(app, lock, id, kDeviceRevoked);
  return answer(okTrue());
}

}  // namespace

const RoutePatterns& routePatterns() {
  static const RoutePatterns patterns;
  return patterns;
}

const Value& okTrue() {
  static const Value ok = Value::object({{"ok", true}});
  return ok;
}

bool visibleFolder(std::string_view name) {
  return !name.starts_with('.') && !name.starts_with('_');
}

Check requestCheck(App& app, Locked& lock, const net::Request& r) {
  return [&app, &lock, &r]() -> Result<> {
    if (auto device = app.auth->Require(lock, r, false); !device) {
      return std::unexpected(device.error());
    }
    return {};
  };
}

namespace {

// ---- conversation rows ----

// A file name as one URL path segment: "$&+:=@" and "-_.~" stay as they are, so an
// apostrophe always appears as "%27".
std::string pathSegment(std::string_view name) { return percentEncode(name, "-_.~$&+:=@"); }

Result<reply> attachmentRow(App& app, Locked& lock, net::Request& r, const Value& conversation,
                            const std::string& attachmentId, const Check& check) {
  if (!app.attachments) return std::unexpected(notAvailable());
  if (r.method == "POST" && attachmentId.empty()) {
    if (str(conversation, "kind") == "agent") return fail(std::string(kAttachToOriginal));
    auto record = app.exclusive(lock, "upload:" + str(conversation, "id"), [&] {
      return app.attachments->Upload(lock, conversation, r, check, r.query("name"));
    });
    if (!record) return std::unexpected(record.error());
    return answer(*record, 201);
  }
  if (r.method == "GET" && !attachmentId.empty()) {
    auto found = app.attachments->Resolve(lock, conversation, Value::array({attachmentId}));
    if (!found) return std::unexpected(found.error());
    if (found->empty()) return fail(std::string(kUnsupportedAttachment));
    const Value& record = found->front();
    Value image = record.get("image");
    std::string disposition = image.isBool() && image.asBool() ? "inline" : "attachment";
    reply out;
    out.file = str(record, "path");
    out.fileCT = str(record, "mime");
    out.header.emplace("Cache-Control", "no-store");
    out.header.emplace("Content-Security-Policy", "default-src 'none'; sandbox");
    out.header.emplace("Content-Disposition", disposition + "; filename*=UTF-8''" +
                                                  pathSegment(lastElement(str(record, "name"))));
    return out;
  }
  return fail(std::string(kUnsupportedAttachment));
}

// The connectors of a conversation: the server offers no connector settings, so after
// the row's own gates every request answers 501.
Result<reply> connectorRow(const net::Request& r, const Value& conversation) {
  if (str(conversation, "kind") == "agent") return fail(std::string(kHelperConnectors));
  if (r.method != "GET" && r.method != "POST") {
    return failStatus(405, std::string(kUnsupportedRequest));
  }
  return std::unexpected(notAvailable());
}

// The skills of a folder: after the checks of the query, 501 as for a conversation.
Result<reply> folderSkills(const net::Request& r) {
  std::string provider = r.query("provider");
  if (provider != "claude" && provider != "codex") return fail(std::string(kChooseAgent));
  auto folder = workspaceFolder(r.query("cwd"));
  if (!folder) return std::unexpected(folder.error());
  return std::unexpected(notAvailable());
}

// The plan card's work: the server offers no plan execution, so a well-formed request
// answers 501 once its body has been read.
Result<reply> planRow(App& app, Locked& lock, net::Request& r) {
  if (r.method != "POST") return failStatus(405, std::string(kUnsupportedRequest));
  auto input = body(app, lock, r);
  if (!input) return std::unexpected(input.error());
  return std::unexpected(notAvailable());
}

// The rows under /api/sessions and the folder rows that go with them; nullopt when the path
// is none of them.
std::optional<Result<reply>> conversationRow(App& app, Locked& lock, net::Request& r,
                                             const std::string& deviceId) {
  const RoutePatterns& p = routePatterns();
  const std::string& path = r.path;
  Check check = requestCheck(app, lock, r);
  std::string id, second;
  auto conversation = [&]() { return app.store->Session(id); };

  if (path == "/api/sessions" && r.method == "POST") return createSession(app, lock, r, check);
  if (RE2::FullMatch(path, p.sessionRoute, &id, &second)) {
    return sessionAction(app, lock, r, id, second, deviceId, check);
  }
  if (RE2::FullMatch(path, p.uploadRoute, &id, &second)) {
    auto c = conversation();
    if (!c) return std::unexpected(c.error());
    return attachmentRow(app, lock, r, *c, second, check);
  }
  if (RE2::FullMatch(path, p.connectorRoute, &id)) {
    auto c = conversation();
    if (!c) return std::unexpected(c.error());
    return connectorRow(r, *c);
  }
  if (RE2::FullMatch(path, p.planRoute, &id, &second)) {
    if (auto c = conversation(); !c) return std::unexpected(c.error());
    return planRow(app, lock, r);
  }
  if (r.method == "GET" && RE2::FullMatch(path, p.skillsRoute, &id)) {
    if (auto c = conversation(); !c) return std::unexpected(c.error());
    return std::unexpected(notAvailable());
  }
  if (r.method == "GET" && path == "/api/skills") return folderSkills(r);
  if (r.method == "GET" && RE2::FullMatch(path, p.optionsRoute, &second)) {
    auto models = catalog(app, lock, second);
    if (!models) return std::unexpected(models.error());
    return answer(*models);
  }
  return std::nullopt;
}

}  // namespace

Result<reply> route(App& app, Locked& lock, net::ResponseWriter&, net::Request& r) {
  // The gates, in order.
  if (app.stopping) return failStatus(503, std::string(kStopping));
  auto origin = app.auth->Origin(r);
  if (!origin) return std::unexpected(origin.error());
  if (r.method != "GET") {
    if (auto same = app.auth->SameOrigin(r); !same) return std::unexpected(same.error());
  }

  const std::string& method = r.method;
  const std::string& path = r.path;

  // Rows that need no device.
  if (method == "POST" && path == "/api/pair") return pair(app, lock, r, *origin);
  if (method == "GET" && path == "/api/hello") return hello(app, lock, r);
  if (path.starts_with(kDesktopUpdatesPrefix)) return desktopUpdate(app, lock, r, path);
  if (!path.starts_with(kApiPrefix)) return staticFile(app, r, path);

  // Every other path needs a paired device; rows for the admin device check it first.
  auto device = app.auth->Require(lock, r, false);
  if (!device) return std::unexpected(device.error());
  const std::string callerId = str(*device, "id");
  auto admin = [&]() -> Result<> {
    if (auto d = app.auth->Require(lock, r, true); !d) return std::unexpected(d.error());
    return {};
  };

  if (method == "GET" && path == "/api/folders") return folders(app, lock, r);
  if (method == "GET" && path == "/api/state") return state(app, lock, *device);
  if (method == "POST" && path == "/api/pairing-code") {
    if (auto a = admin(); !a) return std::unexpected(a.error());
    return pairingCode(app, lock, r);
  }
  if (method == "GET" && path == "/api/devices") {
    if (auto a = admin(); !a) return std::unexpected(a.error());
    return answer(Value(app.auth->PublicDevices(lock)));
  }
  if (method == "POST" && path == "/api/desktop-permission") {
    auto granted = requestDesktopPermission(app, lock);
    if (!granted) return std::unexpected(granted.error());
    return answer(*granted);
  }
  if (method == "POST" && path == "/api/preferences") return preferencesRow(app, lock, r);
  if (method == "POST" && path == "/api/push/unsubscribe") return pushUnsubscribe(app, lock, r);
  if (method == "POST" && path.starts_with(kDevicesPrefix)) {
    if (auto a = admin(); !a) return std::unexpected(a.error());
    return nameDevice(app, lock, r);
  }
  if (method == "POST" && path == "/api/device-model") return deviceModel(app, lock, r);
  if (method == "DELETE" && path.starts_with(kDevicesPrefix)) {
    if (auto a = admin(); !a) return std::unexpected(a.error());
    return removeDevice(app, lock, r, callerId);
  }
  if (method == "GET" && path == "/api/workspaces") return workspaces(app, lock, r);
  if (auto row = conversationRow(app, lock, r, callerId)) return std::move(*row);

  return failStatus(404, std::string(kNoSuchRoute));
}

std::unique_ptr<FrontDoor> frontDoor(App& app) {
  auto door = std::make_unique<FrontDoor>(app);
  door->route = [&app](Locked& lock, net::ResponseWriter& w, net::Request& r) {
    return route(app, lock, w, r);
  };
  door->serveFeed = [&app](net::ResponseWriter& w, net::Request& r) { serveFeed(app, w, r); };
  return door;
}

}  // namespace brevant
