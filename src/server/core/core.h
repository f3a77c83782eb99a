// The server core: the application object, its lock and change publication, the store and the
// state file, the HTTP front door, the route table, device authorisation, the state feed and
// the server's start and stop.
#pragma once
