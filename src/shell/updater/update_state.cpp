/*
 * Turns the update flags into the status object that the page receives.
 */
#include "shell/updater/update_state.h"

namespace brevant::shell {

Value buildUpdateStatus(UpdateState& state, std::string_view current,
                        const std::function<bool()>& busy) {
  std::lock_guard lk(state.mu);
  bool ready = state.pending.has_value() || state.programChanged || state.pageChanged;
  Value status = Value::object();
  status.set("current", Value(std::string(current)));
  status.set("ready", Value(ready));
  status.set("version", state.pending ? Value(state.pending->version) : Value());
  // busy() runs last and with state.mu held, so a callback that locks this mutex again would
  // deadlock: std::mutex is not recursive.
  status.set("waiting", Value(state.restartWanted && ready && busy()));
  status.set("checking", Value(state.checking));
  status.set("checked", state.checked ? Value(*state.checked) : Value());
  return status;
}

}  // namespace brevant::shell
