#include "server/api/routes.h"

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/reveal_folder.h"
#include "server/agents/claude.h"
#include "server/agents/claude_tasks.h"
#include "server/api/conversations.h"
#include "server/api/desktop_updates.h"
#include "server/api/feed_endpoint.h"
#include "server/core/accounts.h"
#include "server/core/activity.h"
#include "server/core/auth.h"
#include "server/core/catalog.h"
#include "server/core/conversation.h"
#include "server/core/feed.h"
#include "server/core/preferences.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"
#include "server/core/texts.h"
#include "server/flow/sections.h"
#include "server/records/feedback.h"
#include "server/records/work_log.h"
#include "server/remote/push.h"
#include "server/remote/texts.h"
#include "server/workspace/attachments.h"
#include "server/workspace/work_copies.h"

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

void closeDeviceFeeds(App& app, Locked& lock, std::string_view deviceId, std::string_view reason) {
  if (Feed* feed = feedOf(app)) feed->closeDevice(lock, deviceId, reason);
}

// ---- rows open to every caller that passed the host and origin gates ----

// Exchanges a setup token or pairing code for a device and its cookie.
Result<Reply> pair(App& app, Locked& lock, net::Request& r, const std::string& origin) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  auto code = text(in->get("code"), kCodeMax);
  if (!code) return propagate(code);
  std::string label(kNewDeviceLabel);
  if (Value given = in->get("label"); !given.isNull()) {
    auto checked = text(given, kLabelMax);
    if (!checked) return propagate(checked);
    label = *checked;
  }
  Value current = app.auth()->Device(lock, r);
  auto made = app.auth()->Redeem(lock, *code, label, remoteHost(r.remoteAddr), current);
  if (!made) return propagate(made);
  const Value& fresh = made->device;
  // A phone that paired again under a new record: its old feeds belong to a device that
  // is gone.
  if (current.isObject() && Device(current).id() != Device(fresh).id() &&
      !Device(current).admin() && !Device(fresh).admin()) {
    closeDeviceFeeds(app, lock, Device(current).id(), kDeviceReplaced);
  }
  for (const std::string& id : app.auth()->TakeReplaced(lock)) {
    closeDeviceFeeds(app, lock, id, kDeviceReplaced);
  }
  Reply out;
  out.value = Value::object({{"ok", true}, {"admin", Device(fresh).adminValue()}});
  out.header.emplace("Set-Cookie", Auth::Cookie(made->token, origin));
  return out;
}

// What the desktop shell probes and the page asks first: whether the caller is paired.
Result<Reply> hello(App& app, Locked& lock, const net::Request& r) {
  std::string screen = app.unlocked(lock, [&] { return app.screenBuild(); });
  Value device = app.auth()->Device(lock, r);
  Reply out;
  out.value = Value::object(
      {{"paired", !device.isNull()}, {"admin", Device(device).admin()}, {"screen", screen}});
  // The cookie is renewed under its current name, also when it came under the earlier one.
  std::string token = loginToken(r);
  if (!device.isNull() && !token.empty()) {
    if (auto origin = app.auth()->Origin(r)) {
      out.header.emplace("Set-Cookie", Auth::Cookie(token, *origin));
    }
  }
  return out;
}

// ---- rows for paired devices ----

// The Problem code of a folder that does not exist, which the folder rows answer with
// what the page needs to offer making it.
constexpr std::string_view kFolderMissingCode = "FOLDER_MISSING";

// True when nothing at all is at the absolute path (a dangling link or an unreadable
// parent is something else).
bool absent(const std::string& path) {
  struct stat st;
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::unexpected<Problem> folderMissing() {
  return fail(ErrorKind::NotFound, std::string(kFolderMissing), std::string(kFolderMissingCode));
}

// The subfolders of a work folder: {"path", "parent", "folders"}. Reads the disk; runs with
// the lock released. A folder that does not exist fails with kFolderMissingCode; every
// failure is worded for the user, never the system's own error text.
Result<Value> folderListing(const std::string& path) {
  if (absent(path)) return folderMissing();
  auto folder = workspaceFolder(path);
  if (!folder) return propagate(folder);
  auto entries = listFolder(*folder);
  if (!entries) return fail(std::string(kFolderUnreadable));
  Value list = Value::array();
  for (const FolderEntry& e : *entries) {
    if (!e.folder()) continue;
    list.push(Value::object({{"name", e.name}, {"path", joinPath(*folder, e.name)}}));
  }
  // dirName gives the root itself at the root.
  return Value::object({{"path", *folder}, {"parent", dirName(*folder)}, {"folders", list}});
}

// A failed folder read as the folder rows answer it: a missing folder is 404 with
// `missing`, its absolute `path` and whether it is the configured workspace `root`, which
// the page offers to make; other failures pass on.
Result<Reply> folderFailure(const Problem& failure, const std::string& path, bool root) {
  if (failure.Code != kFolderMissingCode) return std::unexpected(failure);
  Value reply = Value::object({{"error", root ? kWorkspaceRootMissing : kFolderMissing},
                               {"missing", true},
                               {"path", cleanPath(path)},
                               {"root", root}});
  return answer(reply, 404);
}

// The folder browser: the subfolders of any absolute folder (the workspace root by default).
Result<Reply> folders(App& app, Locked& lock, const net::Request& r) {
  const std::string& root = app.cfg().WorkspaceRoot;
  std::string path = r.query("path");
  if (path.empty()) path = root;
  const bool isRoot = cleanPath(path) == cleanPath(root);
  auto listed = app.unlocked(lock, [&] { return folderListing(path); });
  if (auto checked = requestCheck(app, lock, r)(); !checked) {
    return propagate(checked);
  }
  if (!listed) return folderFailure(listed.error(), path, isRoot);
  return answer(*listed);
}

// Makes the configured workspace root ({"create": "root"}; the client names no path) and
// answers its listing as the folder browser does.
Result<Reply> makeWorkspaceRoot(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  if (in->get("create") != Value("root")) return fail(std::string(kCheckInput));
  const std::string root = app.cfg().WorkspaceRoot;
  auto listed = app.unlocked(lock, [&]() -> Result<Value> {
    if (auto made = makeDirs(root); !made) {
      // The system's reason goes to the log; the page gets the user's words.
      app.logf("Workspace root: %s", made.error().Message.c_str());
      return fail(std::string(kWorkspaceRootNotMade));
    }
    return folderListing(root);
  });
  if (auto checked = requestCheck(app, lock, r)(); !checked) {
    return propagate(checked);
  }
  if (!listed) return folderFailure(listed.error(), root, true);
  return answer(*listed);
}

// The suggested project folders: the visible folders of the workspace root. A root that
// does not exist yet answers as the folder browser does for it.
Result<Reply> workspaces(App& app, Locked& lock, const net::Request& r) {
  const std::string& root = app.cfg().WorkspaceRoot;
  auto listed = app.unlocked(lock, [&]() -> Result<Value> {
    if (absent(root)) return folderMissing();
    auto entries = listFolder(root);
    if (!entries) return fail(std::string(kFolderUnreadable));
    Value list = Value::array();
    for (const FolderEntry& e : *entries) {
      if (!e.folder() || !visibleFolder(e.name)) continue;
      list.push(Value::object({{"name", e.name}, {"path", joinPath(root, e.name)}}));
    }
    return list;
  });
  if (auto checked = requestCheck(app, lock, r)(); !checked) {
    return propagate(checked);
  }
  if (!listed) return folderFailure(listed.error(), root, true);
  return answer(*listed);
}

// The whole state, as the feed's first document has it, with who is asking.
Result<Reply> state(App& app, Locked& lock, const Value& device) {
  Feed* feed = feedOf(app);
  if (feed == nullptr) return fail(ErrorKind::NotFound, std::string(kNoSuchRoute));
  Value doc = feed->fullState(lock);
  doc.set("admin", Device(device).adminValue());
  doc.set("deviceId", Device(device).idValue());
  return answer(doc);
}

Result<Reply> pairingCode(App& app, Locked& lock, net::Request& r) {
  if (auto in = body(app, lock, r); !in) return propagate(in);
  return answer(app.auth()->Mint(lock));
}

Result<Reply> preferencesRow(App& app, KeepAwake& keepAwake, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  return answer(
      postPreferences(app, lock, *in, [&keepAwake](Locked& held) { keepAwake.apply(held); }));
}

Result<Reply> pushUnsubscribe(App& app, Locked& lock, net::Request& r) {
  if (auto in = body(app, lock, r); !in) return propagate(in);
  // The record as it stands now: the lock was released while the body was read.
  auto device = app.auth()->Require(lock, r, false);
  if (!device) return propagate(device);
  device->erase("push");
  (void)app.store().Flush(lock);  // a failed save is logged and retried by the state file
  return answer(okTrue());
}

Result<Reply> pushKey(Push* pushOrNull, Locked& lock) {
  if (!pushOrNull) return std::unexpected(notAvailable());
  std::string key = pushOrNull->PublicKey(lock);
  if (key.empty()) return fail(ErrorKind::Invalid, std::string(kPushUnavailable));
  return answer(Value::object({{"key", key}}));
}

Result<Reply> pushSubscribe(App& app, Push* pushOrNull, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  auto record = pushSubscription(*in, app.cfg().PushLoopback);
  if (!record) return propagate(record);
  if (!pushOrNull) return std::unexpected(notAvailable());
  Push& push = *pushOrNull;
  if (push.PublicKey(lock).empty()) return fail(ErrorKind::Invalid, std::string(kPushUnavailable));
  // The record as it stands now: the lock was released while the body was read.
  auto device = app.auth()->Require(lock, r, false);
  if (!device) return propagate(device);
  bool renewed = str(Device(*device).push(), "endpoint") != str(*record, "endpoint");
  Device(*device).setPush(*record);
  (void)app.store().Flush(lock);  // a failed save is logged and retried by the state file
  if (renewed && in->get("confirm") == Value(true)) push.SendTest(lock, *record);
  return answer(okTrue());
}

// The relay settings: the configured default relay, or the address and token given.
Result<Reply> relayRow(App& app, Relay& relay, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  if (auto admin = app.auth()->Require(lock, r, true); !admin) return propagate(admin);
  if (in->get("useDefault") == Value(true)) {
    if (app.cfg().DefaultRelay.empty())
      return fail(ErrorKind::Invalid, std::string(kRelayNoDefault));
    auto configured = relay.Configure(lock, Value::object({{"url", app.cfg().DefaultRelay}}));
    if (!configured) return propagate(configured);
    app.store().Data.erase("relay");
  } else {
    if (auto configured = relay.Configure(lock, *in); !configured) {
      return propagate(configured);
    }
    app.store().Data.set("relay", relay.Settings(lock));
  }
  (void)app.store().Flush(lock);  // a failed save is logged and retried by the state file
  app.changed(lock);
  return answer(relay.View(lock));
}

// Everything after the last "/" of the path.
std::string lastPart(std::string_view path) {
  return std::string(path.substr(path.rfind('/') + 1));
}

Result<Reply> nameDevice(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  auto label = text(in->get("label"), kLabelMax);
  if (!label) return propagate(label);
  if (!app.auth()->NameDevice(lock, lastPart(r.path), *label)) {
    return fail(ErrorKind::NotFound, std::string(kDeviceMissing));
  }
  return answer(Value(app.auth()->PublicDevices(lock)));
}

Result<Reply> deviceModel(App& app, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  auto model = text(in->get("model"), kModelMax);
  if (!model) return propagate(model);
  auto device = app.auth()->Require(lock, r, false);
  if (!device) return propagate(device);
  app.auth()->ReportModel(lock, *device, *model);
  return answer(okTrue());
}

Result<Reply> removeDevice(App& app, Locked& lock, const net::Request& r,
                           const std::string& callerId) {
  std::string id = lastPart(r.path);
  if (id == callerId) return fail(std::string(kOwnDevice));
  app.auth()->removeDevice(lock, id);
  closeDeviceFeeds(app, lock, id, kDeviceRevoked);
  (void)app.store().Flush(lock);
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
    if (auto device = app.auth()->Require(lock, r, false); !device) {
      return propagate(device);
    }
    return {};
  };
}

namespace {

// ---- conversation rows ----

// A file name as one URL path segment: "$&+:=@" and "-_.~" stay as they are, so an
// apostrophe always appears as "%27".
std::string pathSegment(std::string_view name) { return percentEncode(name, "-_.~$&+:=@"); }

Result<Reply> attachmentRow(App& app, Attachments& attachments, Locked& lock, net::Request& r,
                            const Value& conversation, const std::string& attachmentId,
                            const Check& check) {
  if (r.method == "POST" && attachmentId.empty()) {
    if (Conversation(conversation).isAgent()) return fail(std::string(kAttachToOriginal));
    auto record = app.exclusive(lock, "upload:" + Conversation(conversation).id(), [&] {
      return attachments.Upload(lock, conversation, r, check, r.query("name"));
    });
    if (!record) return propagate(record);
    return answer(*record, 201);
  }
  if (r.method == "GET" && !attachmentId.empty()) {
    auto found = attachments.Resolve(lock, conversation, Value::array({attachmentId}));
    if (!found) return propagate(found);
    if (found->empty()) return fail(std::string(kUnsupportedAttachment));
    const Attachment record(found->front());
    std::string disposition = record.image() ? "inline" : "attachment";
    Reply out;
    out.file = record.path();
    out.fileCT = record.mime();
    out.header.emplace("Cache-Control", "no-store");
    out.header.emplace("Content-Security-Policy", "default-src 'none'; sandbox");
    out.header.emplace("Content-Disposition", disposition + "; filename*=UTF-8''" +
                                                  pathSegment(lastElement(record.name())));
    return out;
  }
  return fail(std::string(kUnsupportedAttachment));
}

// The longest connector name, in UTF-16 units.
constexpr int64_t kConnectorNameMax = 200;

// The connectors of a conversation: listed (the listing may release the lock), or one
// switched on or off.
Result<Reply> connectorRow(App& app, ConnectorSettings* connectors, Locked& lock, net::Request& r,
                           const Value& conversation, const Check& check) {
  if (Conversation(conversation).isAgent()) return fail(std::string(kHelperConnectors));
  if (r.method != "GET" && r.method != "POST") {
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));
  }
  if (r.method == "GET") {
    if (!connectors) return std::unexpected(notAvailable());
    auto listed = connectors->Connectors(lock, conversation);
    if (!listed) return propagate(listed);
    if (auto checked = check(); !checked) return propagate(checked);
    return answer(*listed);
  }
  auto input = body(app, lock, r);
  if (!input) return propagate(input);
  if (auto active = requireActive(conversation); !active) return propagate(active);
  auto name = text(input->get("name"), kConnectorNameMax);
  if (!name) return propagate(name);
  Value on = input->get("on");
  if (!connectors) return std::unexpected(notAvailable());
  if (auto set = connectors->SetConnector(lock, conversation, *name, on.isBool() && on.asBool());
      !set) {
    return propagate(set);
  }
  return answer(okTrue());
}

// The skill list of a conversation's or a folder's agent; the reading may release the lock.
Result<Reply> skillList(SkillCatalog* skillsOrNull, Locked& lock, const net::Request& r,
                        const Value& conversation, const Check& check) {
  if (!skillsOrNull) return std::unexpected(notAvailable());
  auto list = skillsOrNull->Read(lock, conversation, r.query("refresh") == "1");
  if (!list) return propagate(list);
  if (auto checked = check(); !checked) return propagate(checked);
  return answer(*list);
}

// The skills of a folder the page names, for the agent it names.
Result<Reply> folderSkills(SkillCatalog* skillsOrNull, Locked& lock, const net::Request& r,
                           const Check& check) {
  std::string provider = r.query("provider");
  if (!parseProvider(provider)) return fail(std::string(kChooseAgent));
  auto folder = workspaceFolder(r.query("cwd"));
  if (!folder) return propagate(folder);
  return skillList(skillsOrNull, lock, r, Value::object({{"provider", provider}, {"cwd", *folder}}),
                   check);
}

// The longest process id a stop request may name, in UTF-16 units.
constexpr int64_t kProcessIdMax = 100;

// The item ids of the query `items`, at most the first kTaskItemsMax.
std::vector<std::string> taskItems(const std::string& items) {
  std::vector<std::string> ids;
  if (items.empty()) return ids;
  std::string_view rest = items;
  while (ids.size() < kTaskItemsMax) {
    size_t comma = rest.find(',');
    ids.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

// A conversation's local development servers, read for its folder with the lock released;
// or its background tasks: listed (a Codex conversation's from its agent, a Claude
// conversation's output tails of the named tool items) or one stopped.
Result<Reply> runtimeRow(App& app, const Drivers& drivers, Locked& lock, net::Request& r,
                         const WorkspaceViews& views, const Value& conversation,
                         const std::string& what, const Check& check) {
  if (what == "local-servers" && r.method == "GET") {
    if (!views.localServers) return std::unexpected(notAvailable());
    const std::string folder = Conversation(conversation).cwd();
    auto servers = app.unlocked(lock, [&] { return views.localServers(folder); });
    if (!servers) return propagate(servers);
    if (auto checked = check(); !checked) return propagate(checked);
    return answer(*servers);
  }
  const Provider provider = providerOf(conversation);
  if (what == "background-tasks" && r.method == "GET") {
    Value tasks = Value::array();
    if (capabilitiesOf(provider).backgroundTasks) {
      auto* work = drivers.ability<BackgroundWork>(provider);
      if (!work) return std::unexpected(notAvailable());
      auto listed = work->BackgroundTasks(lock, conversation);
      if (!listed) return propagate(listed);
      tasks = *listed;
    } else if (std::vector<std::string> ids = taskItems(r.query("items")); !ids.empty()) {
      tasks = claudeTaskOutputs(app, lock, conversation, ids);
    }
    if (auto checked = check(); !checked) return propagate(checked);
    return answer(Value::object({{"tasks", tasks}, {"checkedAt", nowISO()}}));
  }
  if (what == "background-tasks" && r.method == "POST") {
    auto input = body(app, lock, r);
    if (!input) return propagate(input);
    if (auto active = requireActive(conversation); !active) return propagate(active);
    Value action = input->get("action");
    if (!action.isString() || action.asString() != "stop") {
      return fail(std::string(kCheckTaskRequest));
    }
    auto processId = text(input->get("processId"), kProcessIdMax);
    if (!processId) return propagate(processId);
    Authorize authorize = [&check, conversation]() -> Result<> {
      if (auto checked = check(); !checked) return checked;
      return requireActive(conversation);
    };
    auto* stopper = drivers.abilityOf<BackgroundTaskStop>(conversation);
    if (!stopper) return std::unexpected(notAvailable());
    return then(stopper->StopBackgroundTask(lock, conversation, *processId, authorize),
                [](Value out) { return answer(out); });
  }
  return fail(std::string(kUnsupportedTaskRequest));
}

// The plan card's work ("start" or "revise"), under the conversation's busy key and pending
// operation. A plan started in a child runs its part there under the child's own.
Result<Reply> planRow(App& app, FlowActions& flow, Locked& lock, net::Request& r,
                      const Value& conversation, const std::string& action, const Check& check) {
  if (r.method != "POST")
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));
  auto input = body(app, lock, r);
  if (!input) return propagate(input);
  const std::string id = Conversation(conversation).id();
  return app.exclusive(lock, id, [&]() -> Result<Reply> {
    return app.cancellable(lock, id, check, [&](const Authorize& authorize) -> Result<Reply> {
      if (action == "revise") {
        return then(flow.revisePlan(lock, conversation, input->get("planId"), authorize), [&] {
          return answer(Value::object({{"sessionId", id}}));
        });
      }
      TargetRunner runner = [&](const Value& target, const RunFn& run) -> Result<Value> {
        if (target.sameObj(conversation)) return run(authorize);
        const std::string targetId = Conversation(target).id();
        return app.exclusive(lock, targetId, [&]() -> Result<Value> {
          return app.cancellable(lock, targetId, check, run);
        });
      };
      return then(flow.startPlan(lock, conversation, *input, authorize, runner),
                  [](Value out) { return answer(std::move(out)); });
    });
  });
}

// The longest search text the tree takes, in UTF-16 units.
constexpr int64_t kTreeQueryMax = 200;

// The comparison base of a workspace view: empty (git), "git" or "snapshot".
Result<> checkBase(const net::Request& r) {
  std::string base = r.query("base");
  if (!base.empty() && base != "git" && base != "snapshot") {
    return fail(std::string(kChooseBaseAgain));
  }
  return {};
}

// Runs a workspace read with the lock released; its error, else the device check again,
// then 200 with its object.
template <typename Read>
Result<Reply> readUnlocked(App& app, Locked& lock, const Check& check, Read&& read) {
  Result<Value> out = app.unlocked(lock, std::forward<Read>(read));
  if (!out) return propagate(out);
  if (auto checked = check(); !checked) return propagate(checked);
  return answer(*out);
}

// Saves a baseline of the work folder with the lock released; one capture of a folder text
// runs at a time. The capture's authorize takes the lock for the device check, and the
// device is checked once more before the answer.
Result<Reply> captureBaseline(App& app, Locked& lock, const WorkspaceViews& views,
                              const std::string& folder, const Check& check) {
  return app.exclusive(lock, "baseline:" + folder, [&]() -> Result<Reply> {
    auto authorize = [&]() -> Result<> {
      lock.lock();
      struct Release {
        Locked& l;
        ~Release() { l.unlock(); }
      } release{lock};
      return check();
    };
    return readUnlocked(app, lock, check, [&] { return views.capture(folder, authorize); });
  });
}

// The workspace views of a conversation: its folder's tree, file previews, change list and
// baseline capture. A view the server lacks answers 501 after the row's own checks.
Result<Reply> filesRow(App& app, Locked& lock, net::Request& r, const WorkspaceViews& views,
                       const Value& conversation, const std::string& view, const Check& check) {
  if (r.method == "POST" && view == "baseline") {
    auto input = body(app, lock, r);
    if (!input) return propagate(input);
    if (!views.capture) return std::unexpected(notAvailable());
    return captureBaseline(app, lock, views, Conversation(conversation).cwd(), check);
  }
  if (r.method != "GET" || view == "baseline") {
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedFileRequest));
  }
  if (auto base = checkBase(r); !base) return propagate(base);
  const std::string folder = Conversation(conversation).cwd();
  const std::string path = r.query("path");
  if (view == "tree" && views.tree) {
    const std::string query = jsSlice(r.query("query"), 0, kTreeQueryMax);
    const bool hidden = r.query("hidden") == "true";
    return readUnlocked(app, lock, check, [&] { return views.tree(folder, path, query, hidden); });
  }
  if (view == "preview" && views.preview) {
    return readUnlocked(app, lock, check, [&] { return views.preview(folder, path); });
  }
  if (view == "changes" && views.changes) {
    std::string base = r.query("base");
    if (base.empty()) base = "git";
    return readUnlocked(app, lock, check, [&] { return views.changes(folder, base); });
  }
  if (view == "diff" && views.diff) {
    std::string base = r.query("base");
    if (base.empty()) base = "git";
    return readUnlocked(app, lock, check, [&] { return views.diff(folder, path, base); });
  }
  return std::unexpected(notAvailable());
}

// The files of any folder of the PC, named by its absolute path: its top folder's listing
// or a search by path, hidden entries not shown.
Result<Reply> folderFiles(App& app, Locked& lock, const net::Request& r,
                          const WorkspaceViews& views, const Check& check) {
  if (!views.tree) return std::unexpected(notAvailable());
  const std::string cwd = r.query("cwd");
  const std::string query = jsSlice(r.query("query"), 0, kTreeQueryMax);
  return readUnlocked(app, lock, check, [&]() -> Result<Value> {
    auto folder = workspaceFolder(cwd);
    if (!folder) return propagate(folder);
    return views.tree(*folder, "", query, false);
  });
}

// Whether a work copy can be made of a folder: {"reason"}, empty when it can. git runs with
// the lock released.
Result<Reply> workCopyCheck(App& app, Locked& lock, const net::Request& r, const Check& check) {
  const std::string path = r.query("path");
  return readUnlocked(app, lock, check, [&]() -> Result<Value> {
    auto folder = workspaceFolder(path);
    if (!folder) return propagate(folder);
    auto root = workCopyRoot(*folder);
    return Value::object({{"reason", root ? std::string() : root.error().Message}});
  });
}

// The file actions of a conversation's folder. The item's description and the actions run
// with the lock held, so the busy test of the mutation check and the rename see the same
// conversations; the trash list reads only the disk and runs with the lock released.
Result<Reply> actionsRow(App& app, Locked& lock, net::Request& r, const WorkspaceViews& views,
                         const Value& conversation, const std::string& action, const Check& check) {
  const bool get = r.method == "GET";
  const bool post = r.method == "POST";
  const bool known = (get && (action == "inspect" || action == "trash")) ||
                     (post && (action == "trash" || action == "rename" || action == "restore"));
  if (!known) return fail(std::string(kUnsupportedFileRequest));
  if (!views.actions) return std::unexpected(notAvailable());
  const WorkspaceActions& actions = *views.actions;
  const std::string folder = Conversation(conversation).cwd();
  if (get && action == "inspect") {
    return then(actions.Inspect(folder, Value(r.query("path"))),
                [](Value item) { return answer(item); });
  }
  if (get) return readUnlocked(app, lock, check, [&] { return actions.List(folder); });
  auto input = body(app, lock, r);
  if (!input) return propagate(input);
  Check authorize = mutationCheck(app, lock, conversation, check);
  return then(actions.Mutate(folder, action, *input, authorize, app.store().Sessions),
              [](Value out) { return answer(out); });
}

// ---- agent sign-in rows ----

// The action of a sign-in request: its body read, then the admin gate again, since the lock
// was released while the body came.
Result<std::string> signInAction(App& app, Locked& lock, net::Request& r, Value& input) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  if (auto admin = app.auth()->Require(lock, r, true); !admin) return propagate(admin);
  input = *in;
  return str(input, "action");
}

Result<Reply> codexLoginRow(App& app, CodexSignIn* signInOrNull, Locked& lock, net::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));
  }
  if (!signInOrNull) return std::unexpected(notAvailable());
  CodexSignIn& signIn = *signInOrNull;
  if (r.method == "GET") return answer(signIn.View(lock));
  Value input;
  auto action = signInAction(app, lock, r, input);
  if (!action) return propagate(action);
  if (*action == "start") {
    if (auto missing = programMissing(app, lock, "codex"); !missing) return propagate(missing);
    return then(signIn.Start(lock), [](Value view) { return answer(view); });
  }
  if (*action == "cancel") return answer(signIn.Cancel(lock));
  return fail(std::string(kCheckSignInRequest));
}

Result<Reply> claudeLoginRow(App& app, ClaudeSignIn* signInOrNull, Locked& lock, net::Request& r,
                             const std::string& owner) {
  if (r.method != "GET" && r.method != "POST") {
    return fail(ErrorKind::MethodNotAllowed, std::string(kUnsupportedRequest));
  }
  if (!signInOrNull) return std::unexpected(notAvailable());
  ClaudeSignIn& signIn = *signInOrNull;
  if (r.method == "GET") return answer(signIn.View(lock, owner));
  Value input;
  auto action = signInAction(app, lock, r, input);
  if (!action) return propagate(action);
  auto view = [](Value v) { return answer(v); };
  if (*action == "start") {
    if (auto missing = programMissing(app, lock, "claude"); !missing) return propagate(missing);
    return then(signIn.Start(lock, owner), view);
  }
  if (*action == "code") {
    return then(signIn.Submit(lock, owner, str(input, "id"), input.get("code")), view);
  }
  if (*action == "cancel") return then(signIn.Cancel(lock, owner, str(input, "id")), view);
  return fail(std::string(kCheckSignInRequest));
}

// ---- product account rows ----

// The browser's return from the account server's sign-in. It needs no device, so through
// the tunnel anyone on the relay could spend the attempt: a tunnelled request is answered
// as a path that does not exist.
Result<Reply> signInDone(ProductAccount* accountOrNull, Locked& lock, net::Request& r,
                         net::ResponseWriter& w) {
  if (viaTunnel(r)) return fail(ErrorKind::NotFound, std::string(kNoSuchRoute));
  if (!accountOrNull) return std::unexpected(notAvailable());
  accountOrNull->Finish(lock, r, w);
  Reply rep;
  rep.written = true;
  return rep;
}

Result<Reply> brevantAccountRow(App& app, ProductAccount* accountOrNull, Locked& lock,
                                net::Request& r, const Check& check) {
  Value input;
  auto action = signInAction(app, lock, r, input);
  if (!action) return propagate(action);
  if (!accountOrNull) return std::unexpected(notAvailable());
  ProductAccount& account = *accountOrNull;
  if (*action == "start") return then(account.Start(lock), [](Value url) { return answer(url); });
  if (*action == "cancel") {
    account.Cancel(lock);
    return answer(account.View(lock));
  }
  if (*action == "sign-out" || *action == "delete") {
    if (auto ended = account.End(lock, *action, check); !ended) return propagate(ended);
    return answer(account.View(lock));
  }
  return fail(std::string(kCheckAccountRequest));
}

// ---- teams ----

// POST /api/team: the preview of an invite answers itself; every other action answers the
// team view once the caller's device has been checked again after the account server.
Result<Reply> teamRow(App& app, Teams* teamsOrNull, Locked& lock, net::Request& r,
                      const Check& check) {
  Value input;
  auto action = signInAction(app, lock, r, input);
  if (!action) return propagate(action);
  if (!teamsOrNull) return std::unexpected(notAvailable());
  Teams& teams = *teamsOrNull;
  if (*action == "invite-info") {
    auto info = teams.InviteInfo(lock, input);
    if (!info) return propagate(info);
    if (auto allowed = check(); !allowed) return propagate(allowed);
    return answer(*info);
  }
  if (auto done = teams.Action(lock, input); !done) return propagate(done);
  if (auto allowed = check(); !allowed) return propagate(allowed);
  return answer(teams.View(lock));
}

// ---- shared team records ----

// GET /api/team-log?team=: the team's shared work log, answered once the caller's device
// has been checked again after the account server.
Result<Reply> teamLogRow(TeamRecords* recordsOrNull, Locked& lock, net::Request& r,
                         const Check& check) {
  if (!recordsOrNull) return std::unexpected(notAvailable());
  auto log = recordsOrNull->Log(lock, r.query("team"));
  if (!log) return propagate(log);
  if (auto allowed = check(); !allowed) return propagate(allowed);
  return answer(*log);
}

// POST /api/team-sharing {cwd, team}: values that are no text count as "".
Result<Reply> teamSharingRow(App& app, TeamRecords* recordsOrNull, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  if (!recordsOrNull) return std::unexpected(notAvailable());
  auto textOf = [&](std::string_view key) {
    Value v = in->get(key);
    return v.isString() ? v.asString() : std::string();
  };
  if (auto set = recordsOrNull->SetProjectTeam(lock, textOf("cwd"), textOf("team")); !set) {
    return propagate(set);
  }
  return answer(okTrue());
}

// ---- my PCs and messages between PCs ----

// POST /api/pc-request: another PC asks through the tunnel to be admitted.
Result<Reply> pcRequestCreate(App& app, MyComputers& pcs, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  auto name = text(in->get("name"), 80);
  if (!name) return propagate(name);
  return then(pcs.RequestCreate(lock, r, *name), [](Value v) { return answer(v); });
}

Result<Reply> myPCsList(MyComputers& pcs, Locked& lock, net::Request& r, const Check& check) {
  if (auto refreshed = pcs.Refresh(lock, r.query("refresh") == "1"); !refreshed) {
    return propagate(refreshed);
  }
  if (auto allowed = check(); !allowed) return propagate(allowed);
  return answer(pcs.View(lock));
}

Result<Reply> pcAnswer(App& app, MyComputers& pcs, Locked& lock, net::Request& r,
                       const std::string& id) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  Value allow = in->get("allow");
  if (auto answered = pcs.RequestAnswer(lock, id, allow.isBool() && allow.asBool()); !answered) {
    return propagate(answered);
  }
  return answer(okTrue());
}

Result<Reply> myPCAction(App& app, MyComputers& pcs, Locked& lock, net::Request& r,
                         const std::string& id, const std::string& action, const Check& check) {
  if (auto in = body(app, lock, r); !in) return propagate(in);
  if (action == "open") {
    auto opened = pcs.Open(lock, id);
    if (!opened) return propagate(opened);
    if (auto allowed = check(); !allowed) return propagate(allowed);
    return answer(*opened);
  }
  if (auto forgotten = pcs.Forget(lock, id); !forgotten) return propagate(forgotten);
  return answer(pcs.View(lock));
}

Result<Reply> pcMessage(App& app, PCMail& pcMail, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  return then(pcMail.Receive(lock, r, *in), [](Value v) { return answer(v); });
}

// ---- the table ----

// What a row's handler receives: the request with the lock held, the origin the gates
// accepted, the caller's device once the device gate has run, and the captures of the
// row's path pattern.
struct RouteCall {
  App& app;
  const ApiParts& parts;
  FlowActions& flow;
  const WorkspaceViews& views;
  Locked& lock;
  net::Request& r;
  const std::string& origin;
  Value device;  // null before the device gate
  std::string id;  // the pattern's first capture (a conversation id)
  std::string second;  // its second capture, "" when it has none or it matched nothing
  net::ResponseWriter* w = nullptr;  // for the rows that write their own answer

  std::string deviceId() const { return Device(device).id(); }
  Check check() const { return requestCheck(app, lock, r); }
  // The conversation the path names; 404 when there is none.
  Result<Value> conversation() const { return app.store().Session(id); }
};

// Who may use a row: anyone past the host and origin gates, a paired device, or the admin
// device.
enum class Gate { Open, Device, Admin };

// How a row selects paths.
struct PathRule {
  enum class Kind { Exact, Prefix, OutsideApi, Pattern };
  Kind kind;
  std::string_view text;  // the path or prefix
  const RE2* pattern = nullptr;  // anchored, with at most two captures

  bool matches(const std::string& path, std::string& id, std::string& second) const {
    switch (kind) {
      case Kind::Exact:
        return path == text;
      case Kind::Prefix:
        return path.starts_with(text);
      case Kind::OutsideApi:
        return !path.starts_with(kApiPrefix);
      case Kind::Pattern: {
        const RE2::Arg first(&id), other(&second);
        const RE2::Arg* args[] = {&first, &other};
        int n = std::min(pattern->NumberOfCapturingGroups(), 2);
        return RE2::FullMatchN(path, *pattern, args, n);
      }
    }
    return false;
  }
};

PathRule exact(std::string_view path) { return {PathRule::Kind::Exact, path}; }
PathRule prefix(std::string_view start) { return {PathRule::Kind::Prefix, start}; }
PathRule outsideApi() { return {PathRule::Kind::OutsideApi, {}}; }
PathRule pattern(const RE2& re) { return {PathRule::Kind::Pattern, {}, &re}; }

using RouteHandler = Result<Reply> (*)(RouteCall& call);

struct RouteRow {
  std::string_view method;  // empty: every method
  PathRule path;
  Gate gate;
  RouteHandler handler;
};

// ---- the work log ----

constexpr std::string_view kWorkLogPrefix = "/api/worklog/";

Result<Reply> workLogList(WorkLog* logOrNull, TeamRecords* recordsOrNull, Locked& lock) {
  if (!logOrNull) return std::unexpected(notAvailable());
  Reply out;
  out.json = workLogScreenJSON(logOrNull, recordsOrNull, lock);
  return out;
}

// Shows the work-log folder in the file manager. The answer is the same whatever the
// opening does; its failure goes to the log.
Result<Reply> openWorkLog(App& app, WorkLog* logOrNull, Locked& lock, net::Request& r) {
  if (auto in = body(app, lock, r); !in) return propagate(in);
  if (!logOrNull) return std::unexpected(notAvailable());
  std::string folder = logOrNull->Folder();
  auto opened = app.unlocked(lock, [&] { return platform::revealFolder(folder); });
  if (!opened) app.logf("Work log: %s", opened.error().Message.c_str());
  return answer(okTrue());
}

Result<Reply> workLogEntry(App& app, WorkLog* logOrNull, Locked& lock, net::Request& r) {
  auto in = body(app, lock, r);
  if (!in) return propagate(in);
  return then(workLogAction(app, logOrNull, lock, lastPart(r.path), *in),
              [](Value entry) { return answer(entry); });
}

// Every row, in the order the table tries them: the first row whose method and path match
// answers. The open rows come first; every path after them is under /api/ and needs a
// paired device, which is checked before any of those rows is tried.
const std::vector<RouteRow>& routeTable() {
  const RoutePatterns& p = routePatterns();
  static const std::vector<RouteRow> rows = {
      {"POST", exact("/api/pair"), Gate::Open,
       [](RouteCall& c) { return pair(c.app, c.lock, c.r, c.origin); }},
      {"POST", exact("/api/pc-request"), Gate::Open,
       [](RouteCall& c) { return pcRequestCreate(c.app, c.parts.pcs, c.lock, c.r); }},
      {"GET", pattern(p.pcRequestRoute), Gate::Open,
       [](RouteCall& c) -> Result<Reply> {
         return answer(c.parts.pcs.RequestStatus(c.lock, c.r, c.id));
       }},
      {"GET", exact("/api/hello"), Gate::Open,
       [](RouteCall& c) { return hello(c.app, c.lock, c.r); }},
      {"", prefix(kDesktopUpdatesPrefix), Gate::Open,
       [](RouteCall& c) { return desktopUpdate(c.app, c.lock, c.r, c.r.path); }},
      {"GET", exact("/auth/google/done"), Gate::Open,
       [](RouteCall& c) { return signInDone(c.parts.accountOrNull, c.lock, c.r, *c.w); }},
      {"", outsideApi(), Gate::Open, [](RouteCall& c) { return staticFile(c.app, c.r, c.r.path); }},

      {"GET", exact("/api/folders"), Gate::Device,
       [](RouteCall& c) { return folders(c.app, c.lock, c.r); }},
      {"POST", exact("/api/folders"), Gate::Device,
       [](RouteCall& c) { return makeWorkspaceRoot(c.app, c.lock, c.r); }},
      {"GET", exact("/api/state"), Gate::Device,
       [](RouteCall& c) { return state(c.app, c.lock, c.device); }},
      {"", exact("/api/codex-login"), Gate::Admin,
       [](RouteCall& c) { return codexLoginRow(c.app, c.parts.codexLoginOrNull, c.lock, c.r); }},
      {"", exact("/api/claude-login"), Gate::Admin,
       [](RouteCall& c) {
         return claudeLoginRow(c.app, c.parts.claudeLoginOrNull, c.lock, c.r, c.deviceId());
       }},
      {"POST", exact("/api/brevant-account"), Gate::Admin,
       [](RouteCall& c) {
         return brevantAccountRow(c.app, c.parts.accountOrNull, c.lock, c.r, c.check());
       }},
      {"POST", exact("/api/team"), Gate::Admin,
       [](RouteCall& c) { return teamRow(c.app, c.parts.teamsOrNull, c.lock, c.r, c.check()); }},
      {"GET", exact("/api/my-pcs"), Gate::Admin,
       [](RouteCall& c) { return myPCsList(c.parts.pcs, c.lock, c.r, c.check()); }},
      {"POST", pattern(p.pcAnswerRoute), Gate::Admin,
       [](RouteCall& c) { return pcAnswer(c.app, c.parts.pcs, c.lock, c.r, c.id); }},
      {"POST", pattern(p.myPCRoute), Gate::Admin,
       [](RouteCall& c) {
         return myPCAction(c.app, c.parts.pcs, c.lock, c.r, c.id, c.second, c.check());
       }},
      {"POST", exact("/api/pc-message"), Gate::Device,
       [](RouteCall& c) { return pcMessage(c.app, c.parts.pcMail, c.lock, c.r); }},
      {"POST", exact("/api/programs/check"), Gate::Admin,
       [](RouteCall& c) -> Result<Reply> {
         if (!c.parts.programsOrNull) return std::unexpected(notAvailable());
         return answer(Value::object({{"started", c.parts.programsOrNull->StartCheck(c.lock)}}));
       }},
      {"POST", exact("/api/pairing-code"), Gate::Admin,
       [](RouteCall& c) { return pairingCode(c.app, c.lock, c.r); }},
      {"GET", exact("/api/devices"), Gate::Admin,
       [](RouteCall& c) { return answer(Value(c.app.auth()->PublicDevices(c.lock))); }},
      {"POST", exact("/api/desktop-permission"), Gate::Device,
       [](RouteCall& c) {
         return then(requestDesktopPermission(c.app, c.lock), [](Value v) { return answer(v); });
       }},
      {"POST", exact("/api/preferences"), Gate::Device,
       [](RouteCall& c) { return preferencesRow(c.app, c.parts.keepAwake, c.lock, c.r); }},
      {"GET", exact("/api/push/key"), Gate::Device,
       [](RouteCall& c) { return pushKey(c.parts.pushOrNull, c.lock); }},
      {"POST", exact("/api/push/subscribe"), Gate::Device,
       [](RouteCall& c) { return pushSubscribe(c.app, c.parts.pushOrNull, c.lock, c.r); }},
      {"POST", exact("/api/push/unsubscribe"), Gate::Device,
       [](RouteCall& c) { return pushUnsubscribe(c.app, c.lock, c.r); }},
      {"POST", exact("/api/relay"), Gate::Admin,
       [](RouteCall& c) { return relayRow(c.app, c.parts.relay, c.lock, c.r); }},
      {"POST", prefix(kDevicesPrefix), Gate::Admin,
       [](RouteCall& c) { return nameDevice(c.app, c.lock, c.r); }},
      {"POST", exact("/api/device-model"), Gate::Device,
       [](RouteCall& c) { return deviceModel(c.app, c.lock, c.r); }},
      {"DELETE", prefix(kDevicesPrefix), Gate::Admin,
       [](RouteCall& c) { return removeDevice(c.app, c.lock, c.r, c.deviceId()); }},
      {"GET", exact("/api/workspaces"), Gate::Device,
       [](RouteCall& c) { return workspaces(c.app, c.lock, c.r); }},

      {"POST", exact("/api/sessions"), Gate::Device,
       [](RouteCall& c) {
         return createSession(c.app, c.flow, c.parts.workCopies, c.lock, c.r, c.check());
       }},
      {"", pattern(p.sessionRoute), Gate::Device,
       [](RouteCall& c) {
         return sessionAction(c.app, c.flow, c.parts.drivers, c.lock, c.r, c.id, c.second,
                              c.deviceId(), c.check());
       }},
      {"", pattern(p.uploadRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return attachmentRow(c.app, c.parts.attachments, c.lock, c.r, conversation, c.second,
                                c.check());
         });
       }},
      {"", pattern(p.runtimeRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return runtimeRow(c.app, c.parts.drivers, c.lock, c.r, c.views, conversation, c.second,
                             c.check());
         });
       }},
      {"GET", pattern(p.usageRoute), Gate::Device,
       [](RouteCall& c) -> Result<Reply> {
         if (!c.parts.usageOrNull) return std::unexpected(notAvailable());
         // The pattern's one capture is the provider.
         auto read = c.parts.usageOrNull->Read(c.lock, c.id);
         if (!read) return propagate(read);
         if (auto checked = c.check()(); !checked) return propagate(checked);
         return answer(*read);
       }},
      {"", pattern(p.connectorRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return connectorRow(c.app, c.parts.connectorsOrNull, c.lock, c.r, conversation,
                               c.check());
         });
       }},
      {"", pattern(p.planRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return planRow(c.app, c.flow, c.lock, c.r, conversation, c.second, c.check());
         });
       }},
      {"", pattern(p.filesRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return filesRow(c.app, c.lock, c.r, c.views, conversation, c.second, c.check());
         });
       }},
      {"", pattern(p.actionsRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return actionsRow(c.app, c.lock, c.r, c.views, conversation, c.second, c.check());
         });
       }},
      {"GET", pattern(p.skillsRoute), Gate::Device,
       [](RouteCall& c) {
         return then(c.conversation(), [&](Value conversation) {
           return skillList(c.parts.skillsOrNull, c.lock, c.r, conversation, c.check());
         });
       }},
      {"GET", exact("/api/skills"), Gate::Device,
       [](RouteCall& c) { return folderSkills(c.parts.skillsOrNull, c.lock, c.r, c.check()); }},
      {"GET", exact("/api/folder-files"), Gate::Device,
       [](RouteCall& c) { return folderFiles(c.app, c.lock, c.r, c.views, c.check()); }},
      {"POST", exact("/api/sections"), Gate::Device,
       [](RouteCall& c) {
         return then(body(c.app, c.lock, c.r), [&](Value in) {
           return then(changeSections(c.app, c.lock, in), [](Value v) { return answer(v); });
         });
       }},
      {"POST", exact("/api/compare"), Gate::Device,
       [](RouteCall& c) {
         return then(body(c.app, c.lock, c.r), [&](Value in) {
           return then(c.flow.startCompare(c.lock, in, c.deviceId(), c.check()),
                       [](Value ids) { return answer(ids, 201); });
         });
       }},
      {"GET", pattern(p.optionsRoute), Gate::Device,
       [](RouteCall& c) {
         // The pattern's one capture is the provider.
         return then(catalog(c.app, c.lock, c.id), [](Value models) { return answer(models); });
       }},
      {"GET", exact("/api/worklog"), Gate::Device,
       [](RouteCall& c) {
         return workLogList(c.parts.workLogOrNull, c.parts.teamRecordsOrNull, c.lock);
       }},
      {"POST", exact("/api/worklog/open"), Gate::Admin,
       [](RouteCall& c) { return openWorkLog(c.app, c.parts.workLogOrNull, c.lock, c.r); }},
      {"POST", prefix(kWorkLogPrefix), Gate::Device,
       [](RouteCall& c) { return workLogEntry(c.app, c.parts.workLogOrNull, c.lock, c.r); }},
      {"GET", exact("/api/team-log"), Gate::Device,
       [](RouteCall& c) { return teamLogRow(c.parts.teamRecordsOrNull, c.lock, c.r, c.check()); }},
      {"POST", exact("/api/team-sharing"), Gate::Device,
       [](RouteCall& c) { return teamSharingRow(c.app, c.parts.teamRecordsOrNull, c.lock, c.r); }},
      {"GET", exact("/api/work-copy-check"), Gate::Device,
       [](RouteCall& c) { return workCopyCheck(c.app, c.lock, c.r, c.check()); }},
      {"POST", exact("/api/feedback"), Gate::Device,
       [](RouteCall& c) -> Result<Reply> {
         if (auto sent = sendFeedback(c.app, c.lock, c.r); !sent) return propagate(sent);
         return answer(okTrue());
       }},
  };
  return rows;
}

}  // namespace

WorkspaceViews workspaceViews(std::shared_ptr<WorkspaceFiles> files) {
  WorkspaceViews views;
  views.tree = [files](const std::string& folder, const std::string& path, const std::string& query,
                       bool hidden) { return files->Tree(folder, path, query, hidden); };
  views.preview = [files](const std::string& folder, const std::string& path) {
    return files->Preview(folder, path);
  };
  views.changes = [files](const std::string& folder, const std::string& base) {
    return files->Changes(folder, base);
  };
  views.capture = [files](const std::string& folder, const std::function<Result<>()>& authorize) {
    return files->Capture(folder, authorize);
  };
  views.diff = [files](const std::string& folder, const std::string& path,
                       const std::string& base) { return files->Diff(folder, path, base); };
  return views;
}

Result<Reply> route(App& app, const ApiParts& parts, Locked& lock, net::ResponseWriter& w,
                    net::Request& r) {
  // The gates, in order.
  if (app.stopping()) return fail(ErrorKind::Unavailable, std::string(kStopping));
  auto origin = app.auth()->Origin(r);
  if (!origin) return propagate(origin);
  if (r.method != "GET") {
    if (auto same = app.auth()->SameOrigin(r); !same) return propagate(same);
  }

  // Without a flow every flow operation answers 501.
  static FlowActions absent;
  FlowActions& flow = parts.flowOrNull ? *parts.flowOrNull : absent;
  RouteCall call{app, parts, flow, parts.views, lock, r, *origin, Value(), {}, {}};
  call.w = &w;
  bool deviceChecked = false;
  for (const RouteRow& row : routeTable()) {
    if (row.gate != Gate::Open && !deviceChecked) {
      auto device = app.auth()->Require(lock, r, false);
      if (!device) return propagate(device);
      call.device = *device;
      deviceChecked = true;
    }
    if (!row.method.empty() && row.method != r.method) continue;
    if (!row.path.matches(r.path, call.id, call.second)) continue;
    if (row.gate == Gate::Admin) {
      if (auto admin = app.auth()->Require(lock, r, true); !admin) return propagate(admin);
    }
    return row.handler(call);
  }
  return fail(ErrorKind::NotFound, std::string(kNoSuchRoute));
}

std::unique_ptr<FrontDoor> frontDoor(App& app, ApiParts parts) {
  auto door = std::make_unique<FrontDoor>(app);
  door->route = [&app, parts = std::move(parts)](Locked& lock, net::ResponseWriter& w,
                                                 net::Request& r) {
    return route(app, parts, lock, w, r);
  };
  door->serveFeed = [&app](net::ResponseWriter& w, net::Request& r) { serveFeed(app, w, r); };
  return door;
}

}  // namespace brevant
