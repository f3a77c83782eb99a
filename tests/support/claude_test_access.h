// What the Claude driver's tests and benchmarks reach of its private state.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "server/agents/claude.h"

namespace brevant {

struct ClaudeTestAccess {
  // The current run of each conversation; a test puts a bare run in or takes runs out.
  static std::map<std::string, std::shared_ptr<ClaudeRun>, std::less<>>& runs(Claude& claude) {
    return claude.runs;
  }
};

}  // namespace brevant
