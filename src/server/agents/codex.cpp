// The connection to the shared Codex agent server: start and handshake, requests and
// their replies, the reader's split between waiters and the dispatcher, the posting of
// lines, and what a lost or dropped server leaves behind.
#include "server/agents/codex.h"

#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/line_process.h"
#include "base/log.h"
#include "server/agents/browser_tools.h"
#include "server/agents/cards.h"
#include "server/core/accounts.h"
#include "server/core/app.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"

namespace brevant {

// A caller waiting in `call`; filled once under pendMu, then signalled.
struct CodexWaiter {
  bool filled = false;
  Value result;
  std::optional<Problem> err;
  Signal done;
};

// One line for the dispatcher, a failed write, or the end of a process.
struct CodexIncoming {
  uint64_t conn = 0;
  std::string raw;
  Value message;  // the parsed object
  std::string parseError;  // set when the line is no JSON object
  std::string writeError;  // set for a line to the agent that could not be written
  bool exit = false;
};

// What the reader tasks of the agent server's processes share with the driver. It may
// outlive the driver for as long as a killed process is still being read.
struct Codex::Link {
  std::mutex pendMu;  // guards pending, next and closing; never held while waiting
  std::map<int64_t, std::shared_ptr<CodexWaiter>> pending;
  int64_t next = 1;
  bool closing = false;

  std::mutex qMu;
  std::condition_variable qCv;
  std::deque<CodexIncoming> queue;
  bool closed = false;

  // Hands a reply to the call waiting for its id; false when none waits.
  bool deliver(const Value& message) {
    auto id = static_cast<int64_t>(std::trunc(message.get("id").asNumber()));
    std::shared_ptr<CodexWaiter> w;
    {
      std::lock_guard g(pendMu);
      auto it = pending.find(id);
      if (it == pending.end()) return false;
      w = it->second;
      pending.erase(it);
      if (Value error = message.get("error"); error.isObject()) {
        w->err = Problem{ErrorKind::Invalid, str(error, "message"), ""};
      } else if (Value result = message.get("result"); result.isObject()) {
        w->result = result;
      }
      w->filled = true;
    }
    w->done.fire();
    return true;
  }

  // Fails one waiting call (a write that did not go out), or every one (id 0).
  void failCalls(const Problem& err, int64_t id = 0) {
    std::vector<std::shared_ptr<CodexWaiter>> woken;
    {
      std::lock_guard g(pendMu);
      for (auto it = pending.begin(); it != pending.end();) {
        if (id != 0 && it->first != id) {
          ++it;
          continue;
        }
        it->second->err = err;
        it->second->filled = true;
        woken.push_back(it->second);
        it = pending.erase(it);
      }
    }
    for (auto& w : woken) w->done.fire();
  }

  void push(CodexIncoming in) {
    {
      std::lock_guard g(qMu);
      if (closed) return;
      queue.push_back(std::move(in));
    }
    qCv.notify_one();
  }
};

// One started agent server's connection. It is dropped when its process ends.
struct Codex::Conn {
  uint64_t id = 0;
  std::shared_ptr<LineChannel> channel;
  bool abandoned = false;  // a failed start: its exit changes nothing
};

struct Codex::Start {
  Signal done;
  Value status;
  std::optional<Problem> err;
};

namespace {

// The failure of calls on a lost or missing connection: the text alone, no status.
Problem connectionFailure(std::string_view text) {
  return Problem{ErrorKind::Invalid, std::string(text), ""};
}

const std::string kClientName = "brevant_code";
const std::string kClientTitle = "Brevant Code";
const std::string kClientVersion = "0.1.0";

}  // namespace

namespace {

// The output reader's share of a line (see receiveLine).
void readLine(Codex::Link& link, uint64_t conn, std::string line) {
  CodexIncoming in;
  in.conn = conn;
  in.raw = std::move(line);
  auto parsed = parse(in.raw);
  if (!parsed) {
    in.parseError = parsed.error().Message;
  } else if (!parsed->isObject()) {
    in.parseError = "the line is no JSON object";
  } else {
    if (classifyLine(*parsed) == LineKind::Reply && link.deliver(*parsed)) return;
    in.message = std::move(*parsed);
  }
  link.push(std::move(in));
}

}  // namespace

LineKind classifyLine(const Value& message) {
  if (message.get("id").isNumber() && !message.contains("method")) return LineKind::Reply;
  return LineKind::Other;
}

Codex::Codex(App& app, CodexOptions options)
    : app_(app), opts_(std::move(options)), link_(std::make_shared<Link>()) {
  CodexHooks& h = opts_.hooks;
  if (!h.browserConfig) {
    h.browserConfig = [dataDir = app.cfg().DataDir](Locked&, bool personalBrowser) {
      return codexBrowserConfig(dataDir, personalBrowser);
    };
  }
  if (!h.isBrowserServer) {
    h.isBrowserServer = [](const std::string& name, const Value& definition) {
      return isBrowserServer(name, definition);
    };
  }
  if (!h.isPersonalChromeServer) h.isPersonalChromeServer = isPersonalChromeServer;
  if (!opts_.open) opts_.open = openLineProcess;
  if (!h.isComputerToolApproval) {
    h.isComputerToolApproval = [](const std::string& method, const Value& params) {
      return isComputerToolApproval(method, params);
    };
  }
  dispatcher_ = std::thread([this] { dispatch(); });
}

Codex::~Codex() { Join(); }

void Codex::Join() {
  {
    std::lock_guard g(link_->pendMu);
    link_->closing = true;  // from here on a call fails at once and no server starts
  }
  link_->failCalls(connectionFailure(kCodexLost));
  {
    // A start holds the lock from its check of `closing` until its connection is listed.
    Locked lock = app_.lock();
    for (auto& c : conns_) {
      c->channel->closeInput();
      c->channel->kill();
    }
  }
  {
    std::lock_guard g(link_->qMu);
    link_->closed = true;
    link_->queue.clear();
  }
  link_->qCv.notify_all();
  if (dispatcher_.joinable()) dispatcher_.join();
  tasks_.join();
}

std::unique_ptr<Codex> newCodex(App& app, CodexOptions options) {
  return std::make_unique<Codex>(app, std::move(options));
}

int64_t Codex::nextRequestId() {
  std::lock_guard g(link_->pendMu);
  return link_->next;
}

int Codex::processId(Locked&) const {
  return proc_ && !proc_->channel->exited() ? proc_->channel->pid() : 0;
}

// ---- the dispatcher ----

void Codex::dispatch() {
  for (;;) {
    CodexIncoming in;
    {
      std::unique_lock q(link_->qMu);
      link_->qCv.wait(q, [&] { return link_->closed || !link_->queue.empty(); });
      if (link_->closed) return;
      in = std::move(link_->queue.front());
      link_->queue.pop_front();
    }
    if (!in.writeError.empty()) {
      app_.logf("Codex write: %s", in.writeError.c_str());
      continue;
    }
    Locked lock = app_.lock();
    if (in.exit) {
      // The process has ended: its connection goes.
      std::erase_if(conns_, [&](const std::shared_ptr<Conn>& c) { return c->id == in.conn; });
      if (proc_ && proc_->id == in.conn && !proc_->abandoned)
        failed(lock, connectionFailure(kCodexLost));
      continue;
    }
    if (!in.parseError.empty()) {
      app_.logf("Codex event: %s", in.parseError.c_str());
      continue;
    }
    if (classifyLine(in.message) == LineKind::Reply) {
      // A reply whose call is over (it timed out, or the server was dropped). Answering it
      // would put one of our own ids into the agent's request space, so it is only noted.
      app_.logf("Codex: reply %s came after its call ended; dropped",
                stringify(in.message.get("id")).c_str());
      continue;
    }
    receive(lock, in.message, in.raw);
  }
}

// ---- start ----

Result<Value> Codex::ready(Locked& lock) {
  // A missing program is told as such, not as the system's failure to start it.
  if (auto missing = programMissing(app_, lock, "codex"); !missing) {
    return std::unexpected(missing.error());
  }
  if (starting_) {
    auto s = starting_;
    // A start that has ended answers at once; only one still running is waited for, with
    // the lock released.
    if (!s->done.fired()) app_.unlocked(lock, [&] { s->done.wait(); });
    if (s->err) return std::unexpected(*s->err);
    return s->status;
  }
  auto s = std::make_shared<Start>();
  starting_ = s;
  Result<Value> r = start(lock);
  if (r) {
    s->status = *r;
  } else {
    s->err = r.error();
    if (starting_ == s) starting_.reset();
  }
  s->done.fire();
  return r;
}

Result<> Codex::connect(Locked&) {
  if (live()) return {};
  {
    // Past Join no agent server starts: nothing would end it.
    std::lock_guard g(link_->pendMu);
    if (link_->closing) return std::unexpected(connectionFailure(kCodexLost));
  }
  auto conn = std::make_shared<Conn>();
  conn->id = ++connSeq_;
  Command cmd = command(Context{}, app_.programPaths().codex, {"app-server", "--stdio"}, "",
                        subscriptionEnv());
  cmd.waitDelay = opts_.exitWait;
  std::shared_ptr<Link> link = link_;
  uint64_t id = conn->id;
  auto onLine = [link, id](std::string line) { readLine(*link, id, std::move(line)); };
  auto onExit = [link, id](int) {
    CodexIncoming in;
    in.conn = id;
    in.exit = true;
    link->push(std::move(in));
  };
  auto opened = opts_.open(std::move(cmd), onLine, nullptr, onExit);
  if (!opened) return std::unexpected(opened.error());
  conn->channel = *opened;
  conns_.push_back(conn);
  proc_ = conn;
  return {};
}

Result<Value> Codex::start(Locked& lock) {
  if (auto c = connect(lock); !c) return std::unexpected(c.error());
  std::shared_ptr<Conn> conn = proc_;
  auto abandon = [&](Problem err) -> Result<Value> {
    conn->abandoned = true;
    conn->channel->closeInput();
    conn->channel->kill();
    return std::unexpected(std::move(err));
  };

  Value init = Value::object({{"clientInfo", Value::object({{"name", kClientName},
                                                            {"title", kClientTitle},
                                                            {"version", kClientVersion}})},
                              {"capabilities", Value::object({{"experimentalApi", true}})}});
  if (auto r = call(lock, "initialize", init); !r) return abandon(r.error());
  if (auto r = write(lock, Value::object({{"method", "initialized"}})); !r)
    return abandon(r.error());
  auto account = call(lock, "account/read");
  if (!account) return abandon(account.error());
  Value status = accountStatus(obj(*account, "account"));
  auto config = call(lock, "config/read", Value::object({{"includeLayers", false}}));
  if (!config) return abandon(config.error());
  Value cfg = obj(*config, "config");
  notePersonalServers(lock, obj(cfg, "mcp_servers"));
  defaultModel_ = str(cfg, "model");
  defaultEffort_ = str(cfg, "model_reasoning_effort");
  config_ = Value::object(
      {{"model_provider", "openai"}, {"features.default_mode_request_user_input", true}});
  return status;
}

// ---- requests ----

// A process that runs and is ours to write to: not exited, not given up after a failed
// start.
bool Codex::live() const { return proc_ && !proc_->abandoned && !proc_->channel->exited(); }

Result<> Codex::post(const Value& message, int64_t callId) {
  if (!live()) return std::unexpected(connectionFailure(kCodexNoConnection));
  std::shared_ptr<Link> link = link_;
  uint64_t conn = proc_->id;
  return proc_->channel->post(stringify(message), [link, conn, callId](const Problem& err) {
    if (callId != 0) link->failCalls(err, callId);
    CodexIncoming in;
    in.conn = conn;
    in.writeError = err.Message;
    link->push(std::move(in));
  });
}

Result<Value> Codex::call(Locked& lock, std::string_view method, Value params) {
  if (!params.isObject()) params = Value::object();
  auto w = std::make_shared<CodexWaiter>();
  int64_t id = 0;
  {
    std::lock_guard g(link_->pendMu);
    if (link_->closing) return std::unexpected(connectionFailure(kCodexLost));
    id = link_->next++;
    link_->pending[id] = w;
  }
  Value message = Value::object({{"id", id}, {"method", method}, {"params", params}});
  if (auto sent = post(message, id); !sent) {
    std::lock_guard g(link_->pendMu);
    link_->pending.erase(id);
    return std::unexpected(sent.error());
  }
  auto limit = opts_.callTimeout;
  app_.unlocked(lock, [&] { (void)w->done.waitFor(limit); });
  {
    std::lock_guard g(link_->pendMu);
    if (!w->filled) {
      link_->pending.erase(id);
      return std::unexpected(connectionFailure(kCodexTimeout));
    }
  }
  if (w->err) return std::unexpected(*w->err);
  return w->result;
}

Result<> Codex::write(Locked&, const Value& message) { return post(message, 0); }

// ---- loss, restart, close ----

void Codex::failed(Locked& lock, const Problem& err) {
  link_->failCalls(err);
  loaded_.clear();
  starting_.reset();
  // Each change below may delete conversations from the store (a given-up compare side goes
  // in the change that ends its turn), so the working ones are listed first and each is
  // looked up again by id.
  std::vector<std::string> working;
  for (const Value& conversation : app_.store().Sessions) {
    if (providerOf(conversation) != Provider::Codex || Conversation(conversation).idle()) continue;
    working.push_back(Conversation(conversation).id());
  }
  for (const std::string& id : working) {
    Value conversation = app_.store().find(id);
    if (!conversation.isObject() || Conversation(conversation).idle()) continue;
    Conversation(conversation).setStatus(ConversationStatus::Idle);
    Conversation(conversation).setWorkOutcome(WorkOutcome::Failed);
    Conversation(conversation).setQueuePaused(true);
    clearApprovalCards(conversation);
    // A later "now" message must not steer the turn that died with the server.
    Conversation(conversation).setTurnId(nullptr);
    // Say why the turn ended: nothing else reaches the user once the send has returned.
    app_.store().Message(
        lock, conversation,
        Value::object({{key::role, enumText(MessageRole::System)}, {key::text, err.Message}}));
    app_.changed(lock);
  }
  approvals_.clear();
}

void Codex::restart(Locked&) {
  if (!proc_) return;
  std::shared_ptr<Conn> old = std::move(proc_);
  proc_.reset();
  starting_.reset();
  loaded_.clear();
  link_->failCalls(connectionFailure(kCodexRestarting));
  old->channel->closeInput();
  old->channel->kill();
}

// The start's record stays after it ended (it keeps the account view read at the start);
// only one whose end has not come counts.
bool Codex::starting(Locked&) const { return starting_ && !starting_->done.fired(); }

void Codex::Close(Locked&) {
  if (!proc_) return;
  proc_->channel->closeInput();
  proc_->channel->kill();
}

Result<Value> Codex::Account(Locked& lock) {
  if (auto r = ready(lock); !r) return std::unexpected(r.error());
  auto r = call(lock, "account/read");
  if (!r) return std::unexpected(r.error());
  return accountStatus(obj(*r, "account"));
}

}  // namespace brevant
