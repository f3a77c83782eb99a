/*
 * Serves the list of skills for a conversation's provider and folder, caching each for a limited
 * time. A request first looks for an unexpired entry, which may still be loading; if there is
 * none, it stores an unfinished entry and fetches from Codex or the Claude reader. Requests that
 * find that entry wait on its signal, so they share one fetch. Claude's commands are turned into
 * the skill list by two free functions that need no lock.
 */
#include "server/agents/skill_catalog.h"

#include <re2/re2.h>

#include <map>
#include <optional>

#include "base/sync.h"
#include "server/agents/codex.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

class Catalog : public SkillCatalog {
 public:
  Catalog(App& app, Codex& codex, ClaudeCatalogReader claude, SkillCatalogOptions options)
      : app_(app), codex_(codex), claude_(std::move(claude)), opts_(options) {}

  Result<Value> Read(Locked& lock, const Value& conversation, bool refresh) override {
    const std::string provider = Conversation(conversation).provider();
    const std::string folder = Conversation(conversation).cwd();
    const std::string key = provider + ":" + folder;
    const auto now = std::chrono::steady_clock::now();
    if (auto it = cache_.find(key); it != cache_.end() && !refresh && it->second->expires > now) {
      // Also how a request joins a fetch still running; the waiter keeps the entry it found.
      std::shared_ptr<Entry> entry = it->second;
      // Waits without the lock, because the request doing the fetch needs it back to fill in the
      // entry and fire the signal.
      app_.unlocked(lock, [&] { entry->done.wait(); });
      return answer(*entry);
    }
    // Expired entries go when a new one is stored, so folders asked for once do not pile up.
    std::erase_if(cache_, [&](const auto& kept) { return kept.second->expires <= now; });
    auto entry = std::make_shared<Entry>();
    // Counted from the start of the fetch, so a slow one leaves less time in the cache.
    entry->expires = now + opts_.keep;
    // Stored before the fetch, so that requests arriving meanwhile can join it. A refresh replaces
    // an entry that has not expired.
    cache_.insert_or_assign(key, entry);

    auto fetched = fetch(lock, provider, folder, refresh);
    if (fetched) {
      entry->result = *fetched;
    } else {
      entry->err = fetched.error();
      // Failures are not kept, so the next request tries again. The comparison spares an entry
      // that a refresh stored under this key in the meantime.
      if (auto it = cache_.find(key); it != cache_.end() && it->second == entry) cache_.erase(it);
    }
    // Fired on failure too, and only once the entry is filled; joined requests would otherwise
    // wait for ever or read an empty result.
    entry->done.fire();
    return answer(*entry);
  }

  // A fetch under way still answers its waiters, who hold the entry themselves.
  void Clear(Locked&) override { cache_.clear(); }

 private:
  struct Entry {
    std::chrono::steady_clock::time_point expires;
    Signal done;
    Value result;
    std::optional<Problem> err;
  };

  static Result<Value> answer(const Entry& entry) {
    if (entry.err) return std::unexpected(*entry.err);
    return entry.result;
  }

  Result<Value> fetch(Locked& lock, const std::string& provider, const std::string& folder,
                      bool refresh) {
    // Any provider that does not parse as Codex takes the Claude branch, including an empty one.
    if (parseProvider(provider) == Provider::Codex) return codex_.Skills(lock, folder, refresh);
    if (!claude_) return std::unexpected(notAvailable());
    auto catalog = claude_(lock, folder);
    if (!catalog) return std::unexpected(catalog.error());
    return claudeSkillList(catalog->get("commands"));
  }

  App& app_;
  Codex& codex_;
  ClaudeCatalogReader claude_;
  SkillCatalogOptions opts_;
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> cache_;
};

}  // namespace

std::unique_ptr<SkillCatalog> newSkillCatalog(App& app, Codex& codex, ClaudeCatalogReader claude,
                                              SkillCatalogOptions options) {
  return std::make_unique<Catalog>(app, codex, std::move(claude), options);
}

std::pair<std::string, std::string> claudeScope(const std::string& description) {
  static const RE2 scopeSuffix(R"(\s*\((user|project|local|managed)\)\s*$)");
  re2::StringPiece groups[2];
  // May match anywhere, but the `$` ties it to the end: "Lint (user)" gives "Lint" and "user",
  // while "Lint (draft)" stays whole with an empty scope.
  if (!scopeSuffix.Match(description, 0, description.size(), RE2::UNANCHORED, groups, 2)) {
    return {description, ""};
  }
  // The match points into `description`, so the difference is its offset: 4 for "Lint (user)", as
  // the blank before the bracket belongs to the match.
  size_t start = static_cast<size_t>(groups[0].data() - description.data());
  return {description.substr(0, start), std::string(groups[1])};
}

Value claudeSkillList(const Value& commands) {
  Value skills = Value::array();
  if (commands.isArray()) {
    for (const Value& c : commands.asArray()) {
      if (!c.isObject()) continue;
      auto [description, scope] = claudeScope(str(c, "description"));
      Value builtin = c.get("builtin");
      Value name = c.get("name");
      Value hint = c.get("argumentHint");
      Value aliases = c.get("aliases");
      // A built-in command is listed as "system" whatever its suffix said, though the suffix is
      // still cut from the description. A name "lint" gives the invocation "/lint".
      skills.push(Value::object({
          {"name", name},
          {"label", name},
          {"description", description},
          {"argumentHint", truthy(hint) ? hint : Value("")},
          {"aliases", aliases.isNull() ? Value::array() : aliases},
          {"source", builtin.isBool() && builtin.asBool() ? std::string("system") : scope},
          {"invocation", "/" + (name.isString() ? name.asString() : std::string())},
      }));
    }
  }
  return Value::object({{"skills", skills}, {"warnings", Value::array()}});
}

}  // namespace brevant
