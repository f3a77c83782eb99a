#include "shell/bridge/dispatcher.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {

void pickFolder(Shell& shell, CommandCall call) {
  if (auto from = readOptionalText(call, "from"); !from) {
    call.answer.send(std::unexpected(from.error()));
    return;
  }
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefusePickFolder));
    return;
  }
  call.answer.fail(std::string(kNotAvailable));
}

}  // namespace brevant::shell
