// The Claude driver: one Claude agent process per working conversation (its run), started
// on the first message and kept between turns, speaking the agent's stream-json protocol on
// its standard input and output. The process start with its command line, environment and
// initialize handshake, the writing of lines, the end of the process, and the sign-in loss
// live in claude.cpp; the event reader that turns each output line into changes
// of the conversation record in claude_reader.cpp; the turns (Send, Steer, Stop, ...) and the
// control requests the server sends the agent in claude_turns.cpp; the agent's own session
// transcripts (Rewind, MoveFolder and the transcript mirror `scan`) in claude_history.cpp.
//
// Every operation is called with the application lock held. Writes to a process never
// happen under the lock: lines are posted to the process's own writer, so a full pipe
// cannot freeze the server.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/line_process.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "server/agents/claude_account.h"
#include "server/agents/claude_control.h"
#include "server/agents/claude_tools.h"
#include "server/agents/connectors.h"
#include "server/agents/texts.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/core/driver.h"
#include "server/core/runtime.h"
#include "server/flow/plan_execution.h"

namespace brevant {

// The system's texts of this driver.
inline constexpr std::string_view kClaudePromptIntro =
    "The owner uses Brevant Code on PC and phone. Brevant Code displays ordinary assistant text "
    "directly. Reply normally in assistant text.";
inline constexpr std::string_view kClaudeAllowedTools =
    "mcp__brevant__suggest_subtask,mcp__brevant__report_to_parent,mcp__brevant__read_parent,"
    "mcp__brevant__send_to_my_computer";
inline constexpr std::string_view kUnsupportedControl = "Unsupported control request";

// Durations and seams of the driver; tests shorten the durations.
struct ClaudeOptions {
  std::chrono::milliseconds handshake{30000};  // the start timer
  std::chrono::milliseconds controlWait{15000};  // an answer to a control request
  std::chrono::milliseconds planWait{15000};  // the end of a run stopped for a plan
  std::chrono::milliseconds watchTick{1000};  // the transcript watcher
  std::chrono::milliseconds outputWait{1000};  // output a grandchild holds after the end
  // The standing instruction of the conversation (appended to the system prompt); unset:
  // `standingInstruction` with the work-habit, desktop-control and child-conversation
  // paragraphs.
  std::function<std::string(Locked&, const Value& conversation)> instruction;
  // The transcript mirror, called by the watcher every tick of a live run and at the end of
  // every turn; unset: `scan` of the driver with the conversation's current run.
  std::function<void(Locked&, const Value& conversation)> scan;
  // Takes a background-task event line; true when it was one. Unset: none is taken.
  std::function<bool(const Value& conversation, const Value& line, const std::string& now)>
      recordTask;
  // Marks the conversation's running background tasks unknown when its process ended.
  std::function<void(const Value& conversation)> markTasksDisconnected;
  // The system's tools behind the tools server; unset: no tools.
  ClaudeToolHooks tools;
  // The connector listings' durations.
  ConnectorTimes connectorTimes;
  // The skill lists, forgotten whenever the account view changes; null: none are kept.
  SkillCatalog* skills = nullptr;
};

struct ToolStream {
  std::string id;
  std::string name;
  std::string text;
  int64_t units = 0;  // the text's length in UTF-16 units
};

// The text blocks of one streamed assistant message, by block index, and their texts joined
// by "\n" in index order, kept in step so that a delta to the last block only appends.
struct TextStream {
  std::map<int64_t, std::string> blocks;
  std::string joined;
};

// How far the transcript mirror has read one transcript file: the bytes already handled (a
// line still being written is not among them) and where the last reading stopped.
struct TranscriptMark {
  int64_t offset = 0;
  int64_t readTo = -1;
};

// One agent process of one conversation (`claudeRun`).
struct ClaudeRun {
  explicit ClaudeRun(TimerQueue& timers) : initTimer(timers) {}

  std::string conversationId;
  // The agent process; lines to it are queued by its writer, never written under the lock.
  std::shared_ptr<LineChannel> proc;
  bool ready = false;
  std::map<std::string, Value, std::less<>> permissions;
  std::map<std::string, bool, std::less<>> seen;
  std::map<std::string, int64_t, std::less<>> files;  // path -> modification time (ns)
  std::map<std::string, TranscriptMark, std::less<>> marks;
  std::set<std::string, std::less<>> finishedAgents;  // sub-agents the session saw end
  std::string configDirectory;
  std::map<std::string, TextStream, std::less<>> streams;
  std::map<std::string, ToolStream, std::less<>> toolStreams;
  std::string messageID;
  bool turnHasText = false;
  std::string stderrTail;
  std::string initID;
  std::string settings;
  bool hooks = false;
  std::string failure;
  bool ended = false;
  bool stopping = false;
  bool reconfiguring = false;
  Signal initDone;
  std::optional<Problem> initErr;
  bool initSettled = false;
  OneShotTimer initTimer;
  Signal stopWatch;
  Signal closed;
  ControlRequests controls;  // the server's own control requests waiting for answers

  // Settles the start handshake once (none: success).
  void settle(std::optional<Problem> err);
};

class Claude : public Driver,
               public Steering,
               public FolderMover,
               public ConversationProcesses,
               public AgentSignIn,
               public PageSignIn,
               public BackgroundTaskStop,
               public PlanProvider {
 public:
  // The pictures a tool returns are kept by `attachments`, which outlives the driver.
  Claude(App& app, Attachments& attachments, ClaudeOptions options);
  // Ends every process and waits for it; the runs' callbacks then leave the application
  // alone. Must run without the application lock.
  ~Claude() override;
  Claude(const Claude&) = delete;
  Claude& operator=(const Claude&) = delete;

  // ---- Driver and its abilities ----
  Capabilities capabilities() const override { return capabilitiesOf(Provider::Claude); }
  Steering* steering() override { return this; }
  FolderMover* folderMover() override { return this; }
  ConversationProcesses* conversationProcesses() override { return this; }
  AgentSignIn* agentSignIn() override { return this; }
  BackgroundTaskStop* backgroundTaskStop() override { return this; }
  Result<> Approve(Locked& lock, const Value& conversation, const std::string& cardId, bool allow,
                   const Value& answers) override;
  Result<> Create(Locked& lock, const Value& conversation, const Value& parent) override;
  Result<> Rewind(Locked& lock, const Value& conversation, int64_t index) override;
  // Create with the source as parent, with the fork pinned to the source transcript's last
  // main-line answer: a session forked only at its first start would also remember the
  // turns the source takes meanwhile.
  Result<> Fork(Locked& lock, const Value& conversation, const Value& source) override;
  Result<> Send(Locked& lock, const Value& conversation, const std::string& text,
                const Authorize& authorize, const Array& attachments, const Value& skill,
                const std::string& clientId) override;
  Result<> Stop(Locked& lock, const Value& conversation) override;
  Result<> Steer(Locked& lock, const Value& conversation, const std::string& text,
                 const Authorize& authorize, const Array& attachments, const Value& skill,
                 const std::string& clientId) override;
  Result<> PauseForPlan(Locked& lock, const Value& conversation) override;
  Result<> MoveFolder(Locked& lock, const Value& conversation, const std::string& folder) override;
  bool liveRun(Locked& lock, const std::string& conversationId) const override;
  void stopProcess(Locked& lock, const std::string& conversationId) override;
  void Forget(Locked& lock, const std::string& conversationId) override;
  Result<Value> fetchCatalog(Locked& lock) override;
  PageSignIn* pageSignIn() override { return this; }
  bool signingIn(Locked& lock) const override;
  // The account view's reading leaves the sign-in attempt alone.
  void accountRead(Locked&) override {}
  void refreshAccount(Locked& lock) override;
  Result<> checkSignIn(Locked& lock, const std::string& folder) override;

  // ---- operations called by name ----
  Result<Value> StopBackgroundTask(Locked& lock, const Value& conversation,
                                   const std::string& taskId, const Authorize& authorize) override;
  // Every run: stopping, its handshake failed with "앱이 종료되었습니다.", its process killed;
  // a sign-in attempt under way ends as cancelled. Does not wait.
  void Close(Locked& lock) override;
  // The sign-in from the page whose attempt under way holds the messages back; null: none.
  // The sign-in registers itself as it is made and withdraws before it goes.
  void signInFrom(Locked& lock, ClaudeSignIn* signIn);
  void Join() override;
  // Ends the processes of idle conversations so that their next message starts a process
  // with the current sign-in.
  void ReconnectIdle(Locked& lock);
  // Sends the deny rules of the conversation's switched-off connectors to its ready run.
  Result<> applyConnectors(Locked& lock, const Value& conversation);
  // The tool servers of the conversation's folder, {name, status} each (connectors.cpp).
  Result<Value> Connectors(Locked& lock, const Value& conversation);

 private:
  friend struct ClaudeTestAccess;

  // Sends a control request and waits (lock released) for the agent's answer.
  Result<Value> control(Locked& lock, const std::shared_ptr<ClaudeRun>& run, const Value& request);
  // Answers one tools server message of the agent (claude_approvals.cpp).
  Result<> toolServer(Locked& lock, const Value& conversation, ClaudeRun& run,
                      const Value& requestId, const Value& request);

  // ---- the run's life (claude.cpp) ----
  Result<std::shared_ptr<ClaudeRun>> start(Locked& lock, const Value& conversation,
                                           const ClaudeAccountInfo& account,
                                           const Authorize& authorize);
  // Queues one JSON line for the process; Invalid "중단된 대화입니다. 다시 보내 주세요." when
  // the run is stopping or ended.
  Result<> write(Locked& lock, ClaudeRun& run, const Value& message);
  // Ends the process to make room for another run, leaving the conversation alone, and
  // waits (lock released) until its end was handled. Takes its own reference: the end's
  // handler may drop the run from `runs` while this waits.
  void stopProcess(Locked& lock, std::shared_ptr<ClaudeRun> run);
  // Marks the run stopping, cancels a start under way and ends its process; the
  // conversation shows "stopping" until the process has ended.
  void endRun(Locked& lock, const Value& conversation, ClaudeRun& run);
  void finish(Locked& lock, const Value& conversation, ClaudeRun& run, int code);
  bool live(const Value& conversation, const ClaudeRun& run) const;
  // The transcript file of the conversation's session in the configuration folder.
  std::string transcript(const std::string& configDir, const Value& conversation) const;
  // The command line of a run (everything after the program).
  std::vector<std::string> arguments(Locked& lock, const Value& conversation, bool started);

  // ---- the event reader (claude_reader.cpp) ----
  Result<> receive(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line,
                   std::string_view raw);

  // The current run of each conversation (`runs`).
  std::map<std::string, std::shared_ptr<ClaudeRun>, std::less<>> runs;

  void failRun(Locked& lock, ClaudeRun& run, const std::string& text);
  void onLines(const std::shared_ptr<ClaudeRun>& run, std::vector<std::string> lines);
  void onExit(const std::shared_ptr<ClaudeRun>& run, int code);
  void watchTranscript(const std::shared_ptr<ClaudeRun>& run);
  void confirmClaudeSignedOut(const std::string& conversationId);
  std::string instructionFor(Locked& lock, const Value& conversation);

  // Reader pieces.
  Result<> controlRequest(Locked& lock, const Value& conversation, ClaudeRun& run,
                          const Value& line);
  void controlCancel(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line);
  void runtimeReport(const Value& conversation, const Value& line);
  void streamEvent(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line,
                   std::string_view raw);
  void assistantLine(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line,
                     std::string_view raw);
  void toolResults(Locked& lock, const Value& conversation, const Value& line);
  void result(Locked& lock, const Value& conversation, ClaudeRun& run, const Value& line);
  void signedOut(Locked& lock, const Value& conversation, ClaudeRun& run);

  void assistant(Locked& lock, const Value& conversation, ClaudeRun& run, const std::string& id,
                 const std::string& text);
  void tool(Locked& lock, const Value& conversation, const Value& block, const std::string& status,
            const std::optional<std::string>& rawInput);
  void usage(const Value& conversation, const Value& usageObj, const std::string& model);
  // The transcript mirror (claude_history.cpp): tool inputs from the session's transcript
  // and one "agent" conversation per sub-agent transcript. The default `scan` option.
  void scan(Locked& lock, const Value& conversation, ClaudeRun& run);

  // The last listing of each work folder's tool servers (`listed`).
  struct ConnectorListing {
    std::chrono::steady_clock::time_point at;
    Value servers;
  };
  void storeListing(const std::string& folder, const Value& servers);
  std::map<std::string, ConnectorListing, std::less<>> listed_;

  App& app_;
  Attachments& attachments_;
  ClaudeOptions opts_;
  ClaudeSignIn* signIn_ = nullptr;  // see signInFrom
  TaskGroup tasks_;
  // Runs whose process has started and whose end has not been handled yet.
  std::set<std::shared_ptr<ClaudeRun>> alive_;
  bool dead_ = false;  // set by Join: no run starts, and callbacks touch nothing of the app
  // Counts the tool-call messages the reader wrote, so a line can tell whether it wrote any.
  uint64_t toolWrites_ = 0;
};

std::unique_ptr<Claude> newClaude(App& app, Attachments& attachments, ClaudeOptions options = {});

// ---- helpers shared with the transcript mirror and the tests ----

// Whether an output line reports a lost sign-in.
bool claudeAuthenticationFailure(const Value& line);
// The agent's user content: the text, or [text, base64 images...] when images are attached.
Result<Value> claudeContent(const std::string& text, const Array& attachments);
// The raw `input` JSON of every tool_use block of the line (and of event.content_block),
// keyed by tool call id; none when the line does not have that shape.
std::optional<std::map<std::string, std::string>> rawInputs(std::string_view line);
// The tool input as shown: "{}" for a blank, null, false, 0 or "" input; else the raw JSON
// re-indented in its own member order, cut to 12,000 UTF-16 code units.
std::string toolInputText(std::string_view raw);
// The text of a tool result block.
std::string toolResultText(const Value& block);
// The deny rules of the conversation's switched-off connectors.
Value claudeDenyRules(const Value& conversation);
// The background tasks of a Claude conversation: the output tails of the named tool items,
// read from the files the agent writes into its output folder (claude_tasks.h) with the lock
// released.
Value claudeTaskOutputs(App& app, Locked& lock, const Value& conversation,
                        const std::vector<std::string>& itemIds);

}  // namespace brevant
