// brevant-server: the local server of Brevant Code. It reads its settings from the
// environment, starts (refusing when another server runs on the same data folder), prints
// its ready line, serves until the first stop request (a stop signal, the line "shutdown"
// on standard input, or stop-request.json in the data folder) and then stops in order.
// Exit code 0 after an orderly stop, 1 when the start fails.
//
// `brevant-server reveal-check <conversation id> <file path>` only checks whether the
// desktop shell may reveal that result file: it prints its absolute path (exit 0) or the
// reason on standard error (exit 1), and starts nothing.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>

#include "base/files.h"
#include "base/line_process.h"
#include "base/log.h"
#include "base/proc.h"
#include "base/sync.h"
#include "net/websocket.h"
#include "platform/descriptor_limit.h"
#include "platform/host.h"
#include "platform/stop_requests.h"
#include "server/agents/agent_programs.h"
#include "server/agents/claude.h"
#include "server/agents/claude_login.h"
#include "server/agents/claude_questions.h"
#include "server/agents/claude_tasks.h"
#include "server/agents/codex.h"
#include "server/agents/codex_login.h"
#include "server/agents/connectors.h"
#include "server/agents/program_install.h"
#include "server/agents/program_upkeep.h"
#include "server/agents/skill_catalog.h"
#include "server/agents/usage.h"
#include "server/api/feed_endpoint.h"
#include "server/api/routes.h"
#include "server/core/accounts.h"
#include "server/core/auth.h"
#include "server/core/feed.h"
#include "server/core/record_views.h"
#include "server/core/runtime.h"
#include "server/core/server.h"
#include "server/flow/compare.h"
#include "server/flow/conversation_flow.h"
#include "server/flow/handoff.h"
#include "server/flow/overlap.h"
#include "server/flow/progress.h"
#include "server/flow/quick.h"
#include "server/flow/subtask_tools.h"
#include "server/flow/suggest.h"
#include "server/records/brevant_account.h"
#include "server/records/company.h"
#include "server/records/presence.h"
#include "server/records/reveal.h"
#include "server/records/team.h"
#include "server/records/team_log.h"
#include "server/records/work_log.h"
#include "server/remote/my_pcs.h"
#include "server/remote/pc_messages.h"
#include "server/remote/push_events.h"
#include "server/remote/relay_link.h"
#include "server/workspace/actions.h"
#include "server/workspace/attachments.h"
#include "server/workspace/files.h"
#include "server/workspace/local_servers.h"
#include "server/workspace/pull_requests.h"
#include "server/workspace/work_copies.h"

namespace {

using namespace brevant;

int startFailed(const std::string& message) {
  Logger(STDERR_FILENO).line(message);
  return 1;
}

// The components of the subsystems above core that main makes and core or another
// component reaches, with the application they serve. The server destroys them once the
// application has quiesced and before the application object (see AppComponents).
struct Components : AppComponents {
  explicit Components(App& of) : app(of) {}
  App& app;
};

// The agents' sign-ins from the page, each registered with its agent's driver, which holds
// the agent back while an attempt is under way. A Claude sign-in renews the idle
// conversations' agent processes and empties the skill lists; the Codex sign-in takes the
// Codex driver's account notifications.
void attachSignIns(Components& made, Claude& claude, Codex& codex, SkillCatalog& skills) {
  ClaudeLoginOptions claudeOpts;
  claudeOpts.reconnect = [&claude](Locked& lock) { claude.ReconnectIdle(lock); };
  claudeOpts.clearSkills = [&skills](Locked& lock) { skills.Clear(lock); };
  claudeOpts.driver = &claude;
  made.claudeLogin = newClaudeLogin(made.app, std::move(claudeOpts));
  made.codexLogin = newCodexLogin(made.app, codex);
}

// The upkeep of the agent programs: installs from the npm registry the settings name
// (NPM_REGISTRY, else the user's npm `registry=`, else the public registry), trusting the
// compiled-in keys and those of NPM_REGISTRY_KEYS, and accepting versions without any
// signature only when NPM_ALLOW_UNSIGNED is "1". Registered with the registry of drivers,
// which hands it to whoever finds a program missing; the caller starts the reading of the versions.
ProgramUpkeep& attachProgramUpkeep(Components& made) {
  App& app = made.app;
  ProgramSources sources;
  sources.access.registry = registryAddress(Setting("NPM_REGISTRY"), platform::userHome());
  sources.access.keys = pinnedKeys(Setting("NPM_REGISTRY_KEYS"));
  sources.access.allowUnsigned = Setting("NPM_ALLOW_UNSIGNED") == "1";
  sources.toolsDir = toolsFolder(app.cfg().DataDir);
  if (std::string line = Setting("NODE_LINE"); !line.empty()) sources.nodeLine = line;

  UpkeepOps ops;
  ops.versionOf = programVersion;
  ops.keep = [sources](const std::string& provider, std::stop_token stop) {
    return installAgentProgram(sources, provider, std::move(stop));
  };
  ops.installNode = [sources](const std::string&, std::stop_token stop) {
    return installPrivateNode(sources, std::move(stop));
  };
  ops.installedUnsigned = [sources](const std::string& provider, const std::string& program) {
    return installedUnsigned(sources, provider, program);
  };
  // The account is read again on a task of the upkeep.
  ops.codexArrived = [&app](ProgramUpkeep& upkeep) {
    upkeep.spawn([&app] {
      Locked lock = app.lock();
      // Past the stop the drivers are closed: no agent server is started again.
      if (!app.stopping()) refreshCodexAccount(app, lock);
    });
  };
  auto upkeep = newProgramUpkeep(app, std::move(ops));
  ProgramUpkeep& kept = *upkeep;
  made.programs = std::move(upkeep);
  return kept;
}

// The agents' messages to the user's other PCs. The tool is handed to the drivers, which are
// made before the relay link (through the connector settings the front door takes), and
// the messenger needs that link: so the messenger is given to the tool once, when it is
// made, before serving starts. Until then a send finds no PC.
class MessengerTool final : public PCMessages {
 public:
  Value tool() const override { return pcMessageTool(); }
  Result<std::string> send(Locked& lock, const Value& conversation, const std::string& message,
                           const std::string& computer) override {
    if (!messenger_) return fail(std::string(kNoOtherComputer));
    return messenger_->send(lock, conversation, message, computer);
  }
  // The messenger the sends go to from now on; it outlives every driver callback.
  void sendThrough(PCMessenger& messenger) { messenger_ = &messenger; }

 private:
  PCMessenger* messenger_ = nullptr;
};

// The system's own tools for both agents: the Claude tools server lists and runs them, the
// Codex driver declares them with a new thread and runs its calls.
std::shared_ptr<MessengerTool> attachAppTools(App& app, ConversationFlow& flow,
                                              ClaudeToolHooks& claude, CodexHooks& codex) {
  auto pcs = std::make_shared<MessengerTool>();
  auto list = [&app, pcs](Locked& lock, const Value& conversation) {
    return subtaskTools(conversation,
                        modelChoices(app, lock, Conversation(conversation).provider()), *pcs);
  };
  auto call = [&app, &flow, pcs](Locked& lock, const Value& conversation, const std::string& name,
                                 const Value& arguments) {
    return callSubtaskTool(AppTools{app, flow, *pcs}, lock, conversation, name, arguments);
  };
  claude.list = list;
  claude.call = call;
  codex.tools = list;
  codex.callTool = call;
  return pcs;
}

// The local development servers of a work folder, read from one snapshot of the PC shared
// by every request for 5 s; and the pull-request check the maintenance loop starts, which
// asks the `gh` found on the PATH.
void attachLocalServersAndPullRequests(Components& made, WorkspaceViews& views) {
  auto servers = std::make_shared<LocalServers>();
  views.localServers = [servers](const std::string& folder) { return servers->Read(folder); };
  made.pullRequests = std::make_unique<PullRequestWatch>(made.app);
}

// Web push: this PC's key from the data folder (a key that cannot be had leaves push off
// for the run), the state feed's stamps so that observing reads only changed
// conversations, and the removal of a subscription its push service reports gone.
void attachPush(Components& made) {
  App& app = made.app;
  std::string subject = Setting("PUSH_SUBJECT");
  WebPushOptions options;
  options.sender = newPushSender(app, subject.empty() ? std::string(kPushSubject) : subject);
  options.gone = [&app](const std::string& deviceId, const std::string& endpoint) {
    dropPushSubscription(app, deviceId, endpoint);
  };
  options.stamp = [&app](const Value& conversation) {
    return app.feed().deltas.stamp(conversation);
  };
  made.push = std::make_unique<WebPush>(app, std::move(options));
}

// The product account: the signed-in record is read from the data folder before serving
// starts. A sign-in starts a team sync; a sign-out forgets the teams.
TeamSync& attachProductAccount(Components& made) {
  App& app = made.app;
  loadBrevantAccount(app);
  auto teams = std::make_unique<TeamSync>(app);
  TeamSync* sync = teams.get();
  BrevantAccountOptions options;
  options.syncTeams = [sync] { sync->Sync(); };
  options.forgetTeams = [sync](Locked& lock) { sync->forget(lock); };
  made.teams = std::move(teams);
  made.account = newBrevantAccount(app, std::move(options));
  return *sync;
}

// Shared team records and the presence board: the board first, since every team-log answer
// carries it; the records read the work log, and every save of the log arms their share.
// Both are parts of the team sync: every pass uploads the records, then the board, and
// forgetting the teams stops their timers in that order.
void attachTeamRecords(Components& made, TeamSync& teams, WorkLog& workLog) {
  App& app = made.app;
  auto presence = std::make_unique<TeamPresence>(app, teams);
  auto log = std::make_unique<TeamLog>(app, teams, workLog, presence.get());
  teams.add(*log);
  teams.add(*presence);
  made.teamRecords = std::move(log);
  made.presence = std::move(presence);
}

// The user's other PCs: reached through the relay link's address with its identity,
// opened in its windows; a part of the team sync, which publishes this PC's address, and a
// pairing registers this PC's device key first.
MyPCs& attachMyPCs(Components& made, RelayLink& relay, TeamSync& teams) {
  App& app = made.app;
  MyPCsOptions options;
  options.relayURL = [&relay](Locked& lock) { return relay.url(lock); };
  options.identity = [&relay](Locked& lock) { return relay.identity(lock); };
  options.windows = &relay.windows();
  options.registerDevice = [&teams](Locked& lock) { return teams.registerDevice(lock); };
  auto pcs = std::make_unique<MyPCs>(app, std::move(options));
  MyPCs* mine = pcs.get();
  teams.add(*mine);
  relay.windows().setKnown(*mine);
  made.pcs = std::move(pcs);
  return *mine;
}

// Messages between PCs: sent through the relay link, delivered here through the flow.
PCMessenger& attachPCMessages(Components& made, RelayLink& relay, MyPCs& pcs,
                              ConversationFlow& flow) {
  App& app = made.app;
  PCMessagesOptions options;
  options.relayURL = [&relay](Locked& lock) { return relay.url(lock); };
  options.identity = [&relay](Locked& lock) { return relay.identity(lock); };
  options.deliver = [&flow](Locked& lock, const Value& conversation, const std::string& text,
                            const std::string& clientId, const Value& from) {
    return flow.deliverNow(lock, conversation, text, clientId, from);
  };
  auto messenger = std::make_unique<PCMessenger>(app, pcs, std::move(options));
  PCMessenger& mail = *messenger;
  made.pcMail = std::move(messenger);
  return mail;
}

// The watchers `changed` runs after every change, in their order: handoffs, suggested next
// messages (guessed by quick answers), same-file overlap notes, then the deletion of given-up
// compare sides.
void attachChangeWatchers(Components& made, ConversationFlow& flow,
                          const ClaudeQuestions& questions) {
  App& app = made.app;
  made.changeWatchers.push_back(std::make_unique<Handoffs>(flow));
  made.changeWatchers.push_back(std::make_unique<Suggestions>(
      app, [&app, &questions](const std::string& system, const std::string& prompt, Duration limit,
                              std::stop_token cancel) {
        return quickAnswer(app, questions, system, prompt, limit, std::move(cancel));
      }));
  made.changeWatchers.push_back(std::make_unique<Overlaps>(app));
  made.changeWatchers.push_back(std::make_unique<DroppedCompares>(app, flow.attachments()));
}

// The server's HTTP handler together with the components only the route table calls: they
// are built here and owned with the handler, which the server destroys once the listener's
// connections have ended and before the application object they use. The front door is
// declared last, so it goes first.
class ServerHandler final : public net::Handler {
 public:
  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override { door->ServeHTTP(w, r); }

  std::unique_ptr<ConnectorSettings> connectors;
  std::unique_ptr<SubscriptionUsage> usage;
  std::unique_ptr<FrontDoor> door;
};

// The one place where the components of the subsystems above core are made: each is
// constructed by its own factory; the ones core or another component reaches are owned by
// `made` (the agent drivers, the sign-ins, the skills and the upkeep by their slot of the
// application object), the ones only the route table calls are handed to it and owned with
// the HTTP handler; both go to the server. The Claude
// questions of the quick answers, the compare verdicts and the work-log summaries are main's
// own: they outlive the application. Runs once, before serving starts.
std::unique_ptr<net::Handler> attachComponents(Components& made, ClaudeQuestions& questions) {
  App& app = made.app;
  auto handler = std::make_unique<ServerHandler>();
  made.attachments = newAttachments(app);
  made.workCopies = newWorkCopies();
  Attachments& attachments = *made.attachments;
  WorkCopies& workCopies = *made.workCopies;
  auto flow = newFlow(app, attachments, workCopies, questions);
  ConversationFlow& conversationFlow = *flow;
  made.flow = std::move(flow);
  ProgramUpkeep& upkeep = attachProgramUpkeep(made);
  ClaudeOptions claudeOptions;
  claudeOptions.recordTask = recordClaudeTask;
  claudeOptions.markTasksDisconnected = markTasksDisconnected;
  app.drivers().keepPrograms(&upkeep);
  CodexOptions codexOptions;
  // The Codex driver hands its account notifications to the Codex sign-in (made just after
  // the driver), each on a task of its own that takes the lock.
  codexOptions.onAccountEvent = [&made](const std::string& method, const Value& params) {
    Locked lock = made.app.lock();
    if (made.codexLogin) made.codexLogin->event(lock, method, params);
  };
  auto messengerTool =
      attachAppTools(app, conversationFlow, claudeOptions.tools, codexOptions.hooks);
  auto codex = newCodex(app, std::move(codexOptions));
  Codex& codexDriver = *codex;
  // The skill lists ask the Codex driver; the Claude driver forgets them with its sign-in.
  made.skills = newSkillCatalog(app, codexDriver, [&app](Locked& lock, const std::string& folder) {
    return claudeCatalog(app, lock, folder);
  });
  SkillCatalog& skills = *made.skills;
  claudeOptions.skills = &skills;
  auto claude = newClaude(app, attachments, std::move(claudeOptions));
  Claude& claudeDriver = *claude;
  app.drivers().add(Provider::Claude, std::move(claude));
  conversationFlow.attachPlans(claudeDriver);
  attachSignIns(made, claudeDriver, codexDriver, skills);
  app.drivers().add(Provider::Codex, std::move(codex));
  handler->connectors = newConnectorSettings(app, claudeDriver, codexDriver);
  handler->usage = newSubscriptionUsage(
      app, codexDriver, [&app](Locked& lock) { return readClaudeUsage(app, lock); });
  attachFeedDeviceCheck(app);
  upkeep.StartSeed();
  attachPush(made);
  TeamSync& teams = attachProductAccount(made);
  attachChangeWatchers(made, conversationFlow, questions);
  // Without its folder the work log keeps nothing: the server does not start.
  auto workLog =
      newWorkLog(app, app.cfg().DataDir, WorkLogOptions{summarizeWithClaude(app, questions)});
  if (!workLog) {
    app.cfg().Log->line("Work log: " + workLog.error().Message);
    return nullptr;
  }
  WorkLog& log = **workLog;
  made.workLog = std::move(*workLog);
  attachTeamRecords(made, teams, log);
  WorkspaceViews views = workspaceViews(
      std::make_shared<WorkspaceFiles>(joinPath(app.cfg().DataDir, "workspace-baselines")));
  // Without its trash folder the server does not start: no handler stops the start.
  auto actions = newWorkspaceActions(app.cfg().DataDir);
  if (!actions) {
    app.cfg().Log->line(actions.error().Message);
    return nullptr;
  }
  views.actions = *actions;
  attachLocalServersAndPullRequests(made, views);
  // The relay link serves the same handler through the tunnel, which reaches the front door
  // made below; the server's start configures it once serving has begun.
  auto relay = std::make_unique<RelayLink>(app, *handler);
  RelayLink& relayLink = *relay;
  MyPCs& pcs = attachMyPCs(made, *relay, teams);
  PCMessenger& pcMail = attachPCMessages(made, *relay, pcs, conversationFlow);
  messengerTool->sendThrough(pcMail);
  made.relay = std::move(relay);
  handler->door = frontDoor(app, {.flowOrNull = &conversationFlow,
                                  .views = std::move(views),
                                  .connectorsOrNull = handler->connectors.get(),
                                  .usageOrNull = handler->usage.get(),
                                  .drivers = app.drivers(),
                                  .attachments = attachments,
                                  .workCopies = workCopies,
                                  .keepAwake = app.keepAwake(),
                                  .relay = relayLink,
                                  .pcs = pcs,
                                  .pcMail = pcMail,
                                  .pushOrNull = made.push.get(),
                                  .claudeLoginOrNull = made.claudeLogin.get(),
                                  .codexLoginOrNull = made.codexLogin.get(),
                                  .skillsOrNull = &skills,
                                  .programsOrNull = &upkeep,
                                  .accountOrNull = made.account.get(),
                                  .teamsOrNull = &teams,
                                  .teamRecordsOrNull = made.teamRecords.get(),
                                  .workLogOrNull = &log});
  return handler;
}

// What core calls of the components above it, registered once they are made and before
// serving starts: the steps of every change and of every publication, the views the state
// documents carry, the maintenance loop's periodic jobs, the relay link's settings once
// serving has begun, and the stop's closes in their order. attachComponents made every one
// of them; they stay until after the server's stop and its tasks.
void registerCoreCalls(Components& made, Attached& attached) {
  App& app = made.app;
  Flow& flow = *made.flow;
  Relay& relay = *made.relay;
  AgentPrograms& programs = *made.programs;
  ProductAccount& account = *made.account;
  Teams& teams = *made.teams;
  MyComputers& pcs = *made.pcs;
  PCMail& pcMail = *made.pcMail;
  PullRequestCheck& pullRequests = *made.pullRequests;
  Push& push = *made.push;
  WorkLog& workLog = *made.workLog;
  Presence& presence = *made.presence;

  {
    Locked lock = app.lock();
    // The watchers read the work runs and may change conversations, before the work log
    // and the flow's scheduler look at them; the presence upload is armed, never sent.
    for (const auto& watcher : made.changeWatchers) app.observeChanges(lock, *watcher);
    // The work log notices the runs that just ended. It reports its own write failures.
    app.observeChanges(lock, [&app, &workLog](Locked& held, const Changes& changes) {
      workLog.Observe(held, app.store().Sessions, changes);
    });
    app.observeChanges(lock, [&flow](Locked& held) { flow.schedule(held); });
    app.observeChanges(lock, [&presence](Locked& held) { presence.Soon(held); });
    app.observePublications(lock, [&app, &push](Locked& held) {
      push.Observe(held, app.store().Sessions, app.store().Devices);
    });
  }
  attached.views = {
      .relay = [&relay](Locked& lock) { return relay.View(lock); },
      .programs = [&programs](Locked& lock) { return programs.Status(lock); },
      .account = [&account](Locked& lock) { return account.View(lock); },
      .teams = [&teams](Locked& lock) { return teams.View(lock); },
      .pcs = [&pcs](Locked& lock) { return pcs.View(lock); },
  };
  attached.jobs = {
      .pullRequests = [&pullRequests] { pullRequests.Check(); },
      .accountCheck = [&account] { account.Check(); },
      .teamSync = [&teams] { teams.Sync(); },
      .pcOutbox = [&pcMail] { pcMail.SendOutbox(); },
      .startUpkeep = [&programs](Locked& lock) { programs.StartCheck(lock); },
      .restartWhenIdle = [&programs](Locked& lock) { programs.restartCodexWhenIdle(lock); },
  };
  attached.hooks = {
      .serving = [&app, &relay](Locked& lock) { configureRelay(app, relay, lock); },
      .stopBeforeLoop = [&pullRequests] { pullRequests.Close(); },
      .stopBeforeDrivers =
          [&flow, &made](Locked& lock) {
            flow.Close(lock);
            for (const auto& watcher : made.changeWatchers) watcher->Close(lock);
          },
      .stopUnderLock =
          [&push, &workLog, &relay](Locked& lock) {
            push.Close(lock);
            workLog.Close(lock);
            relay.Close(lock);
          },
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "reveal-check") == 0) {
    Config cfg = configFromEnvironment(processEnvironment, platform::userHome(), programPath());
    return revealCheckMain(cfg.DataDir, argv[2], argv[3], std::cout, std::cerr);
  }
  // A page or a pipe that goes away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  // Before any other thread starts, so that all of them leave the stop signals to the
  // watcher.
  auto signals = platform::stopSignals();
  if (!signals) return startFailed(signals.error().Message);
  // Linked and set up at the start; nothing is stored in it.
  if (int rc = sqlite3_initialize(); rc != SQLITE_OK) {
    return startFailed(strprintf("SQLite: %s", sqlite3_errstr(rc)));
  }

  Config cfg = configFromEnvironment(processEnvironment, platform::userHome(), programPath());
  cfg.CompanyURL = companyURL(cfg.CompanyURL);
  cfg.Log = std::make_shared<Logger>(STDERR_FILENO);
  // Every connection holds a descriptor: the listener's own cap is the limit, not the low
  // soft limit the process may have started with.
  if (auto raised = platform::raiseDescriptorLimit(); !raised) {
    cfg.Log->line(raised.error().Message);
  }

  StartOptions opts;
  opts.app.repairs = flowLoadRepairs(markTasksDisconnected);
  opts.app.repairs.tidyDevices = tidyDevices;
  opts.app.syncWorkProgress = syncWorkProgress;
  // Made with the application and kept until after the server is gone, since the
  // application's tasks (translations, verdicts, summaries) ask through it until its end.
  std::unique_ptr<ClaudeQuestionRuns> claudeQuestions;
  opts.attach = [&claudeQuestions](App& app) {
    claudeQuestions = std::make_unique<ClaudeQuestionRuns>(app);
    auto made = std::make_shared<Components>(app);
    Attached attached;
    // Held by the server even when a component cannot be made, so that what was made ends
    // in its order.
    attached.components = made;
    attached.handler = attachComponents(*made, *claudeQuestions);
    if (attached.handler) registerCoreCalls(*made, attached);
    return attached;
  };
  findAgentPrograms(cfg);
  auto started = Start(std::move(cfg), std::move(opts));
  if (!started) return startFailed(started.error().Message);
  std::unique_ptr<Server> server = std::move(*started);

  {
    platform::StopSources sources;
    sources.signals = *signals;
    sources.input = STDIN_FILENO;
    sources.stopFile = joinPath(server->app->cfg().DataDir, kStopFile);
    platform::StopWatchers watchers(sources);
    watchers.requested.wait();
  }
  server->Shutdown();
  // The server joins its own tasks and the connections, then the application ends every
  // agent process and waits for their callbacks (`App::quiesce`), and only then are the
  // components destroyed (`AppComponents::release`), the application last.
  server.reset();
  // The processes that outlived their owners' joins (a control session's, ended as the
  // session returned) are gone: their tasks end on their own. Then the websockets' threads,
  // which every connection has left, and the workers of the shared pool, whose task groups
  // were all joined.
  JoinLineProcesses();
  net::StopWebSockets();
  stopSharedWorkerPool();
  sqlite3_shutdown();
  return 0;
}
