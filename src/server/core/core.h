// The server core: the application object, its lock and change publication, the store and the
// state file, device authorisation, the state feed, and the server's start and stop. The HTTP
// surface lives above the subsystems, in src/server/api.
#pragma once
