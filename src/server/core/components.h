// The components of other subsystems that `App` holds as interfaces that core declares and
// the subsystems above it implement, so that core never includes their headers. Every
// operation is called with the application lock held (hence `Locked&`) unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/lock.h"
#include "server/core/texts.h"

namespace brevant {

// The check a long operation calls after every stretch of work done with the lock released
// and before it changes state. Called with the lock held.
using Authorize = std::function<Result<>()>;
// A caller's own re-check (typically: the requesting device is still authorised).
using Check = std::function<Result<>()>;
// Whether a conversation id counts as busy (a busy key or a pending operation).
using BusyTest = std::function<bool(const std::string& id)>;

inline Problem notAvailable() {
  return Problem{ErrorKind::NotSupported, std::string(kNotAvailable), ""};
}

// ---- Workspace ----

class Attachments {
 public:
  virtual ~Attachments() = default;
  // Stores the request's body as a new attachment of the conversation: the name is cleaned
  // first, the body is read with the lock released (at most 20 MiB), `check` runs once the
  // lock is held again, and the record is appended and saved at once. Returns the record.
  virtual Result<Value> Upload(Locked& lock, const Value& conversation, net::Request& r,
                               const Check& check, const std::string& name) = 0;
  // The records with `path` of the message input's `attachments` value (absent, or a list
  // of at most 40 distinct ids).
  virtual Result<Array> Resolve(Locked& lock, const Value& conversation, const Value& ids) = 0;
  // The message text with the note on its attachments that the agent receives.
  virtual std::string Prompt(const std::string& text, const Array& attachments) = 0;
  // Stores a base64 picture the agent returned; null when it is no picture or fails.
  virtual Value SaveImage(Locked& lock, const Value& conversation, const std::string& base64,
                          const std::string& name) = 0;
  // Removes the conversation's upload folder with everything in it; errors are ignored.
  // Called with the lock held, so the walk over the files runs after the call returns.
  virtual void RemoveFolder(const std::string& conversationId) = 0;
  // Gives the target conversation its own file of an attachment record of another
  // conversation (a hard link, else a copy, in the target's folder) and records it in the
  // target's `attachments` with the target's id; a record the target already holds is
  // returned as it is. Returns the target's record.
  virtual Result<Value> CopyInto(Locked& /*lock*/, const Value& /*target*/,
                                 const Value& /*record*/) {
    return std::unexpected(notAvailable());
  }
};

// The git work copies a conversation can work in, as core's conversation creation needs
// them. Both run git for a long while: they are called with the application lock released.
struct NewWorkCopy {
  std::string folder;  // the given folder's place inside the copy
  Value record;  // the new `worktree` record
};
class WorkCopies {
 public:
  virtual ~WorkCopies() = default;
  // Makes a copy of the repository holding the folder, its development servers starting at
  // the port.
  virtual Result<NewWorkCopy> Make(const std::string& folder, int port) = 0;
  // Removes the copy of a record that Make returned, and its branch.
  virtual Result<> Remove(const Value& record) = 0;
};

// ---- Conversation flow ----

// The conversation flow as core drives it: the change hook arms its scheduler and the
// shutdown closes it. What the conversation actions hand to the flow is the flow's own
// interface (server/flow/actions.h).
class Flow {
 public:
  virtual ~Flow() = default;
  // Arms the 150 ms scheduling timer when the flow is open and no timer is armed.
  virtual void schedule(Locked& lock) = 0;
  // Marks the flow closed and stops its timer (Shutdown).
  virtual void Close(Locked& lock) = 0;
};

// ---- Change watchers ----

// The conversations touched since the steps of `changed` last ran: every one (a change that
// did not name its conversation: records added, removed or replaced, a component's own
// state, a timer), or only the records named. A step looks only at these, so that a line of
// one conversation costs what that conversation changed, not a walk over all the others.
class Changes {
 public:
  // Every conversation.
  static Changes everything() {
    Changes c;
    c.all_ = true;
    return c;
  }
  bool all() const { return all_; }
  // The records named, each once, in the order named; empty when every one is touched.
  const std::vector<Value>& named() const { return named_; }
  // Adds a conversation record; anything but an object stands for every conversation.
  void add(const Value& conversation) {
    if (all_) return;
    if (!conversation.isObject()) return addAll();
    for (const Value& c : named_) {
      if (c.sameObj(conversation)) return;
    }
    named_.push_back(conversation);
  }
  void addAll() {
    all_ = true;
    named_.clear();
  }
  // Whether the record is among the touched ones.
  bool touches(const Value& conversation) const {
    if (all_) return true;
    for (const Value& c : named_) {
      if (c.sameObj(conversation)) return true;
    }
    return false;
  }
  // Runs fn on each touched record: every record of `conversations` in its order, or each
  // named one for which `current` holds (that it is still the stored record; a step before
  // may have removed it). Items may be named while it runs; they are visited too.
  template <typename Current, typename Fn>
  void each(const Array& conversations, Current&& current, Fn&& fn) const {
    if (all_) {
      for (const Value& c : conversations) fn(c);
      return;
    }
    for (size_t i = 0; i < named_.size(); ++i) {
      Value c = named_[i];
      if (current(c)) fn(c);
    }
  }

 private:
  bool all_ = false;
  std::vector<Value> named_;
};

// What `changed` runs after every change of shared state, in the order the server's main
// added them (`App::observeChanges`): a watcher looks at the conversations, may change them (the
// change is published with the one that ran it) and starts any slow work on tasks of its own, so
// that `changed` never waits for an agent.
class ChangeWatcher {
 public:
  virtual ~ChangeWatcher() = default;
  // A pass over every conversation.
  virtual void watch(Locked& lock) = 0;
  // A pass over the conversations the change touched (and whatever the watcher's own
  // conditions on time or on other components owe a look); a watcher that does not narrow
  // its pass looks at every conversation.
  virtual void watchChanges(Locked& lock, const Changes& /*changes*/) { watch(lock); }
  // Ends the watcher's runs at shutdown and starts no more; does not wait.
  virtual void Close(Locked& /*lock*/) {}
};
using ChangeWatchers = std::vector<std::unique_ptr<ChangeWatcher>>;
// One step of the publication (`App::observePublications`), or of `changed` for a step that
// looks at every conversation whatever changed, lock held.
using ChangeObserver = std::function<void(Locked&)>;
// One step of `changed` given what the change touched (`App::observeChanges`), lock held.
using ChangeStep = std::function<void(Locked&, const Changes&)>;

// ---- Agent sign-ins ----

// The Claude program's own sign-in, run from the page: one attempt at a time, bound to the
// admin device that started it (`owner`, a device id). `Active` tells whether the current
// attempt is still under way ("starting", "waiting" or "verifying"): while it is, Claude
// messages are held back and the server counts as working. The views are JSON objects for
// the page.
class ClaudeSignIn {
 public:
  virtual ~ClaudeSignIn() = default;
  virtual Value View(Locked& lock, const std::string& owner) = 0;
  virtual Result<Value> Start(Locked& lock, const std::string& owner) = 0;
  // code: the value the page sent, checked here.
  virtual Result<Value> Submit(Locked& lock, const std::string& owner, const std::string& id,
                               const Value& code) = 0;
  virtual Result<Value> Cancel(Locked& lock, const std::string& owner, const std::string& id) = 0;
  // Ends an attempt under way as cancelled (the server stops).
  virtual void Close(Locked& lock) = 0;
  virtual bool Active(Locked& lock) const = 0;
};

// The Codex device-code sign-in: one state for the whole server. `Waiting` tells whether a
// code is shown and not yet used; the server then counts as working.
class CodexSignIn {
 public:
  virtual ~CodexSignIn() = default;
  virtual Value View(Locked& lock) = 0;
  // May release the lock while the agent server answers.
  virtual Result<Value> Start(Locked& lock) = 0;
  virtual Value Cancel(Locked& lock) = 0;
  // Withdraws a sign-in begun signed out once the account turned connected by other means.
  virtual void SignedInMeanwhile(Locked& lock) = 0;
  // One account notification of the agent server ("account/login/completed",
  // "account/updated"); may release the lock while the account is read.
  virtual void event(Locked& lock, const std::string& method, const Value& params) = 0;
  virtual bool Waiting(Locked& lock) const = 0;
};

// ---- Agent drivers' neighbours ----

// The skill lists of the agents per work folder, kept a short while.
class SkillCatalog {
 public:
  virtual ~SkillCatalog() = default;
  // {"skills", "warnings"} for the conversation's (or a {provider, cwd} object's) agent and
  // folder; may release the lock while the agent answers.
  virtual Result<Value> Read(Locked& lock, const Value& conversation, bool refresh) = 0;
  // Forgets every kept list (the sign-in changed).
  virtual void Clear(Locked& lock) = 0;
};

// ---- Agent programs ----

// The upkeep of the agent programs: installs and updates the Claude and Codex programs and
// the private Node.js in passes, one at a time, each pass in a background task of its own.
class AgentPrograms {
 public:
  virtual ~AgentPrograms() = default;
  // {"claude": {...}, "codex": {...}}: each program's `version`, `checkedAt`, and `state`,
  // `error` and `deferred` where they apply. Published as it is.
  virtual Value Status(Locked& lock) = 0;
  // A pass is under way.
  virtual bool running(Locked& lock) const = 0;
  // Starts a pass in a background task unless one is under way; whether it started one.
  virtual bool StartCheck(Locked& lock) = 0;
  // Restarts the Codex agent server when an update left that due and Codex is idle.
  virtual void restartCodexWhenIdle(Locked& lock) = 0;

  // When the missing-program path last started a pass; the epoch at first.
  TimePoint startedAt{};
};

// ---- Pull requests ----

// The pull-request check of the conversations: notes the pull requests the agents opened
// and refreshes the state and title of those still open. The maintenance loop starts a pass
// in a background task of its own.
class PullRequestCheck {
 public:
  virtual ~PullRequestCheck() = default;
  // One pass on the calling thread; takes the lock itself and returns at once while another
  // pass is under way or once closed.
  virtual void Check() = 0;
  // Ends a pass under way (its running program is killed) and refuses later ones. Called
  // without the lock, when the server stops.
  virtual void Close() = 0;
};

// ---- Remote access ----

// Web push to the user's phones. The publication hands it every published state; the
// shutdown closes it before the state is written for the last time.
class Push {
 public:
  virtual ~Push() = default;
  // This PC's public push key as unpadded base64url; empty when push is off for this run.
  virtual std::string PublicKey(Locked& lock) const = 0;
  // Sends the test notification to the subscription record on a task of its own; its
  // failure is only logged.
  virtual void SendTest(Locked& lock, const Value& subscription) = 0;
  // Notes what of the conversations needs the user and starts the sends to the devices'
  // subscriptions; returns without waiting for them.
  virtual void Observe(Locked& lock, const Array& conversations, const Array& devices) = 0;
  // Aborts the sends under way and waits for them with the lock released; none starts
  // afterwards.
  virtual void Close(Locked& lock) = 0;
};

// The host link to the relay: the settings the user or the configuration gives, the view
// the state documents carry under `relay`, and the stop at shutdown.
class Relay {
 public:
  virtual ~Relay() = default;
  // Applies {url, token} (each used only when it is text): an address it refuses is a
  // Invalid Problem and changes nothing; otherwise the running link is replaced.
  virtual Result<> Configure(Locked& lock, const Value& settings) = 0;
  // {url, token} of the settings in use, as the state file keeps them.
  virtual Value Settings(Locked& lock) const = 0;
  virtual Value View(Locked& lock) const = 0;
  // Stops the link and waits for its tasks with the lock released; none starts afterwards.
  virtual void Close(Locked& lock) = 0;
};

// ---- Product account ----

// The user's account at the account server: the sign-in in the system browser, the
// signed-in record (App's `brevantAccount()`) and its periodic check.
class ProductAccount {
 public:
  virtual ~ProductAccount() = default;
  // {required, signedIn, waiting, account} for the state documents and the account route.
  virtual Value View(Locked& lock) = 0;
  // Begins a sign-in, replacing one under way: {url} to send the browser to.
  virtual Result<Value> Start(Locked& lock) = 0;
  // Drops the sign-in under way.
  virtual void Cancel(Locked& lock) = 0;
  // Signs out ("sign-out") or deletes the account ("delete"); releases the lock while the
  // account server answers and runs the caller's check once it holds it again.
  virtual Result<> End(Locked& lock, const std::string& action, const brevant::Check& check) = 0;
  // The browser's return from the account server: writes the whole page itself.
  virtual void Finish(Locked& lock, const net::Request& r, net::ResponseWriter& w) = 0;
  // The periodic check of the signed-in record; takes the lock itself.
  virtual void Check() = 0;
};

// ---- Work log ----

// What shares the work log with others: told at the end of every save of the log, so that
// the sharing picks the change up.
class WorkLogShare {
 public:
  virtual void shareSoon(Locked& lock) = 0;

 protected:
  ~WorkLogShare() = default;
};

// The work log: one entry per conversation and local day on which its agent worked, kept in
// the work-log folder of the data folder. Every operation is called with the lock held.
class WorkLog {
 public:
  virtual ~WorkLog() = default;
  // Notices the runs that ended since the last call, rebuilds the entries of their days and
  // saves them; whether anything changed. Called with every conversation.
  virtual bool Observe(Locked& lock, const Array& conversations) = 0;
  // The same for the conversations the change touched (`conversations` is the whole list);
  // called by the change hook. By default it looks at every conversation.
  virtual bool Observe(Locked& lock, const Array& conversations, const Changes& /*changes*/) {
    return Observe(lock, conversations);
  }
  // Stops the summaries for good (pending timers, a queued or running one, whose answer is
  // not stored) and waits until the files of the last save are written (Shutdown).
  virtual void Close(Locked& lock) = 0;
  // Every entry, latest `endedAt` first (equal ones by `id`).
  virtual Array List(Locked& lock) = 0;
  // The entry's JSON text as stringify writes it, when the log's last save encoded this very
  // entry and it has not changed since; empty otherwise. Valid until the log next changes.
  virtual std::string_view EncodedEntry(Locked&, const Value&) { return {}; }
  // The work-log folder.
  virtual const std::string& Folder() const = 0;
  // The user's summary of an entry, masked and cut to 1000 UTF-16 units; 404 for an id not
  // in the log.
  virtual Result<Value> Edit(Locked& lock, const std::string& id, const std::string& summary) = 0;
  // Asks for a fresh summary at once, from the given conversation record.
  virtual Result<Value> Rewrite(Locked& lock, const std::string& id, const Value& conversation) = 0;
  // Includes the entry in team sharing (on) or leaves it out (`teamOff`), and saves its day.
  virtual Result<Value> TeamShare(Locked& lock, const std::string& id, bool on) = 0;

  // Sets what every save tells from now on; null while nothing shares the log. With the
  // lock held, so that a save tells the one set before or after, never one going away.
  void shareTo(Locked&, WorkLogShare* share) { share_ = share; }

 protected:
  // Told at the end of every save.
  WorkLogShare* share_ = nullptr;
};

// ---- Teams ----

// The user's teams at the account server, their keys and their sync.
class Teams {
 public:
  virtual ~Teams() = default;
  // {loaded, teams, problem?, projects?} for the state documents and the route.
  virtual Value View(Locked& lock) = 0;
  // One team action of POST /api/team (create, join, invite, leave, remove, role, sync,
  // devices-seen).
  virtual Result<> Action(Locked& lock, const Value& input) = 0;
  // The preview of a pasted invite.
  virtual Result<Value> InviteInfo(Locked& lock, const Value& input) = 0;
  // One sync; takes the lock itself.
  virtual void Sync() = 0;
};

// ---- Shared team records and presence ----

// The work-log entries shared with the user's teams, read back for the page.
class TeamRecords {
 public:
  virtual ~TeamRecords() = default;
  // GET /api/team-log: {entries, locked, board?} of a listed team; may release the lock
  // while the account server answers.
  virtual Result<Value> Log(Locked& lock, const std::string& team) = 0;
  // POST /api/team-sharing: the team a project folder's entries go to ("" the default
  // rule, "none" never).
  virtual Result<> SetProjectTeam(Locked& lock, const std::string& folder,
                                  const std::string& team) = 0;
  // Adds the team fields to the work log as the page shows it: `teams`, and on each entry
  // copy `teamChoose`, `team` and `teamBefore`.
  virtual void AddTeams(Locked& lock, const Value& screen) = 0;
};

// This PC's presence document for its teams.
class Presence {
 public:
  virtual ~Presence() = default;
  // Called by `changed` on every change; only arms the upload, never sends.
  virtual void Soon(Locked& lock) = 0;
};

// ---- My PCs and messages between them ----

// The user's other PCs: the account's PC list, the paired ones (known PCs) and the pairing
// in both directions.
class MyComputers {
 public:
  virtual ~MyComputers() = default;
  // {signedIn, pcs, requests} for the state documents and the routes.
  virtual Value View(Locked& lock) = 0;
  // Fetches the account's PC list when forced or when the kept one is 10 s old.
  virtual Result<> Refresh(Locked& lock, bool force) = 0;
  // Opens a paired PC in a window ({url, name}) or asks it to admit this PC (the view).
  virtual Result<Value> Open(Locked& lock, const std::string& id) = 0;
  virtual Result<> Forget(Locked& lock, const std::string& id) = 0;
  // The other PC's side of a pairing, asked through the tunnel.
  virtual Result<Value> RequestCreate(Locked& lock, const net::Request& r,
                                      const std::string& name) = 0;
  virtual Value RequestStatus(Locked& lock, const net::Request& r, const std::string& id) = 0;
  // The user's answer to a PC asking to be admitted.
  virtual Result<> RequestAnswer(Locked& lock, const std::string& id, bool allow) = 0;
};

// Messages from the agents here to the agents on the user's other PCs, and back.
class PCMail {
 public:
  virtual ~PCMail() = default;
  // POST /api/pc-message: a message another PC delivers; {session, title}.
  virtual Result<Value> Receive(Locked& lock, const net::Request& r, const Value& message) = 0;
  // One delivery run of the outbox; takes the lock itself.
  virtual void SendOutbox() = 0;
};

// The components of the subsystems above core, as the server's main owns them (and a test
// that places some of them around an application). They are destroyed once the application
// has quiesced (no timer, change or agent callback runs any more) and before the application
// object, which every one of them uses until its end; `release` ends them in a safe order,
// each before what its own tasks reach. The agent drivers, held by the application, outlive
// them all. An empty slot is skipped.
struct AppComponents {
  AppComponents() = default;
  ~AppComponents() { release(); }
  AppComponents(const AppComponents&) = delete;
  AppComponents& operator=(const AppComponents&) = delete;

  // Ends every component in the safe order; the slots are empty afterwards.
  void release();

  std::unique_ptr<Attachments> attachments;
  // The git work copies, reached by the flow and the route table through their references.
  std::unique_ptr<WorkCopies> workCopies;
  std::unique_ptr<Flow> flow;
  // Run by `changed` in this order after the work runs are brought up to date.
  ChangeWatchers changeWatchers;
  std::unique_ptr<WorkLog> workLog;
  // The pull-request check the maintenance loop starts.
  std::unique_ptr<PullRequestCheck> pullRequests;
  // Web push; its sends end before the store goes.
  std::unique_ptr<Push> push;
  // The host link to the relay.
  std::unique_ptr<Relay> relay;
  // The product account and the teams of the signed-in account.
  std::unique_ptr<ProductAccount> account;
  std::unique_ptr<Teams> teams;
  // The user's other PCs and the messages to them.
  std::unique_ptr<MyComputers> pcs;
  std::unique_ptr<PCMail> pcMail;
  // The shared team records and the presence board.
  std::unique_ptr<TeamRecords> teamRecords;
  std::unique_ptr<Presence> presence;
  // The upkeep of the agent programs, which the registry of drivers hands to whoever finds
  // a program missing; the skill lists; the agents' sign-ins from the page, each registered
  // with its agent's driver.
  std::unique_ptr<AgentPrograms> programs;
  std::unique_ptr<SkillCatalog> skills;
  std::unique_ptr<ClaudeSignIn> claudeLogin;
  std::unique_ptr<CodexSignIn> codexLogin;
};

}  // namespace brevant
