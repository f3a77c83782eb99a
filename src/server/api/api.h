// The HTTP surface of the server (src/server/api): the front door every request enters
// through (http.h), the route table (routes.h), the conversation actions
// (conversations.h), the state feed's websocket endpoint (feed_endpoint.h) and the
// desktop updates folder (desktop_updates.h). It sits above the subsystems and calls
// them directly; the server's main hands the front door to the server as its HTTP handler.
#pragma once
