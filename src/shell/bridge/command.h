// One page call as the bridge hands it to the command dispatcher: the command's name, the
// web view that sent it, its argument object and the channel that answers it. The reading
// of arguments, with the failure texts every command shares, and the caller check that
// admits only the main window while it shows the server's own page.
//
// This part knows no GTK: a web view is reached through `CallingView`, which the window
// side implements and tests replace.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "base/value.h"

namespace brevant::shell {

// The web view a call came from.
class CallingView {
 public:
  virtual ~CallingView() = default;
  // The label of the window that holds the view: "main", "pc-" and a port, or "" for any
  // other window.
  virtual const std::string& label() const = 0;
  // The view's current URL, asked on the UI thread (inline there, posted and awaited from
  // any other thread); none when the view is gone or the question could not be delivered.
  virtual std::optional<std::string> currentURL() const = 0;
};

// The channel that answers one page call, exactly once: with a JSON value, or with a failure
// text that the page's promise rejects with unchanged. Any thread may answer; the delivery
// reaches the page through the UI thread. A channel that is moved from, or already answered,
// ignores further answers.
class Answer {
 public:
  using Deliver = std::function<void(Result<Value>)>;

  Answer() = default;  // drops its answer
  explicit Answer(Deliver deliver) : deliver_(std::move(deliver)) {}
  Answer(Answer&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr)) {}
  Answer& operator=(Answer&& other) noexcept {
    deliver_ = std::exchange(other.deliver_, nullptr);
    return *this;
  }
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;

  void succeed(Value value) { send(std::move(value)); }
  void fail(std::string text) { send(brevant::fail(std::move(text))); }
  // A failure answers the Problem's message.
  void send(Result<Value> outcome) {
    if (auto deliver = std::exchange(deliver_, nullptr)) deliver(std::move(outcome));
  }
  bool answered() const { return !deliver_; }

 private:
  Deliver deliver_;
};

// One page call. The dispatcher owns it; a task command moves it whole into its task.
struct CommandCall {
  std::string name;
  std::shared_ptr<const CallingView> view;
  Value args;  // the argument object; any other value counts as no object
  Answer answer;
};

// The shell's own commands.
enum class Command {
  UpdateStatus,
  CheckForUpdate,
  RestartToUpdate,
  PermissionStatus,
  RequestPermission,
  WindowActive,
  ChromeTheme,
  PcWindowControl,
  SyncNotifications,
  OpenPcWindow,
  PickFolder,
  RevealResult,
};

// The command of that exact name (case-sensitive), or none. Selects by the name's length
// first, so a name is compared with at most three others.
std::optional<Command> commandNamed(std::string_view name);

// Argument reading. Every fault answers "invalid args `<key>` for command `<name>`: "
// followed by its description.
std::string invalidArgs(std::string_view name, std::string_view key, std::string_view description);
// The description of a value of the wrong kind: "invalid type: " with the value found and
// the kind expected ("a string", "a boolean", "struct SyncRequest" ...).
std::string invalidType(const Value& found, std::string_view expected);
// The description of a record without one of its fields: "missing field `<field>`".
std::string missingField(std::string_view field);

// The member at the key, whatever its type; a missing member, or arguments that are no
// object, fail with "command <name> missing required key <key>".
Result<Value> readRequired(const CommandCall& call, std::string_view key);
// A required text.
Result<std::string> readText(const CommandCall& call, std::string_view key);
// Optional arguments: absent or null (or arguments that are no object) give none; a value
// of another type fails.
Result<std::optional<std::string>> readOptionalText(const CommandCall& call, std::string_view key);
Result<std::optional<bool>> readOptionalBool(const CommandCall& call, std::string_view key);

// Whether the address is the server's own page: it parses as an absolute URL, its origin
// serialises exactly as `serverUrl` and its path is "/" (query and fragment may be anything).
bool isMainPageAddress(std::string_view url, std::string_view serverUrl);
// The caller check of every command but pc_window_control: the view's window is "main" and
// the view's current URL is the server's own page. Asks the UI thread afresh on every call
// (unless the label already fails), so a page that navigated away loses the commands at once.
bool calledFromMainPage(const CallingView& view, std::string_view serverUrl);

}  // namespace brevant::shell
