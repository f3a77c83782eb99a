// The server's configuration (`Config`), copied whole into `App`. How each field
// is read from the environment belongs to the start-up code.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "server/core/provider.h"

namespace brevant {

// The agent programs in use; read and written under the application lock.
struct ProgramPaths {
  std::string claude;
  std::string codex;
  bool claudeOwn = false;
  bool codexOwn = false;

  // The provider's program, and whether it is the user's own.
  const std::string& of(Provider p) const { return p == Provider::Codex ? codex : claude; }
  bool ownOf(Provider p) const { return p == Provider::Codex ? codexOwn : claudeOwn; }
};

struct Config {
  int Port = 4317;
  std::string DataDir;  // the data folder
  std::string Root;  // the application root (holds dist/)
  std::string WorkspaceRoot;  // suggested folders, folder browser start
  // The agent programs chosen at start, and whether each is the user's own (named by a
  // setting or found on the PATH): the upkeep only reads the version of the user's own
  // program. The server uses `programPaths` of App, which starts as these and whose Codex
  // path the upkeep may change.
  std::string CodexPath;
  std::string ClaudePath;
  bool CodexOwn = false;
  bool ClaudeOwn = false;
  bool KeepProgramsCurrent = false;
  std::string DefaultRelay;  // empty: none
  bool SignInRequired = false;
  bool KeepAwake = false;
  // The host names of the agents' official sign-in pages (lower case): the Claude sign-in
  // address and the Codex device page are shown to the page only on one of them.
  std::vector<std::string> ClaudeSignInHosts{"claude.ai", "claude.com"};
  std::vector<std::string> CodexSignInHosts{"auth.openai.com"};
  // The account server: its base address without a trailing "/", the CA file that tests
  // trust it with (empty: the system's), whether plain http to 127.0.0.1 is allowed (tests
  // only), and the time one request may take in all.
  std::string CompanyURL;
  std::string CompanyCAFile;
  bool CompanyPlainLoopback = false;
  // Whether push messages may go to this machine's loopback addresses (tests only: their
  // push service runs here); otherwise only public addresses are dialled.
  bool PushLoopback = false;
  std::chrono::milliseconds CompanyTimeout{std::chrono::seconds(20)};
  // The longest a feedback report may take to post, from connecting to the answer.
  std::chrono::milliseconds FeedbackTimeout{std::chrono::seconds(60)};
  // How long a closed page's feed may still spend handing out what was queued before its
  // close (see FeedOptions). Tests that drain a large queue on a loaded machine lengthen it.
  std::chrono::milliseconds FeedFlushGrace{std::chrono::seconds(5)};
  // Where `logf` writes (standard error when null), and the information logger.
  std::shared_ptr<Logger> Log;
  std::shared_ptr<Logger> Info;
};

}  // namespace brevant
