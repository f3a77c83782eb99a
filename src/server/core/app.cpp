#include "server/core/app.h"

#include <cstdarg>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "server/core/feed.h"
#include "server/core/record_views.h"

namespace brevant {

Result<std::unique_ptr<App>> newApp(Config cfg, AppOptions opts) {
  std::unique_ptr<App> a(new App(std::move(cfg), std::move(opts)));

  StoreOptions so;
  so.timers = &a->timers_;
  so.saveDelay = a->opts_.saveDelay;
  so.renameRetry = a->opts_.renameRetry;
  so.disk = a->opts_.disk;
  so.repairs = a->opts_.repairs;
  so.lock = [app = a.get()] { return app->lock(); };
  std::shared_ptr<Logger> log = a->log_;
  so.log = [log](std::string_view line) { log->line(line); };
  auto store = Store::NewStore(a->cfg_.DataDir, std::move(so));
  if (!store) return std::unexpected(store.error());
  a->store_ = std::move(*store);
  // The state feed: its version starts now.
  a->feed_ = std::make_unique<Feed>(*a, FeedOptions{.flushGrace = a->cfg_.FeedFlushGrace});
  a->keepAwake_ = std::make_unique<KeepAwake>(*a);
  return a;
}

App::App(Config config, AppOptions opts)
    : cfg_(std::move(config)),
      log_(cfg_.Log ? cfg_.Log : std::make_shared<Logger>(2)),
      opts_(std::move(opts)) {
  accounts_ = Value::object({
      {"codex", Value::object({{"connected", false}})},
      {"claude", Value::object({{"connected", false}})},
  });
  programPaths_ = ProgramPaths{cfg_.ClaudePath, cfg_.CodexPath, cfg_.ClaudeOwn, cfg_.CodexOwn};
}

App::~App() {
  // The components main owns are gone by now (the server's stop destroys them after
  // `quiesce`); an application built alone is quiesced here.
  quiesce();
}

void App::quiesce() {
  if (quiesced_) return;
  quiesced_ = true;
  // The teardown first ends everything that runs on its own and could reach a component,
  // and only then are the components destroyed, so that no task or hook ever runs against
  // one that is gone. No timer handler (publication, delayed save, rename retry) runs from
  // here, and requests to outside services end at once.
  timers_.stop();
  stops_.request_stop();
  // A change reaches every observer (the watchers, the work log and through its save the
  // team records, the flow and the presence): from here it reaches none of them.
  {
    Locked held = lock();
    changesCut_ = true;
  }
  // The agents' processes end, and the drivers wait until the callbacks of each (which
  // reach the store, the flow and the work log) have returned. The drivers themselves stay
  // until the end, refusing new processes, since the components' tasks still call them.
  drivers_.each([](Provider, Driver& driver) { driver.Join(); });
}

// ---- lock discipline ----

bool App::busyConversation(Locked& lock, std::string_view id) const {
  checkHeld(lock);
  return busy_.contains(id) || operations_.contains(id);
}

bool App::keyHeld(Locked& lock, std::string_view key) const {
  checkHeld(lock);
  return busy_.contains(key);
}

bool App::holdKey(Locked& lock, std::string_view key) {
  checkHeld(lock);
  return busy_.emplace(key).second;
}

void App::releaseKey(Locked& lock, std::string_view key) {
  checkHeld(lock);
  if (auto it = busy_.find(key); it != busy_.end()) busy_.erase(it);
}

bool App::anyHeld(Locked& lock) const {
  checkHeld(lock);
  return !busy_.empty() || !operations_.empty();
}

void App::cancelOperation(Locked& lock, std::string_view id) {
  checkHeld(lock);
  if (auto it = operations_.find(id); it != operations_.end()) it->second->cancelled = true;
}

void App::cancelAllOperations(Locked& lock) {
  checkHeld(lock);
  for (auto& [id, op] : operations_) op->cancelled = true;
}

// ---- change publication ----

void App::changed(Locked& lock) {
  checkHeld(lock);
  pending_.addAll();
  runSteps(lock);
}

void App::changed(Locked& lock, const Value& conversation) {
  checkHeld(lock);
  pending_.add(conversation);
  runSteps(lock);
}

void App::changedSoon(Locked& lock, const Value& conversation) {
  checkHeld(lock);
  if (batches_ == 0) return changed(lock, conversation);
  pending_.add(conversation);
  owed_ = true;
}

ChangeBatch::ChangeBatch(App& app, Locked& lock) : app_(app), lock_(lock) {
  app_.checkHeld(lock_);
  ++app_.batches_;
}

ChangeBatch::~ChangeBatch() {
  if (--app_.batches_ == 0 && app_.owed_) app_.runSteps(lock_);
}

void App::touched(Locked& lock, const Value& conversation) {
  checkHeld(lock);
  pending_.add(conversation);
  if (passing_ != nullptr) passing_->add(conversation);
}

void App::runSteps(Locked& lock) {
  // The application is being torn down: its components may be going.
  if (changesCut_) return;
  owed_ = false;
  Changes changes = std::exchange(pending_, Changes());
  Changes* outer = std::exchange(passing_, &changes);
  struct Restore {
    Changes*& passing;
    Changes* outer;
    ~Restore() { passing = outer; }
  } restore{passing_, outer};
  auto current = [this](const Value& c) { return store_->find(Conversation(c).id()).sameObj(c); };
  // Work runs first, so every later step reads them up to date: the touched conversations
  // and the ones still working, whose open runs follow the time.
  if (opts_.syncWorkProgress) {
    std::string now = nowISO();
    auto sync = [&](const Value& conversation) {
      opts_.syncWorkProgress(conversation, now);
      const Conversation c(conversation);
      const WorkRun run = c.lastWorkRun();
      if (!c.idle() || (run.exists() && !run.ended())) {
        working_.insert_or_assign(c.id(), conversation);
      } else {
        working_.erase(c.id());
      }
    };
    if (changes.all()) {
      working_.clear();
      for (const Value& conversation : store_->Sessions) sync(conversation);
    } else {
      std::vector<Value> still;
      for (auto it = working_.begin(); it != working_.end();) {
        if (!current(it->second)) {
          it = working_.erase(it);
          continue;
        }
        if (!changes.touches(it->second)) still.push_back(it->second);
        ++it;
      }
      changes.each(store_->Sessions, current, sync);
      for (const Value& conversation : still) {
        sync(conversation);
        // A run it closed is news to the steps after.
        if (!working_.contains(Conversation(conversation).id())) changes.add(conversation);
      }
    }
  }
  // Then the observers in the order they were added: the server's main adds the watchers,
  // which read the work runs and may change conversations, before the work log and the
  // flow's scheduler that look at them, and the presence upload (armed, never sent, here).
  for (const ChangeStep& observer : changeObservers_) observer(lock, changes);
  // Last, one publication per burst: an armed one carries this change too. Once shutdown has
  // stopped the publication, no later change arms a new one.
  if (!publicationStopped_) {
    publishTimer_.armIfIdle(opts_.publishDelay, [this](uint64_t token) { publish(token); });
  }
}

void App::publish(uint64_t token) {
  Locked lock = App::lock();
  // A stale firing (stopped or re-armed meanwhile) does nothing; a current one leaves the
  // timer idle, so the next change arms the next publication.
  if (!publishTimer_.current(token)) return;
  store_->flushSoon(lock);
  if (feed_) feed_->publishDelta(lock);
  for (const ChangeObserver& observer : publicationObservers_) observer(lock);
}

void App::observeChanges(Locked& lock, ChangeStep step) {
  checkHeld(lock);
  changeObservers_.push_back(std::move(step));
}

void App::observePublications(Locked& lock, ChangeObserver observer) {
  checkHeld(lock);
  publicationObservers_.push_back(std::move(observer));
}

void App::stopPublication(Locked& lock) {
  checkHeld(lock);
  publicationStopped_ = true;
  publishTimer_.stop();
}

// ---- other operations ----

void App::logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_->vlogf(format, args);
  va_end(args);
}

Driver* App::providerFor(Locked& lock, const Value& conversation) const {
  checkHeld(lock);
  return drivers_.of(conversation);
}

std::string App::distFolder() const { return joinPath(cfg_.Root, "dist"); }

namespace {

bool tagChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// The first match of "assets/index-[A-Za-z0-9_-]+\.js". The tag's characters exclude '.',
// so the leftmost match is the first "assets/index-" whose tag run is followed by ".js".
std::string App::screenBuild() const {
  auto page = readFile(joinPath(distFolder(), "index.html"));
  if (!page) return "";
  const std::string& text = *page;
  constexpr std::string_view prefix = "assets/index-";
  for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + 1)) {
    size_t end = at + prefix.size();
    while (end < text.size() && tagChar(text[end])) ++end;
    if (end == at + prefix.size()) continue;
    if (text.compare(end, 3, ".js") == 0) return text.substr(at, end + 3 - at);
  }
  return "";
}

}  // namespace brevant
