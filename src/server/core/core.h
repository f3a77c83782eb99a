// The server core: the application object, its lock and change publication, the store and the
// state file, device authorisation, the state feed, and the server's start and stop; the
// conversation settings and how child programs are started, with the capped one-shot run of a
// helper program (one_shot.h). What core reaches above itself goes through small interfaces
// implemented there: the agents' drivers, the change watchers and the Claude questions. The
// HTTP surface lives above the subsystems, in src/server/api.
#pragma once
