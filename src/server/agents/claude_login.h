// The Claude program's sign-in from the page (`ClaudeLogin`): the server runs the program's
// own interactive sign-in command, finds the official sign-in address in its output and
// shows it to the device that started the attempt; the user signs in on the vendor's page
// and pastes the code it shows, which the server writes to the command; once the command
// has ended the account is confirmed with the program's account check, and everything that
// belongs to the Claude sign-in is renewed.
//
// One attempt exists at a time, bound to the admin device that started it, and it ends
// exactly once (`finish`): on success, an error, the time limit, a cancel, the owner device
// losing its admin rights or the server stopping. Ending it ends the command's whole process
// group. Each attempt has its own background tasks, all tracked: the two output readers and
// the waiter of the command, the writer of the code, the time limit and the device watch.
// Each takes the application lock and first checks that its attempt is still the current
// one and under way, so late events of an ended attempt change nothing.
//
// The code the user pastes is written by a task of its own, never under the application
// lock, and is never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/process.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/lock.h"

namespace brevant {

class Claude;

// The sign-in address in the command's output: the first address that is an https address
// on one of the official hosts (lower-case names), without user information or port, whose
// path is "/oauth/authorize" or "/cai/oauth/authorize" and whose query asks for a code
// (`response_type` "code") with a `code_challenge` of at least 43 and a `state` of at least
// 32 characters. Terminal control sequences are removed first. The address is returned as
// the parser writes it out again, so the page opens exactly what was checked; empty when
// none qualifies.
std::string officialClaudeLoginURL(std::string_view output, const std::vector<std::string>& hosts);

// The sign-in address in the output read so far: only complete lines are searched, since
// an address still being printed may go on.
std::string claudeLoginAddress(std::string_view output, const std::vector<std::string>& hosts);

struct ClaudeLoginOptions {
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};  // an attempt's time limit
  std::chrono::milliseconds deviceTick{2000};  // how often the owner device is checked
  // After the command has ended, how long its output may still be read: a grandchild that
  // left its process group may hold the output open.
  std::chrono::milliseconds outputWait{1000};
  std::vector<std::string> hosts;  // the official sign-in hosts
  // Ends the agent processes of idle Claude conversations, so that their next message runs
  // on the new sign-in; may release the lock. Empty: nothing to end.
  std::function<void(Locked&)> reconnect;
  // Empties the skill cache, whose lists belong to the old sign-in. Empty: none is kept.
  std::function<void(Locked&)> clearSkills;
  // The Claude driver, which holds its messages back while an attempt is under way: the
  // sign-in registers with it as it is made and withdraws before it goes, so the driver
  // must outlive the sign-in. Null: no driver waits for it.
  Claude* driver = nullptr;
};

class ClaudeLogin : public ClaudeSignIn {
 public:
  // Registers with the driver of the options; takes the lock.
  ClaudeLogin(App& app, ClaudeLoginOptions opts);
  // Ends an attempt under way, withdraws from the driver and waits for its tasks. Must run
  // without the lock.
  ~ClaudeLogin() override;
  ClaudeLogin(const ClaudeLogin&) = delete;
  ClaudeLogin& operator=(const ClaudeLogin&) = delete;

  Value View(Locked& lock, const std::string& owner) override;
  Result<Value> Start(Locked& lock, const std::string& owner) override;
  Result<Value> Submit(Locked& lock, const std::string& owner, const std::string& id,
                       const Value& code) override;
  Result<Value> Cancel(Locked& lock, const std::string& owner, const std::string& id) override;
  void Close(Locked& lock) override;
  bool Active(Locked& lock) const override;

  // One attempt.
  struct Run;

 private:
  bool pending(const std::shared_ptr<Run>& run) const;
  bool deviceValid(Locked& lock, const std::string& owner) const;
  Result<> canStart(Locked& lock) const;
  void finish(Locked& lock, const std::shared_ptr<Run>& run, std::string_view status,
              std::string_view message);
  bool launch(Locked& lock, const std::shared_ptr<Run>& run);
  void output(const std::shared_ptr<Run>& run, std::string_view chunk);
  void ended(const std::shared_ptr<Run>& run, const ChildEnd& end);
  void watch(const std::shared_ptr<Run>& run);
  void expire(const std::shared_ptr<Run>& run);
  // The run that the owner names by id, while under way; else the expired-request problem.
  Result<std::shared_ptr<Run>> ownRun(const std::string& owner, const std::string& id) const;

  App& app_;
  ClaudeLoginOptions opts_;
  std::shared_ptr<Run> run_;  // the current (or last) attempt
  TaskGroup tasks_;
};

std::unique_ptr<ClaudeLogin> newClaudeLogin(App& app, ClaudeLoginOptions opts = {});

}  // namespace brevant
