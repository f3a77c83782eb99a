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
#include <memory>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/api/http.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"
#include "server/core/texts.h"
#include "server/flow/actions.h"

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

// `route`: answers one request with the lock held; the conversation rows hand their work to
// `flow`. An error becomes the error reply (`problem`) unless the reply was written by the
// row itself.
Result<Reply> route(App& app, FlowActions& flow, Locked& lock, net::ResponseWriter& w,
                    net::Request& r);

// The server's HTTP handler: the front door with this route table and the state feed's
// websocket endpoint installed. Without a flow every flow operation answers 501.
std::unique_ptr<FrontDoor> frontDoor(App& app, FlowActions* flow);

}  // namespace brevant
