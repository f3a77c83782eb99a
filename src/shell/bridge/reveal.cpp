#include "shell/bridge/dispatcher.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {

void revealResult(Shell& shell, CommandCall call) {
  if (auto request = readRequired(call, "request"); !request) {
    call.answer.send(std::unexpected(request.error()));
    return;
  }
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefuseRevealResult));
    return;
  }
  call.answer.fail(std::string(kNotAvailable));
}

}  // namespace brevant::shell
