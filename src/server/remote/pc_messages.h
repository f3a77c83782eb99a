// Messages between the agents of the user's paired PCs. An agent's message is first stored
// in the outbox (`pcOutbox` of state.json) and then delivered over the tunnel to the other
// PC's server, which puts it into the conversation linked with the sending one (made the
// first time) and starts its agent on it. Each side keeps the other side's conversation in
// the conversation key `pcLinks`, so that answers go back where they came from. A message
// that cannot be delivered stays in the outbox up to seven days.
//
// The receiving side answers only once the message (or its queue entry) is saved, so the
// sender drops it only when a crash can no longer lose it; a repeat of a message still
// being received waits for the first and answers the same conversation.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/problem.h"
#include "base/sync.h"
#include "base/value.h"
#include "hostlink/identity.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/components.h"
#include "server/remote/my_pcs.h"

namespace brevant {

// The most entries the outbox holds; a send beyond them is refused.
inline constexpr size_t kOutboxLimit = 100;

struct PCMessagesOptions {
  const Clock* clock = nullptr;  // the process clock when null
  std::function<std::string(Locked&)> relayURL;
  std::function<std::optional<hostlink::Identity>(Locked&)> identity;
  std::function<std::string()> name;  // this PC's name; pcName() when unset
  std::chrono::milliseconds connectLimit{20000};
  // Hands a message the system itself sends to the conversation: started at once or
  // queued, and saved before it returns; a full queue is refused.
  std::function<Result<>(Locked&, const Value& conversation, const std::string& text,
                         const std::string& clientId, const Value& from)>
      deliver;
};

// The PC a message goes to.
struct PickedPC {
  std::string host, name;
};

// Whether two computer names are equal ignoring case (Unicode case folding).
bool sameComputerName(std::string_view a, std::string_view b);
// The work folder of a message's conversation: the folder of that plain name inside the
// root when it exists there, else the root.
std::string messageFolder(const std::string& root, std::string_view folder);

class PCMessenger final : public PCMail {
 public:
  PCMessenger(App& app, MyPCs& pcs, PCMessagesOptions opts);
  // Waits for the delivery runs it started; not with the lock held.
  ~PCMessenger() override;

  // Sends a message to another PC, the message already checked and trimmed: stores it in
  // the outbox and starts a delivery run; the text the agent reads.
  Result<std::string> send(Locked& lock, const Value& conversation, const std::string& message,
                           const std::string& computer);
  // `pickPC`.
  Result<PickedPC> pickPC(Locked& lock, const Value& conversation, const std::string& wanted);

  Result<Value> Receive(Locked& lock, const net::Request& r, const Value& message) override;
  void SendOutbox() override;

  // Waits for the delivery runs started so far (for tests).
  void joinTasks() { tasks_.join(); }

 private:
  TimePoint now() const;
  Value outbox(Locked& lock);
  void done(const Value& entry, const Value& link, const std::string& problem);
  Result<Value> pcConversation(Locked& lock, const std::string& folder, const std::string& provider,
                               const std::string& fromName, const std::string& fromTitle);

  App& app_;
  MyPCs& pcs_;
  PCMessagesOptions opts_;
  // Messages being received, by id: a repeat waits for the first.
  std::map<std::string, std::shared_ptr<Signal>, std::less<>> receiving_;
  TaskGroup tasks_;
};

}  // namespace brevant
