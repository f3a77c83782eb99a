// The Claude agent's background tasks of a conversation (`backgroundTasks`): the task events
// of the agent's output turn into task records, the records of a run that ended become
// "unknown", and the output files the agent's background shell commands write are read
// from their end so the page can show what a command printed.
//
// The output files are named by the agent's tool output, which the agent controls: only a
// path inside the agent's own output folder is accepted, and the file is opened beneath
// that folder without following any link, without waiting on a pipe, and only when it is a
// regular file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"
#include "base/value.h"

namespace brevant {

// The folder under the system's temporary folder in which the Claude program writes the
// output of its background commands.
inline constexpr std::string_view kClaudeTaskFolder = "claude";
// The most bytes of one output file that are read, and the most files one request reads.
inline constexpr size_t kTaskTailBytes = 6000;
inline constexpr size_t kTaskItemsMax = 20;

// Applies one output line of the agent to the conversation's task list when it is a task
// event ("system" with a "task_*" subtype and a text `task_id`); true when it was one (the
// list changed), false for every other line, which is then left to the other handling.
bool recordClaudeTask(const Value& conversation, const Value& event, const std::string& now);

// Every task of the conversation that is "running", "starting" or "started" becomes
// "unknown" (its agent process is gone); `endedAt` and `updatedAt` stay. Does not publish.
void markTasksDisconnected(const Value& conversation);

// The allowed output folder: $TMPDIR (else /tmp) with kClaudeTaskFolder, ending in "/".
std::string claudeOutputFolder();

// The output file of each item id: the first message of that id must be a tool message
// whose output names a file ("Output is being written to: <path>.output"); the path, cleaned
// lexically, must begin with the allowed output folder (letter case counts). Ids without
// such a file are left out; a repeated id keeps its last entry.
std::map<std::string, std::string> claudeOutputFiles(const Value& conversation,
                                                     const std::vector<std::string>& itemIds,
                                                     const std::string& folder);

// The tails of the files: {itemId, output, size} for each file that could be read; a file
// that cannot is left out without a word. Reads the disk: call with the lock released.
Value claudeBackgroundOutputs(const std::map<std::string, std::string>& files,
                              const std::string& folder);

// The last `limit` bytes of the regular file at `path` inside `folder` (which ends in "/"),
// starting at a whole line when the file is longer, invalid UTF-8 dropped; and the file's
// whole size. The file is opened beneath the folder with no link followed on the way (the
// folder itself included), never waits on a pipe or device, and is read with one pread.
struct FileTail {
  std::string text;
  int64_t size = 0;
};
Result<FileTail> fileTail(const std::string& folder, const std::string& path, size_t limit);

}  // namespace brevant
