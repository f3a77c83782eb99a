#include "shell/bridge/dispatcher.h"
#include "shell/main/app.h"
#include "shell/texts.h"

namespace brevant::shell {

void syncNotifications(Shell& shell, CommandCall call) {
  if (auto value = readRequired(call, "value"); !value) {
    call.answer.send(std::unexpected(value.error()));
    return;
  }
  if (!calledFromMainPage(*call.view, shell.settings().serverUrl)) {
    call.answer.fail(std::string(kRefuseSyncNotifications));
    return;
  }
  call.answer.fail(std::string(kNotAvailable));
}

}  // namespace brevant::shell
