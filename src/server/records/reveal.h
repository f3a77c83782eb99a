// The check behind the `reveal-check` command line: before the desktop shell shows a
// file in the file manager, this decides whether it is a result file of the conversation
// that still exists on this PC. It reads `state.json` as last saved, takes no lock and
// writes nothing, so it also runs beside a running server.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "server/records/texts.h"

namespace brevant {

// The absolute path of the result file to reveal, or an error with one of the messages
// above. The path must equal, byte for byte, the path of a file the conversation's agents
// changed and did not delete last; a relative one is taken within the conversation's
// folder, which it may not leave, neither by ".." nor through a link.
Result<std::string> RevealablePath(const std::string& dataDir, std::string_view conversationId,
                                   std::string_view path);

// The `reveal-check <conversation id> <file path>` command line: the path and a line end on
// out with 0, or the reason and a line end on err with 1.
int revealCheckMain(const std::string& dataDir, std::string_view conversationId,
                    std::string_view path, std::ostream& out, std::ostream& err);

}  // namespace brevant
