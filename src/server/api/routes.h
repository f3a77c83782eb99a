// The route table (`route`): the server's one dispatcher for every HTTP request but the
// state feed. It applies the gates in order (the server stopping, the request's host and
// origin, a paired device, the admin device), finds the one row the method and path
// select, reads and checks the row's input, calls the owning component and shapes the
// reply. Local requests from the page and requests through the relay tunnel meet the same
// table; they differ only in what the gates of `Auth` accept.
//
// Each component adds its own rows here as it arrives. `route` runs with the application
// lock held; a row that waits (reading a body, reading the disk) releases it through
// `unlocked` and checks the device again (`check`) before it answers.
#pragma once

#include <re2/re2.h>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/agents/connectors.h"
#include "server/agents/usage.h"
#include "server/api/http.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/drivers.h"
#include "server/core/keep_awake.h"
#include "server/core/lock.h"
#include "server/core/texts.h"
#include "server/flow/actions.h"
#include "server/workspace/actions.h"
#include "server/workspace/files.h"

namespace brevant {

// The route patterns, compiled once (anchored; RE2 syntax).
struct RoutePatterns {
  RE2 planRoute{"^/api/sessions/([a-f0-9-]+)/plan/(start|revise)$"};
  RE2 optionsRoute{"^/api/options/(codex|claude)$"};
  RE2 skillsRoute{"^/api/sessions/([a-f0-9-]+)/skills$"};
  RE2 uploadRoute{"^/api/sessions/([a-f0-9-]+)/attachments(?:/([a-f0-9-]+))?$"};
  RE2 sessionRoute{
      "^/api/sessions/([a-f0-9-]+)(?:/(messages|queue|rewind|restart|stop|approval|terminal|"
      "rename|settings|archive|trash|restore|delete|subtask|report|fork|translate|handoff|"
      "seen|worktree|compare))?$"};
  RE2 connectorRoute{"^/api/sessions/([a-f0-9-]+)/connectors$"};
  RE2 filesRoute{"^/api/sessions/([a-f0-9-]+)/workspace/(tree|preview|changes|diff|baseline)$"};
  RE2 actionsRoute{"^/api/sessions/([a-f0-9-]+)/files/(inspect|trash|rename|restore)$"};
  RE2 runtimeRoute{"^/api/sessions/([a-f0-9-]+)/(local-servers|background-tasks)$"};
  RE2 usageRoute{"^/api/usage/(codex|claude)$"};
  RE2 pcRequestRoute{"^/api/pc-request/([A-Za-z0-9_-]+)$"};
  RE2 pcAnswerRoute{"^/api/pc-requests/([A-Za-z0-9_-]+)$"};
  RE2 myPCRoute{"^/api/my-pcs/([A-Za-z0-9_-]+)/(open|forget)$"};
};
const RoutePatterns& routePatterns();

// The one reply {"ok": true} of every route that has nothing else to say. Shared by all
// of them: never change it.
const Value& okTrue();

// Whether a folder is listed among the workspaces: its name begins neither with "." nor
// with "_" (the empty name is visible).
bool visibleFolder(std::string_view name);

// `check`: the request's device check (`Require` without the admin flag), for handlers
// that release the lock to call once they hold it again. It refers to the held lock and
// the request, so it is valid only while the route runs.
Check requestCheck(App& app, Locked& lock, const net::Request& r);

// The reads of a work folder behind the workspace rows, each called with the lock released:
// one folder's listing or a search by path (`tree`: work folder, relative folder, search
// text, whether hidden entries show) and one file's preview (`preview`: work folder,
// relative path). The server's are those of `WorkspaceFiles`; a missing one answers 501.
struct WorkspaceViews {
  std::function<Result<Value>(const std::string& folder, const std::string& path,
                              const std::string& query, bool hidden)>
      tree;
  std::function<Result<Value>(const std::string& folder, const std::string& path)> preview;
  // The change list of a work folder against a base ("git" or "snapshot").
  std::function<Result<Value>(const std::string& folder, const std::string& base)> changes;
  // Saves a new baseline of a work folder; `authorize` takes the lock to check the device.
  std::function<Result<Value>(const std::string& folder,
                              const std::function<Result<>()>& authorize)>
      capture;
  // The line diff of one file (relative path) of a work folder against a base ("git" or
  // "snapshot").
  std::function<Result<Value>(const std::string& folder, const std::string& path,
                              const std::string& base)>
      diff;
  // The file actions of a work folder (inspect, trash list, trash, rename, restore); none
  // answers 501.
  std::shared_ptr<WorkspaceActions> actions;
  // The local development servers of a work folder ({"checkedAt", "servers"}); none answers
  // 501.
  std::function<Result<Value>(const std::string& folder)> localServers;
};

// The views that read through the given WorkspaceFiles, which they keep alive.
WorkspaceViews workspaceViews(std::shared_ptr<WorkspaceFiles> files);

// Every component the route table calls besides the application object, handed over by the
// server's main, which fills all of them and keeps them until the handler is gone. A member
// named `...OrNull` may be absent: its rows then answer 501 after their own checks (without a
// flow every flow operation does, without a view every workspace read it would serve).
struct ApiParts {
  FlowActions* flowOrNull = nullptr;
  WorkspaceViews views;
  ConnectorSettings* connectorsOrNull = nullptr;
  SubscriptionUsage* usageOrNull = nullptr;
  // The agent drivers by provider, for the abilities only some of them have.
  Drivers& drivers;
  Attachments& attachments;
  // Where a conversation created in a separate copy works.
  WorkCopies& workCopies;
  KeepAwake& keepAwake;
  Relay& relay;
  MyComputers& pcs;
  PCMail& pcMail;
  Push* pushOrNull = nullptr;
  ClaudeSignIn* claudeLoginOrNull = nullptr;
  CodexSignIn* codexLoginOrNull = nullptr;
  SkillCatalog* skillsOrNull = nullptr;
  AgentPrograms* programsOrNull = nullptr;
  ProductAccount* accountOrNull = nullptr;
  Teams* teamsOrNull = nullptr;
  TeamRecords* teamRecordsOrNull = nullptr;
  WorkLog* workLogOrNull = nullptr;
};

// `route`: answers one request with the lock held; the conversation rows hand their work to
// the flow, the workspace rows theirs to the views. An error becomes the error reply
// (`problem`) unless the reply was written by the row itself.
Result<Reply> route(App& app, const ApiParts& parts, Locked& lock, net::ResponseWriter& w,
                    net::Request& r);

// The server's HTTP handler: the front door with this route table over the given parts and
// the state feed's websocket endpoint installed.
std::unique_ptr<FrontDoor> frontDoor(App& app, ApiParts parts);

}  // namespace brevant
