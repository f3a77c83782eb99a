/*
 * Runs one helper program to its end and gathers its exit status, capped output and the reason of
 * an early end into one result.
 */
#include "server/core/one_shot.h"

#include <chrono>
#include <utility>

namespace brevant {

Result<OneShotResult> runOneShot(const OneShotRun& run) {
  Context ctx{run.cancel};
  // Without a positive limit no timeout is set, and the cancel alone can end the run early.
  if (run.limit > Duration::zero()) ctx = Context::withTimeout(run.limit, run.cancel);
  Command cmd = command(std::move(ctx), run.program, run.args, run.folder, run.env);
  RunOptions opts = runOptions(cmd);
  opts.input = run.input;
  opts.outputCap = run.outputCap;
  auto ran = brevant::run(opts);
  if (!ran) return std::unexpected(ran.error());
  OneShotResult result;
  result.status = ran->status;
  result.out = std::move(ran->out);
  result.overCap = ran->outTruncated;
  result.timedOut = ran->timedOut;
  result.cancelled = ran->stopped;
  return result;
}

}  // namespace brevant
