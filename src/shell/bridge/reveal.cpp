#include "shell/reveal/reveal.h"

#include "shell/bridge/dispatcher.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {

void revealResult(Shell& shell, CommandCall call) {
  auto value = readRequired(call, "request");
  if (!value) {
    call.answer.send(std::unexpected(value.error()));
    return;
  }
  auto request = readRevealRequest(*value);
  if (!request) {
    call.answer.fail(invalidArgs(call.name, "request", request.error()));
    return;
  }
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefuseRevealResult));
    return;
  }
  // This runs on a task thread of its own: the checker and the file manager are waited for
  // here, never on the UI thread.
  RevealJob job{shell.settings().dataDir, shell.settings().appRoot, request->sessionId,
                request->path};
  auto shown = revealBlocking(job);
  if (!shown) {
    call.answer.fail(shown.error());
    return;
  }
  call.answer.succeed(Value::object({{"ok", true}}));
}

}  // namespace brevant::shell
