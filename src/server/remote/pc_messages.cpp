/*
 * Carries messages between conversations on paired PCs, in both directions. On the sending side a
 * message is put in an outbox kept in the store, and a background task posts each entry through a
 * tunnel to the other PC; an entry leaves the box once it is delivered or given up. The receiving
 * side finds or creates the conversation for a message, delivers it once and answers with that
 * conversation's id. Both sides record the pair of conversations as a link, so later messages and
 * replies reach the same place. The store is touched under the application lock, which the sending
 * task releases during network work.
 */
#include "server/remote/pc_messages.h"

#include <unicode/unistr.h>

#include <filesystem>
#include <set>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/core/auth.h"
#include "server/core/conversation.h"
#include "server/core/provider.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"
#include "server/remote/texts.h"
#include "tunnel/websocket.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;

// How long an entry for a PC that cannot be reached, or that answers 404, stays in the outbox.
constexpr auto kKeptFor = std::chrono::hours(24 * 7);
// 64 << 10 is 65536 bytes, the most that is read of the other PC's answer.
constexpr size_t kAnswerLimit = size_t{64} << 10;
constexpr int64_t kMessageMaxUnits = 15000;
constexpr std::string_view kClientPrefix = "pc:";

std::string folded(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

// `text` of the server: a non-blank string of at most max UTF-16 units.
std::optional<std::string> checkedText(const Value& v, int64_t max) {
  // The length is in UTF-16 units, not bytes: an emoji outside the basic plane is four bytes of
  // UTF-8 but counts as two.
  if (!v.isString() || blank(v.asString()) || jsLen(v.asString()) > max) return std::nullopt;
  return v.asString();
}

std::string stringAt(const Value& o, std::string_view key) {
  Value v = o.get(key);
  return v.isString() ? v.asString() : std::string();
}

}  // namespace

// Ignores case and surrounding space, so "Office " matches "office".
bool sameComputerName(std::string_view a, std::string_view b) {
  return folded(trim(a)) == folded(trim(b));
}

// The name comes from the other PC, so only an existing direct subfolder of root is accepted; an
// empty name, a path or a missing folder gives root itself.
std::string messageFolder(const std::string& root, std::string_view folder) {
  std::string_view name = trim(folder);
  if (name.empty() || name == "." || name == "..") return root;
  for (char c : name) {
    // Without the cast, a platform with signed char would see the bytes of a letter such as "é" as
    // negative, below 0x20, and reject the name.
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 0x20 || u == 0x7f) return root;
  }
  std::string inside = joinPath(root, std::string(name));
  std::error_code ec;
  // With the error code, a failed lookup does not throw but counts as no directory.
  return std::filesystem::is_directory(inside, ec) ? inside : root;
}

PCMessenger::PCMessenger(App& app, MyPCs& pcs, PCMessagesOptions opts)
    : app_(app), pcs_(pcs), opts_(std::move(opts)) {
  // SendOutbox calls this without testing it, so it must be set here.
  if (!opts_.name) opts_.name = pcName;
}

// The tasks use this object, so they must end first. Must not run with the application lock held:
// a task waiting for that lock would never finish.
PCMessenger::~PCMessenger() { tasks_.join(); }

TimePoint PCMessenger::now() const { return (opts_.clock ? *opts_.clock : clock()).now(); }

// Callers push onto the returned array without storing it again, so it has to be the stored array
// and not a copy.
Value PCMessenger::outbox(Locked&) {
  Value box = app_.store().Data.get("pcOutbox");
  if (!box.isArray()) {
    box = Value::array();
    app_.store().Data.set("pcOutbox", box);
  }
  return box;
}

// ---- sending ----

Result<PickedPC> PCMessenger::pickPC(Locked& lock, const Value& conversation,
                                     const std::string& wanted) {
  const auto& known = pcs_.known(lock);
  if (known.empty()) return fail(std::string(kNoOtherComputer));
  if (!wanted.empty()) {
    // A given name is matched against the paired PCs first; the first match in host order wins.
    for (const auto& [host, pc] : known) {
      if (sameComputerName(pc.name, wanted)) return PickedPC{host, pc.name};
    }
  }
  Value links = Conversation(conversation).ensurePcLinks();
  if (wanted.empty()) {
    // With no name given, the choice must be unambiguous. With A, B and C paired and this
    // conversation linked to B alone, B is taken; with no link, a PC is taken only if it is the
    // sole paired one.
    std::vector<std::string> linked;
    for (const auto& [host, link] : links.asObject()) {
      if (known.contains(host)) linked.push_back(host);
    }
    if (linked.size() == 1) return PickedPC{linked[0], known.find(linked[0])->second.name};
    if (known.size() == 1) return PickedPC{known.begin()->first, known.begin()->second.name};
  }
  // Reached when nothing was picked. A link to a PC that is no longer paired explains the failure
  // better than the list of names below.
  for (const auto& [host, link] : links.asObject()) {
    if (known.contains(host)) continue;
    const std::string& name = str(link, "name");
    if (wanted.empty() || sameComputerName(name, wanted)) {
      return fail("This computer has no connection to \"" + name + "\"" +
                  std::string(kNoConnectionYet));
    }
  }
  std::string names;
  for (const auto& [host, pc] : known) {
    if (!names.empty()) names += ", ";
    names += pc.name;
  }
  return fail("Name the computer: one of " + names + ".");
}

Result<std::string> PCMessenger::send(Locked& lock, const Value& conversation,
                                      const std::string& message, const std::string& computer) {
  auto picked = pickPC(lock, conversation, computer);
  if (!picked) return std::unexpected(picked.error());
  Value box = outbox(lock);
  // Tested before the push, so a full box refuses the new message and keeps the older ones.
  if (box.size() >= kOutboxLimit) return fail(std::string(kPCOutboxFull));
  box.push(Value::object({{"id", uuid()},
                          {"host", picked->host},
                          {"name", picked->name},
                          {"sessionId", Conversation(conversation).id()},
                          {"text", message},
                          {"at", nowISO()}}));
  (void)app_.store().Flush(lock);  // a failed save is logged by the state file
  app_.changed(lock);
  // The caller still holds the lock here. The task begins by taking it, so sending starts only
  // after the caller lets go.
  tasks_.spawnDedicated([this] { SendOutbox(); });
  return "Sent to \"" + picked->name +
         "\" (delivered now if it is on, else as soon as it is). Its AI starts on it at once; "
         "the answer will arrive in this conversation as a message. End your turn now; do not "
         "wait or poll.";
}

// Finishes an entry: a link object means delivered and is stored in the conversation, anything
// else puts the problem there as a system message. Takes the lock itself, so call it without.
void PCMessenger::done(const Value& entry, const Value& link, const std::string& problem) {
  Locked lock = app_.lock();
  const std::string& id = str(entry, "id");
  // Read afresh and filtered by id, so that messages added during the network work stay in the
  // box.
  Value box = outbox(lock);
  Array kept;
  for (const Value& item : box.asArray()) {
    if (item.isObject() && str(item, "id") != id) kept.push_back(item);
  }
  app_.store().Data.set("pcOutbox", Value(kept));
  Value conversation = app_.store().find(str(entry, "sessionId"));
  // If the conversation was deleted meanwhile, the entry is simply removed.
  if (conversation.isObject()) {
    if (link.isObject()) {
      Conversation(conversation).ensurePcLinks().set(str(entry, "host"), link);
    } else {
      app_.store().Message(
          lock, conversation,
          Value::object({{key::role, enumText(MessageRole::System)}, {key::text, problem}}));
    }
  }
  (void)app_.store().Flush(lock);
  app_.changed(lock);
}

void PCMessenger::SendOutbox() {
  std::vector<Value> entries;
  std::string relay, fromHost, fromName;
  {
    Locked lock = app_.lock();
    bool& sending = pcs_.sending(lock);
    Value box = outbox(lock);
    // The flag is tested and set under one lock, so two tasks cannot both send the same entry.
    if (sending || box.size() == 0) return;
    sending = true;
    for (const Value& item : box.asArray()) {
      // Cloned because the entries are read later without the lock.
      if (item.isObject()) entries.push_back(item.clone());
    }
    relay = opts_.relayURL ? opts_.relayURL(lock) : std::string();
    auto identity = opts_.identity ? opts_.identity(lock) : std::nullopt;
    if (identity) fromHost = identity->HostID();
    fromName = opts_.name();
  }
  // Clears the flag on every way out, including the early return below. It takes the lock, so it
  // is declared only after the block above has released it.
  struct Clear {
    PCMessenger& self;
    ~Clear() {
      Locked lock = self.app_.lock();
      self.pcs_.sending(lock) = false;
    }
  } clear{*this};
  // The entries stay in the outbox for a later run.
  if (relay.empty() || fromHost.empty()) return;

  // One tunnel for each host, shared by all its messages in this run.
  std::map<std::string, std::unique_ptr<tunnel::Client>> clients;
  // After a failure the host's remaining entries are skipped for this run, which saves repeated
  // connection waits and keeps a later message from overtaking the one that failed.
  std::set<std::string> failed;
  auto old = [this](const Value& entry) {
    auto at = parseISO(str(entry, "at"));
    // An entry with no readable time counts as old, so it cannot stay forever. One exactly seven
    // days old is still kept.
    return !at || now() - *at > kKeptFor;
  };
  for (const Value& entry : entries) {
    const std::string host = str(entry, "host");
    if (failed.contains(host)) continue;
    std::optional<KnownPC> known;
    Value message;
    {
      Locked lock = app_.lock();
      // Looked up again for each entry, because the PC may have been forgotten while the lock was
      // free.
      known = pcs_.knownPC(lock, host);
      const Conversation conversation(app_.store().find(str(entry, "sessionId")));
      if (known && conversation.exists()) {
        Value link = conversation.ensurePcLinks().get(host);
        // toSession is empty until a first answer has stored a link; the receiver then searches by
        // fromHost and fromSession. Only the last part of the folder path is sent, which the
        // receiver looks for under its own workspace root.
        message =
            Value::object({{"id", str(entry, "id")},
                           {"fromHost", fromHost},
                           {"fromName", fromName},
                           {"fromSession", conversation.id()},
                           {"fromTitle", conversation.title()},
                           {"toSession", link.isObject() ? str(link, "session") : std::string()},
                           {"folder", lastElement(conversation.cwd())},
                           {"provider", conversation.provider()},
                           {"text", str(entry, "text")}});
      }
    }
    // Either the PC is no longer paired or the conversation is gone; waiting would not help.
    if (!message.isObject()) {
      done(entry, Value(), std::string(kPCLinkGone));
      continue;
    }
    const std::string quoted = std::string(kQuoteOpen) + known->name + std::string(kQuoteClose);
    // A reference into the map, so the client set below is reused by the next entry. It stays null
    // after a failure, hence the test in the closing loop.
    auto& client = clients[host];
    if (!client) {
      auto key = decodeKey(known->key);
      if (!key) {
        // A key that cannot be decoded will not improve with time, so the entry is given up at
        // once, unlike one for a PC that is off.
        done(entry, Value(), std::string(kPCKeyUnusable));
        continue;
      }
      auto connected = tunnel::Connect(
          tunnel::Context::on(app_.stopToken()).within(opts_.connectLimit), relay, host, *key);
      if (!connected) {
        failed.insert(host);
        if (old(entry)) done(entry, Value(), quoted + std::string(kPCOffForAWeek));
        continue;
      }
      client = std::move(*connected);
    }
    net::Headers headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("Cookie", std::string(kDeviceCookie) + "=" + known->token);
    auto posted = client->Post("/api/pc-message", headers, stringify(message));
    // The other PC may have received the message although no answer came. The entry stays and goes
    // out again with the same id, by which Receive recognises a repeat.
    if (!posted) {
      failed.insert(host);
      client->Close();
      client.reset();
      continue;
    }
    Value answer;
    if (posted->body) {
      auto text = posted->body->readAll(kAnswerLimit);
      if (text) answer = parseObj(*text);
    }
    const std::string& session = str(answer, "session");
    // Success needs both the status and a session id; a 200 without one is reported as a refusal
    // below.
    if (posted->status == 200 && !session.empty()) {
      // A 404 is treated like a PC that is off: the entry waits up to a week before it is given
      // up.
      done(entry, Value::object({{"session", session}, {"name", known->name}}), "");
    } else if (posted->status == 404) {
      failed.insert(host);
      if (old(entry)) done(entry, Value(), quoted + std::string(kPCTooOld));
    } else {
      const std::string& error = str(answer, "error");
      // Any other answer is final. The user sees the other PC's error text, or for example "HTTP
      // 500" if it gave none.
      done(entry, Value(),
           quoted + std::string(kPCRefusedMessage) +
               (error.empty() ? "HTTP " + std::to_string(posted->status) : error));
    }
  }
  for (auto& [host, client] : clients) {
    if (client) client->Close();
  }
}

// ---- receiving ----

Result<Value> PCMessenger::pcConversation(Locked& lock, const std::string& folder,
                                          const std::string& provider, const std::string& fromName,
                                          const std::string& fromTitle) {
  std::string cwd = messageFolder(app_.cfg().WorkspaceRoot, folder);
  std::string title = jsSlice(fromName + std::string(kFromOtherPC) + fromTitle, 0, 60);
  // The named agent first, then the other one.
  const Provider first = parseProvider(provider).value_or(Provider::Claude);
  std::vector<Provider> order{first};
  for (Provider p : kProviders) {
    if (p != first) order.push_back(p);
  }
  // Replaced by each attempt, so if all fail the caller gets the error of the last agent tried.
  Result<Value> made = fail(std::string(kNotAvailable));
  for (Provider agent : order) {
    made = newConversation(app_, lock, std::string(providerName(agent)), cwd, title, nullptr, {});
    if (made) return made;
  }
  return made;
}

Result<Value> PCMessenger::Receive(Locked& lock, const net::Request& r, const Value& body) {
  // The device is looked up only for a tunnel request; a local one keeps the null value and is
  // refused below.
  Value device = viaTunnel(r) ? app_.auth()->Device(lock, r) : Value();
  if (!device.isObject() || !Device(device).computer()) {
    return fail(ErrorKind::Forbidden, std::string(kPCMessageLocalOnly));
  }
  auto id = checkedText(body.get("id"), 80);
  auto fromHost = checkedText(body.get("fromHost"), 200);
  auto fromSession = checkedText(body.get("fromSession"), 80);
  auto text = checkedText(body.get("text"), kMessageMaxUnits);
  if (!id || !fromHost || !fromSession || !text) {
    return fail(ErrorKind::Invalid, std::string(kCheckInput));
  }
  std::string fromName = jsSlice(trim(stringAt(body, "fromName")), 0, 80);
  if (fromName.empty()) fromName = kOtherComputer;
  std::string fromTitle = jsSlice(trim(stringAt(body, "fromTitle")), 0, 100);
  const std::string toSession = stringAt(body, "toSession");
  // The prefixed id, such as "pc:42" for "42", goes with the delivered message and is what the
  // repeat check looks for.
  const std::string clientId = std::string(kClientPrefix) + *id;

  // A repeat of a message still being received waits for the first with the lock
  // released, then finds its conversation through the link the first one wrote.
  for (auto busy = receiving_.find(*id); busy != receiving_.end(); busy = receiving_.find(*id)) {
    std::shared_ptr<Signal> first = busy->second;
    app_.unlocked(lock, [&] { first->wait(); });
  }
  auto mine = std::make_shared<Signal>();
  receiving_[*id] = mine;
  // Runs on every return, failures too, so waiting repeats always wake. After a failed first
  // attempt a repeat goes on to handle the message itself.
  struct Release {
    PCMessenger& self;
    std::string id;
    std::shared_ptr<Signal> mine;
    ~Release() {
      auto it = self.receiving_.find(id);
      if (it != self.receiving_.end() && it->second == mine) self.receiving_.erase(it);
      mine->fire();
    }
  } release{*this, *id, mine};

  auto usable = [](const Value& c) {
    return c.isObject() && !Conversation(c).isAgent() && requireActive(c).has_value();
  };
  // The conversation named by the sender comes first. If it is missing or unusable, one already
  // linked to the same host and session is taken, and only then is a new one made.
  Value target = toSession.empty() ? Value() : app_.store().find(toSession);
  if (!usable(target)) {
    target = Value();
    for (const Value& c : app_.store().Sessions) {
      if (!usable(c)) continue;
      Value link = Conversation(c).pcLinks().get(*fromHost);
      if (link.isObject() && str(link, "session") == *fromSession) {
        target = c;
        break;
      }
    }
  }
  if (!target.isObject()) {
    auto made = pcConversation(lock, stringAt(body, "folder"), stringAt(body, "provider"), fromName,
                               fromTitle);
    if (!made) return std::unexpected(made.error());
    target = *made;
  }
  // Written before delivery, so that a repeat finds this conversation instead of making a second
  // one.
  Conversation(target).ensurePcLinks().set(
      *fromHost, Value::object({{"session", *fromSession}, {"name", fromName}}));

  // An accepted message can be among the messages or still in the queue, so both are searched.
  bool repeated = false;
  for (const Value& m : Conversation(target).messages()) {
    repeated = repeated || Message(m).clientId() == clientId;
  }
  for (const Value& q : Conversation(target).queue()) {
    repeated = repeated || QueueEntry(q).id() == clientId;
  }
  if (!repeated) {
    if (!opts_.deliver) return std::unexpected(notAvailable());
    std::string delivered =
        std::string(kQuoteOpen) + fromName + std::string(kSentFromConversation) + fromTitle +
        std::string(kSentFromSuffix) +
        "(When done, or if you need something from there, answer with the send_to_my_computer "
        "tool; it goes back to that conversation.)\n\n" +
        std::string(trim(*text));
    Value from = Value::object({{"sessionId", ""}, {"title", fromTitle}, {"pc", fromName}});
    if (auto sent = opts_.deliver(lock, target, delivered, clientId, from); !sent) {
      return std::unexpected(sent.error());
    }
  }
  // A failed save is returned as an error, so the sender gets a session id only for a message that
  // was saved.
  if (auto saved = app_.store().Flush(lock); !saved) return std::unexpected(saved.error());
  app_.changed(lock);
  return Value::object(
      {{"session", Conversation(target).id()}, {"title", Conversation(target).title()}});
}

}  // namespace brevant
