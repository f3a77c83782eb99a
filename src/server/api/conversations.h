// The conversation actions of the route table: `createSession` (POST /api/sessions) and
// `sessionAction` (GET and POST /api/sessions/{id}[/{action}]). The actions hand their
// work to the driver of the conversation and to the conversation flow (`FlowActions`).
#pragma once

#include <string>

#include "base/problem.h"
#include "net/http.h"
#include "server/api/http.h"
#include "server/core/app.h"
#include "server/core/drivers.h"
#include "server/core/lock.h"
#include "server/flow/actions.h"

namespace brevant {

// POST /api/sessions: 201 with the new conversation (or, with `parentId`, the child
// conversation the flow makes); one asked for as separate works in a copy made by `workCopies`.
Result<Reply> createSession(App& app, FlowActions& flow, WorkCopies& workCopies, Locked& lock,
                            net::Request& r, const Check& check);

// GET and POST /api/sessions/{id}[/{action}].
// drivers: the registry whose optional abilities (the answers to question cards) the
// actions use.
Result<Reply> sessionAction(App& app, FlowActions& flow, const Drivers& drivers, Locked& lock,
                            net::Request& r, const std::string& id, const std::string& action,
                            const std::string& deviceId, const Check& check);

}  // namespace brevant
