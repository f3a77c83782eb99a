// Showing a conversation's result file in the file manager. The shell never judges the
// page's path itself: the server program, run in its reveal-check mode, confirms that the
// file is a current result on this computer and prints its absolute path, and only that
// path reaches the file manager, which is asked to show (select) it. Without a file manager
// on the session bus, the desktop's opener opens the file's folder, never the file, which
// could be a script or a launcher an agent wrote.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "base/value.h"

namespace brevant::shell {

// The argument of a reveal: a conversation and one of its result files.
struct RevealRequest {
  std::string sessionId;
  std::string path;
};

// Reads the request from its object (or its two texts as an array, the conversation
// first); the fault's description otherwise, for the command's argument error.
std::expected<RevealRequest, std::string> readRevealRequest(const Value& value);

struct RevealJob {
  std::string dataDir;  // the checker reads its state from here
  std::string appRoot;  // holds bin/brevant-server
  std::string sessionId;
  std::string path;
};

struct RevealPrograms {
  std::string opener = "xdg-open";
  // The checker may take this long before its process group is killed.
  std::chrono::milliseconds checkLimit{30000};
  // How long the file manager may take to answer.
  std::chrono::milliseconds busLimit{5000};
};

// The checked absolute path, or the failure text for the page. Blocks up to checkLimit.
std::expected<std::string, std::string> checkRevealable(const RevealJob& job,
                                                        const RevealPrograms& programs = {});

// Shows the file: the file manager's ShowItems with the file's URI, else the opener on its
// folder. The failure text when neither could be started.
std::expected<void, std::string> showInFileManager(const std::string& path,
                                                   const RevealPrograms& programs = {});

// Both, in order: the blocking work of one reveal.
std::expected<void, std::string> revealBlocking(const RevealJob& job,
                                                const RevealPrograms& programs = {});

}  // namespace brevant::shell
