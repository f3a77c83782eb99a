// What the Claude driver's tests and benchmarks reach of its private state.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/agents/claude.h"

namespace brevant {

struct ClaudeTestAccess {
  // The current run of each conversation; a test puts a bare run in or takes runs out.
  static std::map<std::string, std::shared_ptr<ClaudeRun>, std::less<>>& runs(Claude& claude) {
    return claude.runs;
  }
  // One line of the agent, as the run's reader hands it to the driver.
  static Result<> receive(Claude& claude, Locked& lock, const Value& conversation, ClaudeRun& run,
                          const Value& line, std::string_view raw) {
    return claude.receive(lock, conversation, run, line, raw);
  }
  // The command line of a run of the conversation (everything after the program).
  static std::vector<std::string> arguments(Claude& claude, Locked& lock, const Value& conversation,
                                            bool started) {
    return claude.arguments(lock, conversation, started);
  }
  // Starts a run of the conversation as a send does.
  static Result<std::shared_ptr<ClaudeRun>> start(Claude& claude, Locked& lock,
                                                  const Value& conversation,
                                                  const ClaudeAccountInfo& account,
                                                  const Authorize& authorize) {
    return claude.start(lock, conversation, account, authorize);
  }
  // Queues one JSON line for the run's process.
  static Result<> write(Claude& claude, Locked& lock, ClaudeRun& run, const Value& message) {
    return claude.write(lock, run, message);
  }
  // A control request to the run's agent, answered as the driver waits for it.
  static Result<Value> control(Claude& claude, Locked& lock, const std::shared_ptr<ClaudeRun>& run,
                               const Value& request) {
    return claude.control(lock, run, request);
  }
  // One pass of the transcript mirror over the run's files.
  static void scan(Claude& claude, Locked& lock, const Value& conversation, ClaudeRun& run) {
    claude.scan(lock, conversation, run);
  }
};

}  // namespace brevant
