/*
 * Turns the agent's task events into records stored on the conversation, and reads the ends of the
 * files its background commands write. Task records are edited in place: a value taken from the
 * stored list shares its data with the list, so setting a field changes the conversation itself.
 * Reading output is a chain: the allowed folder is computed, the messages are searched for file
 * paths inside it, and each path is opened and its tail cut to whole lines. The search needs the
 * application lock, while the disk is read with the lock released.
 */
#include "server/agents/claude_tasks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/utf8.h"
#include "server/agents/claude.h"
#include "server/agents/texts.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

bool taskSubtype(std::string_view subtype) {
  return subtype == "task_started" || subtype == "task_progress" ||
         subtype == "task_notification" || subtype == "task_updated";
}

// The first of the values that is set (the page's truthiness); null when none is.
Value firstSet(std::initializer_list<Value> values) {
  // The order of the arguments is the priority; a value that is present but not truthy is passed
  // over like a missing one.
  for (const Value& v : values) {
    if (truthy(v)) return v;
  }
  return Value();
}

// The final state a status text gives a task; empty for a status that ends nothing.
std::string_view finalState(const Value& status) {
  // "running" and unknown words give the empty result, which tells the caller to leave state and
  // end time alone.
  if (!status.isString()) return {};
  const std::string& s = status.asString();
  if (s == "completed") return "finished";
  if (s == "failed") return "failed";
  if (s == "stopped" || s == "killed") return "stopped";
  return {};
}

// The bytes with every sequence that is not valid UTF-8 left out.
std::string dropInvalidUTF8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    utf8::Rune r = utf8::decode(bytes, i);
    // Only a replacement of length 1 marks a broken byte. A real U+FFFD in the text is three bytes
    // long and is kept.
    if (!(r.cp == utf8::kReplacement && r.len == 1)) out.append(bytes.substr(i, r.len));
    i += r.len;
  }
  return out;
}

}  // namespace

bool recordClaudeTask(const Value& conversation, const Value& event, const std::string& now) {
  if (!event.isObject() || str(event, "type") != "system") return false;
  if (!taskSubtype(str(event, "subtype"))) return false;
  Value taskId = event.get("task_id");
  if (!taskId.isString()) return false;
  Value patch = obj(event, "patch");

  Value tasks = Conversation(conversation).backgroundTaskList();
  Value task;
  if (tasks.isArray()) {
    for (const Value& t : tasks.asArray()) {
      // No break, so the last matching entry wins. The check on the entry's own id keeps one
      // without a text id from matching.
      if (t.isObject() && str(t, "id") == taskId.asString() && t.get("id").isString()) task = t;
    }
  }
  if (task.isNull()) {
    task = Value::object({{"id", taskId}, {"state", "unknown"}, {"startedAt", now}});
    // The new list is stored before the push; both names share one array, so the pushed record
    // reaches the conversation.
    if (!tasks.isArray()) {
      tasks = Value::array();
      Conversation(conversation).setBackgroundTasks(tasks);
    }
    tasks.push(task);
  }

  task.set("toolUseId", firstSet({event.get("tool_use_id"), task.get("toolUseId")}));
  // The event's own text wins, then the patch, then what is stored, so an event without a
  // description does not wipe an earlier title.
  Value title = firstSet({event.get("description"), patch.get("description"), task.get("title")});
  task.set("title", title.isNull() ? Value(std::string(kBackgroundTaskTitle)) : title);
  Value output = firstSet({event.get("summary"), patch.get("summary"), task.get("output")});
  task.set("output", output.isNull() ? Value("") : output);

  Value status = truthy(event.get("status")) ? event.get("status") : patch.get("status");
  const std::string& subtype = str(event, "subtype");
  // `endedAt` works as a latch: progress that arrives after the end cannot bring the task back to
  // "running".
  if (!truthy(task.get("endedAt")) && (subtype == "task_started" || subtype == "task_progress" ||
                                       (status.isString() && status.asString() == "running"))) {
    task.set("state", "running");
  }
  // Not held by the latch: a final status that comes later replaces the state and moves `endedAt`.
  if (std::string_view state = finalState(status); !state.empty()) {
    task.set("state", std::string(state));
    task.set("endedAt", now);
  }
  task.set("updatedAt", now);
  return true;
}

void markTasksDisconnected(const Value& conversation) {
  Value tasks = Conversation(conversation).backgroundTaskList();
  if (!tasks.isArray()) return;
  for (const Value& t : tasks.asArray()) {
    if (!t.isObject()) continue;
    const std::string& state = str(t, "state");
    // As `endedAt` is not set here, a later event of the same task can make it "running" again.
    if (state == "running" || state == "starting" || state == "started") t.set("state", "unknown");
  }
}

std::string claudeOutputFolder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  // The closing "/" makes the prefix test exact: "/tmp/claude/" does not match
  // "/tmp/claude-x/a.output".
  return cleanPath(joinPath(base, kClaudeTaskFolder)) + "/";
}

std::map<std::string, std::string> claudeOutputFiles(const Value& conversation,
                                                     const std::vector<std::string>& itemIds,
                                                     const std::string& folder) {
  // The path stops at the first white space, so text on the lines after it is not taken in.
  static const RE2 outputFile(R"(Output is being written to: (\S+\.output))");
  std::map<std::string, std::string> out;
  for (const std::string& id : itemIds) {
    Message message(messageByID(conversation, id));
    if (!message.exists() || message.role() != MessageRole::Tool) continue;
    std::string path;
    if (!RE2::PartialMatch(message.output(), outputFile, &path)) continue;
    // Compared as it is: lower-casing would let in another folder on a file system where
    // letter case counts.
    std::string cleaned = cleanPath(path);
    // Tested after cleaning, because ".." could otherwise pass: "/tmp/claude/../a.output" begins
    // with the folder but cleans to "/tmp/a.output".
    if (!cleaned.starts_with(folder)) continue;
    out.insert_or_assign(id, std::move(cleaned));
  }
  return out;
}

Value claudeBackgroundOutputs(const std::map<std::string, std::string>& files,
                              const std::string& folder) {
  Value out = Value::array();
  // The map is sorted, so the results come in order of item id, not in the order asked for.
  for (const auto& [itemId, path] : files) {
    auto tail = fileTail(folder, path, kTaskTailBytes);
    if (!tail) continue;
    out.push(Value::object({{"itemId", itemId},
                            {"output", std::move(tail->text)},
                            {"size", static_cast<double>(tail->size)}}));
  }
  return out;
}

Result<FileTail> fileTail(const std::string& folder, const std::string& path, size_t limit) {
  // Also refuses the folder itself, so the relative path cut off below is never empty.
  if (!folder.ends_with('/') || !path.starts_with(folder) || path.size() == folder.size()) {
    return sysFail("open", path, EXDEV);
  }
  // Without its trailing "/", so that a link in the folder's place is refused, not followed.
  std::string top = folder.substr(0, folder.size() - 1);
  UniqueFd dir(
      ::open(top.empty() ? "/" : top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return sysFail("open", top, errno);
  // O_NONBLOCK: a pipe or device named like an output file never holds the request.
  auto file = openat2Beneath(dir.get(), path.substr(folder.size()), O_RDONLY | O_NONBLOCK);
  if (!file) return sysFail("open", path, file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return sysFail("stat", path, errno);
  // Checked on the open descriptor rather than the path, so the file that was checked is the one
  // that is read.
  if (!S_ISREG(st.st_mode)) return sysFail("open", path, EINVAL);

  const int64_t size = st.st_size;
  // Signed, so a short file gives a negative number and is read from 0. With 6,001 bytes and a
  // limit of 6,000, reading starts at 1.
  const int64_t over = size - static_cast<int64_t>(limit);
  const off_t at = over > 0 ? static_cast<off_t>(over) : 0;
  std::string bytes(static_cast<size_t>(size - at), '\0');
  ssize_t got = ::pread(file->get(), bytes.data(), bytes.size(), at);
  if (got < 0) return sysFail("read", path, errno);
  // The file may have shrunk since its size was taken; only the bytes really read are kept.
  bytes.resize(static_cast<size_t>(got));
  std::string_view text = bytes;
  if (over > 0) {
    if (size_t lf = text.find('\n'); lf != std::string_view::npos) text.remove_prefix(lf + 1);
  }
  return FileTail{dropInvalidUTF8(text), size};
}

Value claudeTaskOutputs(App& app, Locked& lock, const Value& conversation,
                        const std::vector<std::string>& itemIds) {
  const std::string folder = claudeOutputFolder();
  std::map<std::string, std::string> files = claudeOutputFiles(conversation, itemIds, folder);
  // The lambda uses only the local map and folder, not the conversation, which others may change
  // while the lock is released.
  return app.unlocked(lock, [&] { return claudeBackgroundOutputs(files, folder); });
}

}  // namespace brevant
