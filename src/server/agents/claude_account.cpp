#include "server/agents/claude_account.h"

#include <optional>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/host.h"
#include "server/agents/claude.h"
#include "server/agents/claude_questions.h"
#include "server/core/accounts.h"
#include "server/core/app.h"
#include "server/core/catalog.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kClaudeKey = "claude";

// The `authMethod` the Claude program reports for a sign-in with the user's subscription
// account through the vendor's own sign-in page.
constexpr std::string_view kSubscriptionAuthMethod = "claude.ai";

bool asciiAlnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

Result<ClaudeAccountInfo> readClaudeAccount(const Result<RunResult>& run) {
  if (!run) return fail(std::string(kStatusUnknown));
  const RunResult& r = *run;
  bool failed = r.status.code != 0 || r.status.signal != 0 || r.timedOut || r.stopped;
  // Signed out, the program prints its state and exits with code 1.
  bool signedOutAnswer = r.status.code == 1 && r.status.signal == 0 && !r.out.empty();
  if (failed && !signedOutAnswer) return fail(std::string(kStatusUnknown));

  auto parsed = parse(r.out);
  if (!parsed || !parsed->isObject()) return fail(std::string(kStatusUnreadable));
  const Value& v = *parsed;
  Value loggedIn = v["loggedIn"];
  Value method = v["authMethod"];
  if (!(loggedIn.isBool() && loggedIn.asBool() && method.isString() &&
        method.asString() == kSubscriptionAuthMethod)) {
    return fail(ErrorKind::Invalid, std::string(kClaudeSignedOut),
                std::string(kClaudeLoginRequired));
  }
  ClaudeAccountInfo info;
  info.Connected = true;
  // Empty texts count as not reported: an empty configuration folder would make the
  // transcript paths relative to the server's working folder.
  info.Plan = str(v, "subscriptionType");
  if (info.Plan.empty()) info.Plan = kDefaultPlan;
  info.Email = str(v, "email");
  info.ConfigDirectory = str(v, "configDirectory");
  if (info.ConfigDirectory.empty())
    info.ConfigDirectory = joinPath(platform::userHome(), ".claude");
  return info;
}

Result<ClaudeAccountInfo> claudeAccount(const std::string& claudePath, const std::string& dir,
                                        const Unlocked& unlocked, Duration limit) {
  std::vector<std::string> args = claudeSettings();
  args.push_back("auth");
  args.push_back("status");
  Command cmd =
      command(Context::withTimeout(limit), claudePath, std::move(args), dir, subscriptionEnv());
  std::optional<Result<RunResult>> result;
  unlocked([&] {
    RunOptions opts = runOptions(cmd);
    opts.outputCap = 1u << 20;  // an account answer is a few hundred bytes
    result.emplace(run(opts));
  });
  if (!result) return fail(std::string(kStatusUnknown));
  return readClaudeAccount(*result);
}

Result<ClaudeAccountInfo> claudeAccount(App& app, Locked& lock, const std::string& dir) {
  // A missing program is told as such, not as a sign-in that could not be checked.
  if (auto missing = programMissing(app, lock, kClaudeKey); !missing) {
    return std::unexpected(missing.error());
  }
  return claudeAccount(app.programPaths().claude, dir,
                       [&](const std::function<void()>& work) { app.unlocked(lock, work); });
}

void refreshClaudeAccount(App& app, Locked& lock, SkillCatalog* skills) {
  Value view;
  if (auto account = claudeAccount(app, lock, ""); !account) {
    view = unusableAccount(account.error());
  } else {
    view = Value::object({{"connected", true}, {"plan", account->Plan}, {"email", account->Email}});
  }
  updateClaudeAccount(app, lock, view, skills);
}

void Claude::refreshAccount(Locked& lock) { refreshClaudeAccount(app_, lock, opts_.skills); }

Result<> Claude::checkSignIn(Locked& lock, const std::string& folder) {
  if (auto account = claudeAccount(app_, lock, folder); !account) {
    return std::unexpected(account.error());
  }
  return {};
}

void updateClaudeAccount(App& app, Locked& lock, const Value& view, SkillCatalog* skills) {
  if (app.stopping()) return;
  if (stringify(view) == stringify(app.accounts().get(kClaudeKey))) return;
  app.accounts().set(kClaudeKey, view);
  dropCatalog(app, lock, kClaudeKey);  // the catalog belongs to the sign-in that changed
  if (skills) skills->Clear(lock);  // and so do the skill lists
  app.changed(lock);
}

std::string claudeProjectFolder(std::string_view configDir, std::string_view workFolder) {
  std::string name;
  name.reserve(workFolder.size());
  for (size_t i = 0; i < workFolder.size();) {
    utf8::Rune r = utf8::decode(workFolder, i);
    name += asciiAlnum(r.cp) && r.len == 1 ? static_cast<char>(r.cp) : '-';
    i += r.len;
  }
  return joinPath(joinPath(configDir, "projects"), name);
}

}  // namespace brevant
