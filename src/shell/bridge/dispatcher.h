// The command dispatcher: the one handler of the page calls that the permission table
// admitted. It recognises the shell's twelve commands by name, reads their arguments, runs
// the quick ones at once on the UI thread and hands the three slow ones (a window onto
// another PC, the folder dialog, the result-file reveal) to tasks of their own, which answer
// when they end. Every call it takes is answered exactly once through its `Answer`.
#pragma once

#include "shell/bridge/command.h"

namespace brevant::shell {

class Shell;

// Takes one admitted page call on the UI thread. False for a name that is none of the
// twelve, and the call is left as it was, unanswered; true once the call is taken (moved
// from) and answered or handed to a task that will answer it.
bool commandDispatcher(Shell& shell, CommandCall& call);

// Bodies in files of their own. Each reads its arguments with the readers of command.h,
// checks its caller with calledFromMainPage(*call.view, shell.settings().serverUrl) and
// answers the call exactly once.
//
// pick_folder and reveal_result run on a task thread of their own (never the UI thread);
// window work they need goes to the UI thread through Shell::post or Shell::postAndWait.
void pickFolder(Shell& shell, CommandCall call);
void revealResult(Shell& shell, CommandCall call);
// sync_notifications runs on the UI thread, to its end.
void syncNotifications(Shell& shell, CommandCall call);

}  // namespace brevant::shell
