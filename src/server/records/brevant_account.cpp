/*
 * Keeps the signed-in account record, in App's memory and in a file, and runs the sign-in that
 * creates it. Start stores an attempt with a fresh verifier and returns the address for the
 * browser; Finish takes the code that comes back, spends the attempt and trades code and verifier
 * for a token and an account. End and Check send the record's token to the account server and may
 * then drop the record through dropRecord. The record and the attempt belong to App and are used
 * under its lock; a request lets that lock go, so End and Check compare the record pointer again
 * before acting.
 */
#include "server/records/brevant_account.h"

#include <utility>

#include "base/files.h"
#include "platform/host.h"
#include "server/core/texts.h"
#include "server/records/company.h"
#include "server/records/texts.h"

namespace brevant {
namespace {

// The most bytes of brevant-account.json that are read; the record is a few hundred.
constexpr size_t kAccountFileLimit = size_t{1} << 20;
// How `logf` shows an absent error.
constexpr const char* kNoError = "<nil>";

std::string accountPath(const App& app) { return joinPath(app.cfg().DataDir, kBrevantAccountFile); }

// The account's `id` when it is a non-empty text, else "".
std::string accountId(const Value& account) {
  Value id = account.get("id");
  return id.isString() ? id.asString() : "";
}

// The pointer reaches into the caller's `error`, so it is good only while that object lives
// unchanged.
const char* errorText(const std::optional<Problem>& error) {
  return error ? error->Message.c_str() : kNoError;
}

// Each input byte is looked at once, so an ampersand added here is not escaped again: the 3 bytes
// of `a<b` come out as 6. Bytes of a multi-byte UTF-8 character match none of the cases and pass
// through as they are.
std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

constexpr std::string_view kPageStyle =
    ":root{color-scheme:light dark}"
    "body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:16px;box-sizing:border-box;font-family:system-ui,sans-serif;"
    "background:#f5f6f8;color:#1c1f24}"
    ".card{box-sizing:border-box;width:100%;max-width:400px;padding:24px;"
    "border:1px solid #d6d9df;border-radius:12px;background:#fff}"
    "h1{margin:0 0 12px;font-size:20px}p{margin:0;line-height:1.5}"
    "@media (prefers-color-scheme:dark){body{background:#15171b;color:#e6e8ec}"
    ".card{background:#1f2227;border-color:#3a3e46}}";

}  // namespace

// ---- the record and its file ----

std::string brevantAccountText(const BrevantSignedIn& record) {
  // Joined by hand to fix the order of the keys; stringify does the quoting and escaping of the
  // values.
  std::string text = "{\"token\":" + stringify(Value(record.Token));
  text += ",\"account\":" + stringify(record.Account);
  auto optional = [&text](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    text += ",\"" + std::string(key) + "\":" + stringify(Value(value));
  };
  optional("deviceId", record.DeviceID);
  optional("devicePublic", record.DevicePublic);
  optional("devicePrivate", record.DevicePrivate);
  text += "}";
  return text;
}

std::shared_ptr<BrevantSignedIn> brevantAccountFrom(std::string_view text) {
  Value doc = parseObj(text);
  if (!doc.isObject()) return nullptr;
  Value token = doc.get("token");
  Value account = doc.get("account");
  if (!token.isString() || token.asString().empty()) return nullptr;
  if (!account.isObject() || accountId(account).empty()) return nullptr;
  auto record = std::make_shared<BrevantSignedIn>();
  record->Token = token.asString();
  record->Account = account;
  // The device fields are optional: unlike the token and the account's id, an empty one does not
  // reject the record.
  record->DeviceID = str(doc, "deviceId");
  record->DevicePublic = str(doc, "devicePublic");
  record->DevicePrivate = str(doc, "devicePrivate");
  return record;
}

void loadBrevantAccount(App& app) {
  // Takes the lock itself, whereas saveBrevantAccount works under the lock its caller already
  // holds.
  Locked lock = app.lock();
  auto text = readFile(accountPath(app), kAccountFileLimit, true);
  // A failed read also replaces whatever record App held with none.
  app.setBrevantAccount(text ? brevantAccountFrom(*text) : nullptr);
}

Result<> saveBrevantAccount(App& app, Locked& lock) {
  (void)lock;
  std::string path = accountPath(app);
  if (!app.brevantAccount()) return removeFile(path);
  // A ".next" that a crash left behind would refuse the exclusive create forever.
  if (auto stale = removeFile(path + ".next"); !stale) return stale;
  return replaceFile(path, brevantAccountText(*app.brevantAccount()), ".next");
}

// The digest is taken over the verifier's characters, not the bytes they encode. Its 32 bytes give
// 43 characters without padding.
std::string signInChallenge(std::string_view verifier) { return base64url(sha256(verifier)); }

void signInDonePage(net::ResponseWriter& w, int status, std::string_view title,
                    std::string_view detail) {
  std::string page =
      "<!doctype html>\n<html lang=\"ko\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"color-scheme\" content=\"light dark\">\n<title>";
  page += htmlEscape(title);
  page += kSignInPageSuffix;
  page += "</title>\n<style>";
  page += kPageStyle;
  page += "</style>\n</head>\n<body>\n<main class=\"card\">\n<h1>";
  page += htmlEscape(title);
  page += "</h1>\n<p>";
  page += htmlEscape(detail);
  page += "</p>\n</main>\n</body>\n</html>\n";
  // Headers and status must be set before the first Write, since they precede the body in the
  // response.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(page);
}

// ---- the component ----

BrevantAccount::BrevantAccount(App& app, BrevantAccountOptions opts)
    : app_(app), opts_(std::move(opts)) {
  // Finish calls `hostName` without testing it, and calling an empty std::function throws.
  if (!opts_.hostName) opts_.hostName = platform::hostName;
}

// Waits for the team syncs that Finish spawned, so none of them outlives this component.
BrevantAccount::~BrevantAccount() { tasks_.join(); }

TimePoint BrevantAccount::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

Value BrevantAccount::View(Locked& lock) {
  (void)lock;
  // An attempt that has run out is not cleared here, it only stops counting as waiting: true at
  // 599 s, false at 600 s.
  bool waiting = app_.accountSignIn() && now() - app_.accountSignIn()->started < kSignInLifetime;
  Value view = Value::object({{"required", app_.cfg().SignInRequired},
                              {"signedIn", app_.brevantAccount() != nullptr},
                              {"waiting", waiting}});
  if (app_.brevantAccount()) {
    const Value& account = app_.brevantAccount()->Account;
    // The fields are picked one by one, so the token, the account's id and anything else the
    // server sends stay out of the view.
    view.set("account", Value::object({{"name", account.get("name")},
                                       {"email", account.get("email")},
                                       {"picture", account.get("picture")}}));
  }
  return view;
}

Result<Value> BrevantAccount::Start(Locked& lock) {
  auto attempt = std::make_shared<BrevantSigningIn>();
  attempt->verifier = randomToken(32);
  attempt->started = now();
  // Replaces an attempt already under way; only the latest verifier is kept for Finish to use.
  app_.setAccountSignIn(attempt);
  app_.changed(lock);
  // The challenge (base64url) and the port (digits) need no escaping in a query.
  std::string url = app_.cfg().CompanyURL +
                    "/auth/google/start?challenge=" + signInChallenge(attempt->verifier) +
                    "&port=" + std::to_string(app_.cfg().Port);
  return Value::object({{"url", url}});
}

// A browser that returns after this finds no attempt, and Finish answers it with the 400 page.
void BrevantAccount::Cancel(Locked& lock) {
  app_.setAccountSignIn(nullptr);
  app_.changed(lock);
}

void BrevantAccount::Finish(Locked& lock, const net::Request& r, net::ResponseWriter& w) {
  std::string code = r.query("code");
  // This reference keeps the verifier alive after App's own is cleared below and while the claim
  // runs.
  std::shared_ptr<BrevantSigningIn> attempt = app_.accountSignIn();
  // These refusals leave the attempt in place, so a stray return with an empty code does not spoil
  // it. The limit is inclusive: 600 s is still accepted, 601 s is not.
  if (!attempt || now() - attempt->started > kSignInLifetime || code.empty()) {
    signInDonePage(w, 400, kSignInOverTitle, kSignInAgainDetail);
    return;
  }
  // A code is tried once per attempt, whatever the claim's outcome.
  app_.setAccountSignIn(nullptr);

  Value body = Value::object(
      {{"code", code}, {"verifier", attempt->verifier}, {"device", opts_.hostName()}});
  Value answer;
  CompanyOutcome out = companyCall(app_, lock, "POST", "/auth/claim", "", &body, &answer);
  if (!out.error && out.status == 200) {
    Value token = answer.get("token");
    Value account = answer.get("account");
    // A 200 with an unusable answer is turned into an error so that it shares the failure path
    // below; the log then shows 200 followed by this message.
    if (!token.isString() || token.asString().empty()) {
      out.error = Problem{ErrorKind::Invalid, "the claim's answer holds no token", ""};
    } else if (!account.isObject() || accountId(account).empty()) {
      out.error = Problem{ErrorKind::Invalid, "the claim's answer holds no account id", ""};
    } else {
      // A new object for each sign-in is what lets End and Check notice, by pointer, that the
      // record was replaced.
      auto record = std::make_shared<BrevantSignedIn>();
      record->Token = token.asString();
      record->Account = account;
      app_.setBrevantAccount(record);
      // A failed write is only logged: the user stays signed in through the record in memory.
      if (auto saved = saveBrevantAccount(app_, lock); !saved) {
        app_.logf("Brevant sign-in: %s", saved.error().Message.c_str());
      }
      app_.changed(lock);
      if (opts_.syncTeams) tasks_.spawn(opts_.syncTeams);
      signInDonePage(w, 200, kSignedInTitle, kSignedInDetail);
      return;
    }
  }
  // Reached by each failed claim. App's signed-in record is not touched on this path, while the
  // attempt is already spent.
  app_.logf("Brevant sign-in: %d %s", out.status, errorText(out.error));
  app_.changed(lock);
  signInDonePage(w, 502, kSignInFailedTitle, kSignInAgainDetail);
}

Result<> BrevantAccount::dropRecord(Locked& lock) {
  // Must come before the save, which removes the file only when App holds no record. If that
  // removal fails, the error is returned but the user is signed out in memory all the same.
  app_.setBrevantAccount(nullptr);
  if (opts_.forgetTeams) opts_.forgetTeams(lock);
  auto saved = saveBrevantAccount(app_, lock);
  app_.changed(lock);
  return saved;
}

// The type is written `brevant::Check` because inside the class plain `Check` names the method.
Result<> BrevantAccount::End(Locked& lock, const std::string& action, const brevant::Check& check) {
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return {};
  // Any action other than "delete" is handled as a sign-out.
  bool remove = action == "delete";
  CompanyReply reply =
      companyRequest(app_, lock, "POST", remove ? "/auth/delete-account" : "/auth/sign-out",
                     record->Token, nullptr);
  // Runs after the request, when the lock is held again; a refusal is returned and the record
  // stays.
  if (check) {
    if (auto allowed = check(); !allowed) return allowed;
  }
  // A sign-in finished meanwhile is not the record this request was about.
  if (app_.brevantAccount() != record)
    return fail(ErrorKind::Conflict, std::string(kSignInChanged));
  if (remove) {
    // A 401 counts as deleted, as the server no longer accepts the token. Other failures keep the
    // record, so the deletion can be asked for again: a 500 gives Upstream here, while for a
    // sign-out it is only logged.
    if (reply.error || (reply.status != 200 && reply.status != 401)) {
      return fail(ErrorKind::Upstream, std::string(kDeleteFailed));
    }
  } else if (reply.error || reply.status >= 300) {
    app_.logf("Brevant sign-out: %d %s (signed out on this PC only)", reply.status,
              errorText(reply.error));
  }
  return dropRecord(lock);
}

// Takes the lock itself, and holds its own reference to the record because the request lets the
// lock go.
void BrevantAccount::Check() {
  Locked lock = app_.lock();
  std::shared_ptr<BrevantSignedIn> record = app_.brevantAccount();
  if (!record) return;
  Value answer;
  CompanyOutcome out = companyCall(app_, lock, "GET", "/auth/me", record->Token, nullptr, &answer);
  if (app_.brevantAccount() != record) return;

  // Only a 401 or a changed account id ends the sign-in; a 500, a failed connection or a 200
  // without a usable account leaves everything as it was.
  bool ended = out.status == 401;
  if (!out.error && out.status == 200) {
    Value account = answer.get("account");
    if (account.isObject() && !accountId(account).empty()) {
      // Another account behind the same token: the device and the teams held here are the
      // old account's, so the sign-in ends as it does on a 401.
      if (accountId(account) != accountId(record->Account)) {
        ended = true;
      } else if (stringify(account) != stringify(record->Account)) {
        // Changed in place rather than replaced, so the token and device fields survive and an End
        // that is waiting on its request still sees the same pointer.
        record->Account = account;
        (void)saveBrevantAccount(app_, lock);
        app_.changed(lock);
      }
    }
  }
  if (ended) {
    app_.logf("Brevant sign-in ended by the company server; signed out");
    (void)dropRecord(lock);
  }
}

std::unique_ptr<BrevantAccount> newBrevantAccount(App& app, BrevantAccountOptions opts) {
  return std::make_unique<BrevantAccount>(app, std::move(opts));
}

}  // namespace brevant
