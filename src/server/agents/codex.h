// The Codex driver (`Codex`): every Codex conversation runs through ONE shared agent server,
// the Codex program in its `app-server` mode, which exchanges JSON-RPC-style messages, one
// JSON object per line, over its standard input and output. Each conversation owns one
// thread of that server (its `providerId`).
//
// The connection: the server is started on first need (`ready`, one start at a time) and
// never restarted on its own; when it dies, waiting calls fail, busy Codex conversations
// become idle with the outcome "failed", and the next operation starts a new one. Requests
// (`call`) wait for their replies with the application lock released, at most
// `callTimeout`. Lines are read on the process's output task and split in two: a reply to
// one of our requests is handed to its waiter at once under the small lock of the
// connection, without the application lock; every other line goes, in order, to one
// dispatcher task that applies it under the application lock (`receive`). A system tool
// that the agent calls can therefore itself wait for a Codex request (the model catalog)
// without stopping the reader that brings that request's reply. Lines to the agent are
// posted to the process's own writer, so no write blocks while the application lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/line_process.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/agents/texts.h"
#include "server/core/accounts.h"
#include "server/core/components.h"
#include "server/core/driver.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// ---- Texts for the agent server and error codes (the user's texts are in texts.h) ----

inline constexpr std::string_view kCodexNotOwned = "Session is not owned by Brevant Code";
inline constexpr std::string_view kCodexUnsupported =
    "This interactive request is not supported in Brevant Code yet";
// The error text of `subscribed` when the sign-in is not a ChatGPT subscription.
inline constexpr std::string_view kNotSubscribed = "subscription";

// ---- What the driver needs from other components ----

// The operations of other components that the driver calls, wired by the server's main.
// An empty tools or callTool hook means no system tools; the others default to the
// browser and desktop tools of this library and the preferences' standing instruction.
struct CodexHooks {
  // The system's own tools offered to a new thread: objects {name, description, inputSchema}
  // (`subtaskTools` with `modelChoices` of the conversation's provider). Lock held.
  std::function<Array(Locked& lock, const Value& conversation)> tools;
  // Runs one of the system's tools for the conversation (`callSubtaskTool`); lock held, on a
  // task of its own, so it may release the lock and wait. Empty: every tool fails with
  // "Unknown tool: " and its name.
  std::function<Result<std::string>(Locked& lock, const Value& conversation,
                                    const std::string& name, const Value& arguments)>
      callTool;
  // The standing instruction of the conversation. Empty: `standingInstruction` of the
  // preferences with the work-habit, desktop-control and child-conversation paragraphs.
  std::function<std::string(Locked& lock, const Value& conversation)> instruction;
  // The browser tools server's configuration overrides (`codexBrowserConfig`), given
  // whether the user configured a browser server of their own.
  std::function<Value(Locked& lock, bool personalBrowser)> browserConfig;
  std::function<bool(const std::string& name, const Value& definition)> isBrowserServer;
  std::function<bool(const Value& definition)> isPersonalChromeServer;
  // Whether a server request is a yes-or-no approval of one computer-use tool call.
  std::function<bool(const std::string& method, const Value& params)> isComputerToolApproval;
};

struct CodexOptions {
  // How long a request waits for its reply.
  std::chrono::milliseconds callTimeout{30000};
  // After the agent server has ended, how long its output may still be read.
  std::chrono::milliseconds exitWait{1000};
  CodexHooks hooks;
  // Opens the connection to a started agent server; unset: a line process.
  OpenLineChannel open;
  // Called for "account/login/completed" and "account/updated" on a task of the driver's
  // own, which takes no lock, one notification after the other in the order they came (a
  // sign-in's completion must not be overtaken by the account update that follows it).
  // Unset, the notifications are dropped.
  std::function<void(const std::string& method, const Value& params)> onAccountEvent;
};

// ---- Plain functions ----

// How the reader takes one parsed line: a reply to one of our requests (a numeric `id`
// and no `method` member), or anything else (notification or server request).
enum class LineKind { Reply, Other };
LineKind classifyLine(const Value& message);

// The turn input items of a message: one text item, or for a message that invokes a skill
// ("/" or "$" and the skill's name) a text item with "$name" and a skill item. The loader
// lists the folder's skills ({"skills": [...]}); it is called only for such a message.
using SkillLoader = std::function<Result<Value>(const std::string& folder)>;
Result<Array> codexSkillInput(const std::string& text, const std::string& folder,
                              const SkillLoader& loader, const Value& skill);

// The skill view {"skills", "warnings"} of a "skills/list" result.
Value normalizeCodexSkills(const Value& result);

// The question cards of an agent message item, or null when it carries no object question.
Value codexMessageQuestions(const Value& item);

// The turn of a thread (from "thread/read") after which the thread is cut so that the
// conversation continues just before the message: null when the message lies in the first
// turn. A user item that carries the message's `clientId` decides; otherwise the (k+1)-th
// item whose text starts like the message's (`sameStart`) does, provided the thread holds as
// many such items as the conversation has such user messages (`total`). Else a Problem 400
// with the code REWIND_POINT_MISSING.
Result<Value> codexRewindTurn(const Array& turns, const Value& message, int64_t k, int64_t total);

// The text of a tool item: the first truthy of aggregatedOutput, command, changes, prompt,
// action, query and tool ("작업 중" when none); a value that is no text as indented JSON,
// from its raw text (rawMembers: member name to raw JSON text) when known, so the agent's
// member order and number forms stay; at most 12,000 UTF-16 units.
std::string toolText(const Value& item, const std::map<std::string, std::string>& rawMembers);

// The raw JSON text of each member of the object found by following the keys from the top
// of the line; empty when the line or a step is no object.
std::map<std::string, std::string> rawMembersAt(std::string_view line,
                                                const std::vector<std::string>& path);

// A deep copy of the configuration with "mcp_servers.<name>.enabled" false for every
// non-empty text in the conversation's `connectorsOff`.
Value codexConnectorConfig(const Value& conversation, const Value& config);
// The JSON text of the non-empty texts of `connectorsOff`, in stored order.
std::string connectorKey(const Value& conversation);

// ---- The driver ----

class Codex : public Driver,
              public Steering,
              public FolderMover,
              public QuestionCards,
              public SharedAgentServer,
              public BackgroundWork,
              public BackgroundTaskStop,
              public PageSignIn {
 public:
  Codex(App& app, CodexOptions options);
  // Ends the agent server, fails every waiting call and joins the driver's tasks. Must not
  // run with the application lock held.
  ~Codex() override;
  Codex(const Codex&) = delete;
  Codex& operator=(const Codex&) = delete;

  // ---- connection ----
  // Makes sure the agent server runs (one start at a time); the account view of its start.
  Result<Value> ready(Locked& lock) override;
  // Starts the agent server's process as the current connection, without the handshake
  // that `ready` does; a live connection is kept.
  Result<> connect(Locked& lock);
  // One request and its reply (null when the reply carries no object result).
  Result<Value> call(Locked& lock, std::string_view method, Value params = nullptr);
  // One line to the agent; "코덱스 연결이 없습니다." without a live agent server.
  Result<> write(Locked& lock, const Value& message);
  // Drops the agent server so that the next `ready` starts the program anew.
  void restart(Locked& lock) override;
  // A start of the agent server has not completed yet.
  bool starting(Locked& lock) const override;
  // Ends the agent server at shutdown; its exit is handled like any other.
  void Close(Locked& lock) override;
  void Join() override;
  // A fresh account read (starting the server when needed).
  Result<Value> Account(Locked& lock);

  // The handler of the agent's lines that are no replies; lock held.
  void receive(Locked& lock, const Value& message, std::string_view raw);
  // The Codex conversation whose `providerId` is the thread id; null for none or "".
  Value find(Locked& lock, const Value& threadId);
  // Copies the agent messages of a finished sub-agent's thread into its conversation.
  Result<> readChild(Locked& lock, const Value& agentConversation);

  // ---- Driver and its abilities ----
  Capabilities capabilities() const override { return capabilitiesOf(Provider::Codex); }
  Steering* steering() override { return this; }
  FolderMover* folderMover() override { return this; }
  QuestionCards* questionCards() override { return this; }
  SharedAgentServer* sharedAgentServer() override { return this; }
  BackgroundWork* backgroundWork() override { return this; }
  BackgroundTaskStop* backgroundTaskStop() override { return this; }
  Result<> Approve(Locked& lock, const Value& conversation, const std::string& cardId, bool allow,
                   const Value& answers) override;
  Result<> Create(Locked& lock, const Value& conversation, const Value& parent) override;
  Result<> Rewind(Locked& lock, const Value& conversation, int64_t index) override;
  Result<> Send(Locked& lock, const Value& conversation, const std::string& text,
                const Authorize& authorize, const Array& attachments, const Value& skill,
                const std::string& clientId) override;
  Result<> Stop(Locked& lock, const Value& conversation) override;
  Result<> Steer(Locked& lock, const Value& conversation, const std::string& text,
                 const Authorize& authorize, const Array& attachments, const Value& skill,
                 const std::string& clientId) override;
  Result<> MoveFolder(Locked& lock, const Value& conversation, const std::string& folder) override;
  bool serverRunning(Locked&) const override { return proc_ != nullptr; }
  bool threadLoaded(Locked&, const std::string& threadId) const override {
    return loaded_.contains(threadId);
  }
  Result<Value> fetchCatalog(Locked& lock) override { return Catalog(lock); }
  PageSignIn* pageSignIn() override { return this; }
  bool signingIn(Locked& lock) const override { return signIn_ && signIn_->Waiting(lock); }
  void accountRead(Locked& lock) override {
    if (signIn_) signIn_->SignedInMeanwhile(lock);
  }
  // The device-code sign-in from the page; null: none. The sign-in registers itself as it
  // is made and withdraws before it goes.
  void signInFrom(Locked&, CodexSignIn* signIn) { signIn_ = signIn; }
  Result<Value> QuestionReply(Locked& lock, const Value& conversation, const std::string& cardId,
                              const Value& answers) override;

  // ---- threads ----
  Value threadConfig(Locked& lock, const Value& conversation);
  Value threadParams(Locked& lock, const Value& conversation);
  std::string threadConnectionKey(Locked& lock, const Value& conversation);
  Result<Value> Catalog(Locked& lock);
  void notePersonalServers(Locked& lock, const Value& servers);
  Result<Value> Skills(Locked& lock, const std::string& folder, bool reload);
  // The tool servers of the agent's configuration that are on, and the system's browser
  // server when it adds one: {name} each, sorted (connectors.cpp).
  Result<Value> Connectors(Locked& lock);
  Result<Value> BackgroundTasks(Locked& lock, const Value& conversation) override;
  Result<Value> StopBackgroundTask(Locked& lock, const Value& conversation,
                                   const std::string& processId,
                                   const Authorize& authorize) override;
  Result<> subscribed(Locked& lock);
  void linkCodexAgents(Locked& lock, const Value& item, const Value& patch);
  Result<Array> skillInput(Locked& lock, const std::string& text, const std::string& folder,
                           const Value& skill);

  // What the output readers of the agent server's processes share with the driver.
  struct Link;

 private:
  friend struct CodexTestAccess;
  struct Conn;
  struct Start;

  // ---- state the tests read ----
  size_t pendingApprovals(Locked&) const { return approvals_.size(); }
  int64_t nextRequestId();
  // Started processes whose end has not been handled yet.
  size_t connections(Locked&) const { return conns_.size(); }
  void setCallTimeout(Locked&, std::chrono::milliseconds limit) { opts_.callTimeout = limit; }
  // The process id of the running agent server; 0 when none.
  int processId(Locked& lock) const;
  struct Approval {
    std::string sessionID;
    Value requestID;
    std::string method;
  };

  Result<Value> start(Locked& lock);
  bool live() const;
  // Posts one line to the live connection; a failed write fails the call of callId.
  Result<> post(const Value& message, int64_t callId);
  void failed(Locked& lock, const Problem& err);
  void dispatch();
  void adopt(Locked& lock, const Value& conversation, const Value& result);
  Result<> resume(Locked& lock, const Value& conversation, const Authorize& authorize);
  Array imageItems(const Array& attachments);
  Value prefs();
  std::string instruction(Locked& lock, const Value& conversation);

  void answer(Locked& lock, const Value& id, Value result);
  void refuse(Locked& lock, const Value& id, std::string_view message);
  void toolCall(Locked& lock, const Value& conversation, const Value& message);
  void approvalCard(Locked& lock, const Value& conversation, const Value& message, bool computer);
  void turnCompleted(Locked& lock, const Value& conversation, const Value& params);
  void agentDelta(Locked& lock, const Value& conversation, const Value& params);
  void itemEvent(Locked& lock, const Value& conversation, const Value& params, bool started,
                 std::string_view raw);
  void toolItem(Locked& lock, const Value& conversation, const Value& item, bool started,
                std::string_view raw);
  void subAgent(Locked& lock, const Value& conversation, const Value& item);

  App& app_;
  CodexOptions opts_;
  CodexSignIn* signIn_ = nullptr;  // see signInFrom
  std::shared_ptr<Link> link_;  // shared with the reader tasks of the processes
  std::shared_ptr<Conn> proc_;  // the current agent server; stays after it exited
  std::vector<std::shared_ptr<Conn>> conns_;  // every process not yet ended, for the shutdown
  uint64_t connSeq_ = 0;
  std::map<std::string, Approval, std::less<>> approvals_;
  std::set<std::string, std::less<>> loaded_;
  std::map<std::string, std::string, std::less<>> connectors_;
  bool personalBrowser_ = false;
  bool personalChrome_ = false;
  std::shared_ptr<Start> starting_;
  std::string defaultModel_;
  std::string defaultEffort_;
  Value config_;
  Array models_;
  // Turns that the agent already reported completed, so a late turn/start reply does not
  // mark them running again (bounded; cleared when large).
  std::set<std::string, std::less<>> finishedTurns_;
  std::thread dispatcher_;
  // The account notifications not yet handed to onAccountEvent, and whether a task is
  // handing them over.
  void accountEvents();
  std::mutex accountMu_;
  std::deque<std::pair<std::string, Value>> accountQueue_;
  bool accountTask_ = false;
  TaskGroup tasks_;
};

// Builds the driver for the application.
std::unique_ptr<Codex> newCodex(App& app, CodexOptions options = {});

}  // namespace brevant
