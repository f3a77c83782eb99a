// The run's life: start (command line, environment, initialize handshake, start timer and
// transcript watcher), writing, stopping, the end of the process, the lost sign-in, Close
// and ReconnectIdle.
#include "server/agents/claude.h"

#include <re2/re2.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "server/agents/agent_settings.h"
#include "server/agents/browser_tools.h"
#include "server/agents/cards.h"
#include "server/agents/claude_control.h"
#include "server/agents/claude_history.h"
#include "server/core/accounts.h"
#include "server/core/preferences.h"
#include "server/core/record_views.h"
#include "server/core/settings.h"
#include "server/flow/subtask_tools.h"
#include "server/flow/work_copy_flow.h"
#include "server/flow/work_habits.h"

namespace brevant {
namespace {

// Caps what a run keeps of standard error. The stderr callback in start trims after every chunk,
// so a talkative process cannot grow the run without end, and what remains is the latest output,
// which finish may show as the reason.
constexpr int64_t kStderrLimit = 8000;

// The failure a run settles with: the given text as a plain Invalid Problem.
Problem runFailure(std::string_view text) {
  return Problem{ErrorKind::Invalid, std::string(text), ""};
}

}  // namespace

// The first outcome wins and later calls do nothing. When the start timer settles with its timeout
// text, the settle in finish a moment later cannot replace it. initErr is stored before initDone
// fires, because start reads it as soon as the wait returns.
void ClaudeRun::settle(std::optional<Problem> err) {
  if (initSettled) return;
  initSettled = true;
  initErr = std::move(err);
  initDone.fire();
}

Claude::Claude(App& app, Attachments& attachments, ClaudeOptions options)
    : app_(app), attachments_(attachments), opts_(std::move(options)) {
  if (!opts_.scan) {
    opts_.scan = [this](Locked& lock, const Value& conversation) {
      auto it = runs.find(Conversation(conversation).id());
      if (it != runs.end()) scan(lock, conversation, *it->second);
    };
  }
}

Claude::~Claude() { Join(); }

// dead_ is set in the same hold of the lock that copies alive_, and start checks dead_ and adds to
// alive_ within one hold, so no process slips in between. The waiting happens after the lock is
// released because onExit needs it. A second call, as from the destructor, finds alive_ empty.
void Claude::Join() {
  std::vector<std::shared_ptr<ClaudeRun>> left;
  {
    Locked lock = app_.lock();
    dead_ = true;
    left.assign(alive_.begin(), alive_.end());
    for (const auto& run : left) {
      run->stopping = true;
      run->initTimer.stop();
      run->settle(runFailure(kAppClosing));
      if (run->proc) run->proc->kill();
    }
  }
  // Every callback of a run ends before its `closed` is given; after that nothing of this
  // driver is touched by the run's tasks.
  for (const auto& run : left) run->closed.wait();
  // The transcript watchers were released by the stopWatch that onExit fires, and a sign-out
  // confirmation returns once it sees dead_, so this wait comes to an end.
  tasks_.join();
}

std::unique_ptr<Claude> newClaude(App& app, Attachments& attachments, ClaudeOptions options) {
  return std::make_unique<Claude>(app, attachments, std::move(options));
}

// The pointers are compared because a newer run may stand in `runs` under the same conversation
// id; an older run whose process is still ending must not pass for it.
bool Claude::live(const Value& conversation, const ClaudeRun& run) const {
  if (run.stopping || run.ended) return false;
  auto it = runs.find(Conversation(conversation).id());
  return it != runs.end() && it->second.get() == &run;
}

std::string Claude::transcript(const std::string& configDir, const Value& conversation) const {
  // Only a session id of the agent's own shape may become a file name.
  const std::string& session = Conversation(conversation).providerId();
  if (!isUUID(session)) return "";
  return joinPath(claudeProjectFolder(configDir, Conversation(conversation).cwd()),
                  session + ".jsonl");
}

// No process starts here. Choosing the session id now lets transcript name the session's file
// before the agent has run, and the fork origin waits in the record until arguments turns it into
// flags at the first start.
Result<> Claude::Create(Locked& lock, const Value& conversation, const Value& parent) {
  Conversation(conversation).setProviderId(uuid());
  if (parent.isObject()) {
    Conversation(conversation).setForkFrom(Conversation(parent).providerIdValue());
  }
  app_.changed(lock);
  return {};
}

std::string Claude::instructionFor(Locked& lock, const Value& conversation) {
  if (opts_.instruction) return opts_.instruction(lock, conversation);
  Value prefs = preferences(app_.store().Data);
  // The callbacks below hold prefs and the lock by reference, so sources must not outlive this
  // call.
  InstructionSources sources;
  sources.workHabits = workHabitInstructions;
  sources.computer = [&prefs](const Value& c) { return computerInstruction(c, prefs, false); };
  sources.subtask = [&](const Value& c) { return subtaskInstruction(app_, lock, c); };
  sources.workCopy = workCopyInstruction;
  return standingInstruction(prefs, conversation, sources);
}

std::vector<std::string> Claude::arguments(Locked& lock, const Value& conversation, bool started) {
  Value prefs = preferences(app_.store().Data);
  Value settings = Conversation(conversation).settingsValue();
  std::string permission = str(settings, "permission");
  if (permission.empty()) permission = "manual";
  const std::string& model = str(settings, "model");
  const std::string& effort = str(settings, "effort");

  std::string prompt(kClaudePromptIntro);
  if (std::string extra = instructionFor(lock, conversation); !extra.empty()) {
    prompt += " " + extra;
  }

  std::vector<std::string> args = claudeConversationSettings(prefs);
  auto add = [&args](std::initializer_list<std::string> items) {
    args.insert(args.end(), items.begin(), items.end());
  };
  add({"--mcp-config", claudeMCPConfig(app_, Conversation(conversation).cwd(), true)});
  add({"--allowedTools", std::string(kClaudeAllowedTools)});
  add({"--permission-mode", permission});
  add({"--permission-prompt-tool", "stdio"});
  add({"--print", "--verbose"});
  add({"--input-format", "stream-json"});
  add({"--output-format", "stream-json"});
  add({"--include-partial-messages"});
  add({"--system-prompt-snapshot", "off"});
  add({"--append-system-prompt", prompt});
  for (auto& chrome : claudeChromeArgs(prefs)) args.push_back(chrome);
  if (!model.empty()) add({"--model", model});
  if (!effort.empty()) add({"--effort", effort});
  if (permission == "bypassPermissions") add({"--allow-dangerously-skip-permissions"});

  Conversation c(conversation);
  const std::string& providerId = c.providerId();
  // Three ways to open the session. With its own transcript present, session C is resumed. A new
  // fork C of parent P gets --resume P --fork-session --session-id C, plus the pinned point if
  // there is one, so P's history is read but C is the session continued. Otherwise C starts empty.
  // Once C has a transcript the first case applies, so the fork is made only once.
  if (started) {
    add({"--resume", providerId});
  } else if (c.hasForkFrom()) {
    add({"--resume", c.forkFrom()});
    if (c.hasForkAt()) add({"--resume-session-at", c.forkAt()});
    add({"--fork-session", "--session-id", providerId});
  } else {
    add({"--session-id", providerId});
  }
  return args;
}

// Returns only after the handshake has settled, releasing the lock meanwhile. A failed handshake
// is not an error result: the run comes back with initErr set, and the caller must look at it.
// Errors are returned for a refused authorization, a closing application, a process that did not
// start and connector rules that could not be applied.
Result<std::shared_ptr<ClaudeRun>> Claude::start(Locked& lock, const Value& conversation,
                                                 const ClaudeAccountInfo& account,
                                                 const Authorize& authorize) {
  if (auto ok = authorize(); !ok) return std::unexpected(ok.error());
  // The file on disk decides, not an earlier flag: a process that died before writing its
  // transcript left nothing to resume, so the next start must create the session again.
  bool started = fileExists(transcript(account.ConfigDirectory, conversation));
  Conversation(conversation).setClaudeStarted(started);

  Value settings = Conversation(conversation).settingsValue();
  const std::string& effort = str(settings, "effort");
  Value prefs = preferences(app_.store().Data);
  std::vector<std::string> args = arguments(lock, conversation, started);
  std::vector<std::string> extra = {"CLAUDE_CODE_ENABLE_TODO_TOOLS=1"};
  if (!effort.empty()) extra.push_back("CLAUDE_CODE_EFFORT_LEVEL=" + effort);

  // Past Join no process starts: nothing would end it or wait for its callbacks.
  if (dead_) return std::unexpected(runFailure(kAppClosing));
  auto run = std::make_shared<ClaudeRun>(app_.timers());
  run->conversationId = Conversation(conversation).id();
  run->configDirectory = account.ConfigDirectory;
  run->initID = uuid();
  // A text copy of the settings this process was started with; later edits to the conversation do
  // not alter it.
  run->settings = truthy(settings) ? stringify(settings) : "{}";
  run->hooks = prefs.get("claudeHooks") == Value(true);
  // An older run of this conversation loses its place here but stays in alive_ until its process
  // ends. finish then sees that it is no longer the current run and leaves the record alone.
  runs.insert_or_assign(run->conversationId, run);

  Command cmd = command(Context{}, app_.programPaths().claude, std::move(args),
                        Conversation(conversation).cwd(), subscriptionEnv(extra));
  cmd.waitDelay = opts_.outputWait;
  // The callbacks take the application lock, which this call holds, so no line or exit is handled
  // before proc and alive_ are set below. They hold the run by shared pointer, which keeps it
  // alive until the process is done with them.
  auto proc = startLineGroupProcess(
      std::move(cmd),
      [this, run](std::vector<std::string> lines) { onLines(run, std::move(lines)); },
      [this, run](std::string chunk) {
        Locked l = app_.lock();
        run->stderrTail = tail(run->stderrTail + chunk, kStderrLimit);
      },
      [this, run](int code) { onExit(run, code); });
  if (!proc) {
    // Only this run's own entry is removed. The run never entered alive_, so Join does not wait
    // for a `closed` that no exit would fire.
    if (auto it = runs.find(run->conversationId); it != runs.end() && it->second == run) {
      runs.erase(it);
    }
    return std::unexpected(proc.error());
  }
  run->proc = *proc;
  alive_.insert(run);

  // The timer belongs to the run, so a strong reference in its callback would let the run keep
  // itself alive. The token check drops a callback that had already fired and was waiting for the
  // lock when the timer was stopped or reset.
  std::weak_ptr<ClaudeRun> weak = run;
  run->initTimer.reset(opts_.handshake, [this, weak](uint64_t token) {
    auto r = weak.lock();
    if (!r) return;
    Locked l = app_.lock();
    if (!r->initTimer.current(token) || dead_) return;
    failRun(l, *r, std::string(kClaudeStartTimeout));
  });

  // The server name given here must agree with the mcp__brevant__ prefix of the tools in
  // kClaudeAllowedTools, since the agent builds tool names from it.
  Value init = controlRequestLine(run->initID,
                                  Value::object({{"subtype", "initialize"},
                                                 {"hooks", Value::object()},
                                                 {"sdkMcpServers", Value::array({"brevant"})}}));
  // A refused write settles the handshake through failRun, so the wait below returns at once
  // instead of lasting until the process ends.
  if (auto w = write(lock, *run, init); !w && !run->ended && !run->stopping) {
    failRun(lock, *run, w.error().Message);
  }
  if (opts_.scan) tasks_.spawnDedicated([this, run] { watchTranscript(run); });

  // The lock has to be released: the output reader, the start timer and the exit handler all need
  // it before they can settle the handshake. The run may have ended or been stopped by the time it
  // is held again.
  app_.unlocked(lock, [&] { run->initDone.wait(); });

  if (!run->initErr) {
    // Blank and non-string entries do not count: ["", 3] sends nothing, while ["mail"] sends the
    // rules. They go out after the handshake but before the caller gets the run, so no message can
    // reach the agent ahead of them.
    bool anyOff = false;
    Value off = Conversation(conversation).connectorsOff();
    if (off.isArray()) {
      for (const Value& name : off.asArray()) {
        anyOff = anyOff || (name.isString() && !name.asString().empty());
      }
    }
    if (anyOff) {
      if (auto applied = applyConnectors(lock, conversation); !applied) {
        // The process is ended rather than left running with connectors the user switched off. A
        // run already ended or stopping keeps the reason it has.
        if (!run->ended && !run->stopping) {
          run->failure = applied.error().Message;
          run->settle(applied.error());
          run->proc->kill();
        }
        return std::unexpected(applied.error());
      }
    }
  }
  return run;
}

// Does not finish the run itself: the kill leads to onExit, and finish reports the text kept in
// `failure`. Until then the run is not marked stopping, which is how finish tells a failure from a
// wanted stop. On repeated failures the last text is kept here, while the handshake keeps its
// first.
void Claude::failRun(Locked&, ClaudeRun& run, const std::string& text) {
  if (run.ended || run.stopping) return;
  run.failure = text;
  run.settle(runFailure(text));
  if (run.proc) run.proc->kill();
}

// Success means the line was queued, not that the agent read it. The run must already have its
// process. A write that fails after a stop was asked for changes nothing, because failRun ignores
// stopping and ended runs.
Result<> Claude::write(Locked&, ClaudeRun& run, const Value& message) {
  if (run.stopping || run.ended) return fail(std::string(kClaudeStopped));
  // A failed write ends the run. The run outlives the call: the process reports a write's
  // failure before its end, and the end's handler holds the run.
  return run.proc->post(stringify(message), [this, r = &run](const Problem& error) {
    Locked lock = app_.lock();
    if (!dead_) failRun(lock, *r, error.Message);
  });
}

// stopWatch both paces and ends the loop: waitFor returns false after each tick and true once the
// signal has fired. The record is looked up anew each time, and a run that is no longer current is
// not mirrored.
void Claude::watchTranscript(const std::shared_ptr<ClaudeRun>& run) {
  while (!run->stopWatch.waitFor(opts_.watchTick)) {
    Locked lock = app_.lock();
    if (dead_) return;
    Value conversation = app_.store().find(run->conversationId);
    if (conversation.isObject() && live(conversation, *run) && opts_.scan) {
      opts_.scan(lock, conversation);
    }
  }
}

void Claude::onLines(const std::shared_ptr<ClaudeRun>& run, std::vector<std::string> lines) {
  Locked lock = app_.lock();
  // The lines read together are taken in one hold of the lock; a streamed line that changed
  // only its text lets the change pass wait for the last of them (see receive).
  ChangeBatch batch(app_, lock);
  for (const std::string& line : lines) {
    if (dead_) return;
    // Looked up for every line: handling one may release the lock, and the record may go.
    Value conversation = app_.store().find(run->conversationId);
    if (!conversation.isObject()) continue;
    auto parsed = parse(line);
    // Valid JSON is not enough: a line such as [1] parses but is refused as not an object. The run
    // is failed, yet the remaining lines of the batch are still handled, since the process has not
    // ended yet.
    if (!parsed || !parsed->isObject()) {
      std::string why = parsed ? std::string("not a JSON object") : parsed.error().Message;
      failRun(lock, *run, std::string(kClaudeLineFailure) + why);
      continue;
    }
    if (auto r = receive(lock, conversation, *run, *parsed, line); !r) {
      failRun(lock, *run, std::string(kClaudeLineFailure) + r.error().Message);
    }
  }
}

// After Join has begun, the store is left untouched, but those waiting for the handshake or for
// control answers are still released. `closed` must be fired last: Join and stopProcess take it to
// mean that no callback of this run will use the driver again, so the driver may be destroyed
// right after it.
void Claude::onExit(const std::shared_ptr<ClaudeRun>& run, int code) {
  {
    Locked lock = app_.lock();
    alive_.erase(run);
    if (!dead_) {
      finish(lock, app_.store().find(run->conversationId), *run, code);
    } else {
      run->ended = true;
      run->settle(runFailure(kAppClosing));
      run->controls.end();
    }
  }
  run->stopWatch.fire();
  run->closed.fire();
}

// First releases everyone waiting on the run, whichever run it is; then, only if it is still the
// conversation's current run, brings the record to rest. The `ended` check makes a second call
// harmless.
void Claude::finish(Locked& lock, const Value& conversation, ClaudeRun& run, int code) {
  if (run.ended) return;
  run.ended = true;
  run.stopWatch.fire();
  run.initTimer.stop();
  // A control request still waiting learns at once that no answer will come.
  run.controls.end();

  // Standard error arrives in chunks that may split a character; the texts shown are made
  // valid UTF-8 here.
  std::string errorTail = validUTF8(run.stderrTail);
  // The most specific reason wins: a failure recorded by the driver, then the process's own
  // standard error, then a stock text. It reaches start only if the handshake was still open.
  std::string reason = !run.failure.empty() ? run.failure
                       : !errorTail.empty() ? errorTail
                                            : std::string(kClaudeEnded);
  run.settle(runFailure(reason));

  auto it = runs.find(run.conversationId);
  // A run that was replaced by a newer one or dropped by Forget stops here, so its late end cannot
  // reset the state of a conversation it no longer serves.
  if (it == runs.end() || it->second.get() != &run) return;
  runs.erase(it);
  if (!conversation.isObject()) return;
  if (opts_.markTasksDisconnected) opts_.markTasksDisconnected(conversation);
  // stopProcess and signedOut set this flag when they end the process on purpose; the status, the
  // queue and the outcome stay as they left them.
  if (run.reconfiguring) {
    app_.changed(lock);
    return;
  }

  // Read before the status is set to Idle below; afterwards an interrupted turn could no longer be
  // told from a quiet end.
  bool idle = Conversation(conversation).idle();
  if (!idle) {
    Conversation(conversation)
        .setWorkOutcome(run.stopping ? WorkOutcome::Interrupted : WorkOutcome::Failed);
  }
  // Exit code 0 while idle passes silently; code 1 while idle, or any code in the middle of a
  // turn, pauses the queue and leaves a message. A run that never became ready writes none here,
  // as its reason went to start through settle.
  if (!run.stopping && run.ready && (code != 0 || !idle)) {
    Conversation(conversation).setQueuePaused(true);
    std::string text = !run.failure.empty() ? run.failure
                       : !errorTail.empty() ? errorTail
                                            : std::string(kClaudeEndedContinue);
    app_.store().Message(
        lock, conversation,
        Value::object({{key::role, enumText(MessageRole::System)}, {key::text, text}}));
  }
  Conversation(conversation).setStatus(ConversationStatus::Idle);
  clearApprovalCards(conversation);
  app_.changed(lock);
}

// Both flags are set before the kill so that finish finds them. Never call this from the run's own
// callbacks: `closed` is fired only after they have ended, so the wait would not return.
void Claude::stopProcess(Locked& lock, std::shared_ptr<ClaudeRun> run) {
  run->stopping = true;
  run->reconfiguring = true;
  if (run->proc) run->proc->kill();
  app_.unlocked(lock, [&] { run->closed.wait(); });
}

// Unlike stopProcess, this leaves `reconfiguring` unset, so finish records an interrupted turn and
// moves the status from Stopping to Idle. Settling the handshake wakes a start still waiting for
// it, and the pending permissions go together with their cards.
void Claude::endRun(Locked& lock, const Value& conversation, ClaudeRun& run) {
  run.stopping = true;
  run.initTimer.stop();
  run.settle(Problem{ErrorKind::Invalid, std::string(kCancelledMessage), ""});
  run.permissions.clear();
  Conversation(conversation).setStatus(ConversationStatus::Stopping);
  if (run.proc) run.proc->kill();
  clearApprovalCards(conversation);
  app_.changed(lock);
}

// Texts are searched only in lines that already report an error, so an ordinary reply quoting
// "Please run /login" does not count. The pattern is tied to the start of the trimmed text: "API
// Error: 401 Unauthorized" matches, but "API Error: 4010" and "Got API Error: 401" do not.
bool claudeAuthenticationFailure(const Value& line) {
  static const RE2 authFailure(
      R"((?i)^(?:Failed to authenticate[:.]|OAuth token (?:revoked|has expired)|Please run /login\b|API Error: 401\b))");
  if (line.get("error") == Value("authentication_failed")) return true;
  std::vector<Value> candidates;
  const std::string& type = str(line, "type");
  if (type == "result" && line.get("is_error") == Value(true)) {
    candidates.push_back(line.get("result"));
    Value errors = line.get("errors");
    if (errors.isArray()) {
      for (const Value& e : errors.asArray()) candidates.push_back(e);
    }
  } else if (type == "assistant" && truthy(line.get("error"))) {
    for (const Value& block : objs(obj(line, "message"), "content")) {
      if (str(block, "type") == "text") candidates.push_back(block.get("text"));
    }
  }
  for (const Value& c : candidates) {
    if (c.isString() && RE2::PartialMatch(std::string(trim(c.asString())), authFailure)) {
      return true;
    }
  }
  return false;
}

// Sets the final state of the conversation itself, because with `reconfiguring` set finish will
// not. The handshake error carries the login-required code, so whoever waits on start can tell it
// from other failures.
void Claude::signedOut(Locked& lock, const Value& conversation, ClaudeRun& run) {
  run.stopping = true;
  run.reconfiguring = true;
  run.initTimer.stop();
  run.settle(Problem{ErrorKind::Invalid, std::string(kClaudeSignedOut),
                     std::string(kClaudeLoginRequired)});
  run.permissions.clear();
  clearApprovalCards(conversation);
  Conversation(conversation).setStatus(ConversationStatus::Idle);
  Conversation(conversation).setQueuePaused(true);
  Conversation(conversation).setWorkOutcome(WorkOutcome::Failed);
  if (run.proc) run.proc->kill();
  app_.changed(lock);
  // The account check waits for a program, so it runs as its own task. Only the id is handed over,
  // since the record may be removed before the task looks it up.
  std::string id = Conversation(conversation).id();
  tasks_.spawnDedicated([this, id] { confirmClaudeSignedOut(id); });
}

// The agent's error line alone does not change the account view; the account is asked again first.
// Only a login-required answer marks it disconnected, even if the conversation has gone meanwhile.
// A working account or another error leaves the view as it is and just puts a message in the
// conversation.
void Claude::confirmClaudeSignedOut(const std::string& conversationId) {
  Locked lock = app_.lock();
  if (dead_) return;
  Value conversation = app_.store().find(conversationId);
  if (!conversation.isObject()) return;
  std::string cwd = Conversation(conversation).cwd();
  auto account = claudeAccount(app_, lock, cwd);
  // claudeAccount may release the lock while it waits, so Join may have begun in the meantime.
  if (dead_) return;
  // The record may have been removed while the program answered.
  conversation = app_.store().find(conversationId);
  if (!account && account.error().Code == kClaudeLoginRequired) {
    if (conversation.isObject()) {
      app_.store().Message(lock, conversation,
                           Value::object({{key::role, enumText(MessageRole::System)},
                                          {key::text, std::string(kClaudeSignedOut)}}));
    }
    updateClaudeAccount(
        app_, lock, Value::object({{"connected", false}, {"error", std::string(kClaudeSignedOut)}}),
        opts_.skills);
  } else if (conversation.isObject()) {
    app_.store().Message(lock, conversation,
                         Value::object({{key::role, enumText(MessageRole::System)},
                                        {key::text, std::string(kClaudeSignInRace)}}));
  }
  app_.changed(lock);
}

// The runs stay in the map, and their exits are handled later by finish, which writes no failure
// message because they are marked stopping.
void Claude::Close(Locked& lock) {
  for (auto& [id, run] : runs) {
    run->stopping = true;
    run->initTimer.stop();
    run->settle(runFailure(kAppClosing));
    if (run->proc) run->proc->kill();
  }
  if (signIn_) signIn_->Close(lock);
}

bool Claude::signingIn(Locked& lock) const { return signIn_ && signIn_->Active(lock); }

void Claude::signInFrom(Locked&, ClaudeSignIn* signIn) { signIn_ = signIn; }

void Claude::ReconnectIdle(Locked& lock) {
  // stopProcess releases the lock and finish erases from `runs`, which would break a loop over the
  // map itself. The shared pointers also keep each run alive until its turn comes.
  std::vector<std::shared_ptr<ClaudeRun>> snapshot;
  for (auto& [id, run] : runs) snapshot.push_back(run);
  for (const auto& run : snapshot) {
    Value conversation = app_.store().find(run->conversationId);
    // Checked just before each stop, not when the list was made: while an earlier process was
    // ending, this conversation may have started a turn or its run may have ended.
    if (conversation.isObject() && Conversation(conversation).idle() && !run->ended) {
      stopProcess(lock, run);
    }
  }
}

// Removing the run from the map first makes finish leave the conversation's record alone when the
// process ends. Nothing is waited for here; alive_ still holds the run, so Join will wait for it
// if needed.
void Claude::Forget(Locked&, const std::string& conversationId) {
  auto it = runs.find(conversationId);
  if (it == runs.end()) return;
  auto run = it->second;
  runs.erase(it);
  run->stopping = true;
  run->initTimer.stop();
  run->settle(Problem{ErrorKind::Invalid, std::string(kCancelledMessage), ""});
  if (run->proc) run->proc->kill();
}

// ---- the model catalog ----

Result<Value> Claude::fetchCatalog(Locked& lock) {
  // The test reads backwards: programMissing gives an error when the program is not there, so a
  // false result is the missing case.
  if (auto missing = programMissing(app_, lock, "claude"); !missing) {
    return std::unexpected(missing.error());
  }
  return claudeCatalog(app_, lock, "");
}

}  // namespace brevant
