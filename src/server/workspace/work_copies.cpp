#include "server/workspace/work_copies.h"

namespace brevant {
namespace {
Problem unbuilt() { return Problem{501, "work copies are not available", {}}; }
}  // namespace

Result<GitOutput> gitIn(const std::string&, const std::vector<std::string>&, const GitInOptions&) {
  return std::unexpected(unbuilt());
}
Result<std::string> gitLine(const std::string&, const std::vector<std::string>&) {
  return std::unexpected(unbuilt());
}
Result<std::string> stateTree(const std::string&, bool) { return std::unexpected(unbuilt()); }
std::string randomHex(size_t) { return {}; }
Result<std::string> workCopyRoot(const std::string&) { return std::unexpected(unbuilt()); }
WorkCopy WorkCopy::from(const Value&) { return {}; }
Result<MadeWorkCopy> makeWorkCopy(const std::string&, int) { return std::unexpected(unbuilt()); }
void copyEnvFiles(const std::string&, const std::string&) {}
Result<MergeOutcome> mergeWorkCopy(const WorkCopy&) { return std::unexpected(unbuilt()); }
Result<> removeWorkCopy(const WorkCopy&, Duration) { return std::unexpected(unbuilt()); }

std::unique_ptr<WorkCopies> newWorkCopies() { return nullptr; }

}  // namespace brevant
