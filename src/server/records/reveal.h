// The check behind the `reveal-check` command line: before the desktop shell shows a
// file in the file manager, this decides whether it is a result file of the conversation
// that still exists on this PC. It reads `state.json` as last saved, takes no lock and
// writes nothing, so it also runs beside a running server.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/problem.h"

namespace brevant {

inline constexpr std::string_view kRevealChooseAgain = "파일을 다시 선택해 주세요.";
inline constexpr std::string_view kRevealNoConversation = "대화를 찾을 수 없습니다.";
inline constexpr std::string_view kRevealNotAResult =
    "현재 결과물 목록에서 파일을 찾을 수 없습니다.";
inline constexpr std::string_view kRevealNotLocal = "이 PC의 파일만 열 수 있습니다.";
inline constexpr std::string_view kRevealGone = "파일이 이동되었거나 삭제되었습니다.";

// The absolute path of the result file to reveal, or an error with one of the messages
// above. The path must equal, byte for byte, the path of a file the conversation's agents
// changed and did not delete last; a relative one is taken within the conversation's
// folder, which it may not leave, neither by ".." nor through a link.
Result<std::string> RevealablePath(const std::string& dataDir,
                                   std::string_view conversationId, std::string_view path);

// The `reveal-check <conversation id> <file path>` command line: the path and a line end on
// out with 0, or the reason and a line end on err with 1.
int revealCheckMain(const std::string& dataDir, std::string_view conversationId,
                    std::string_view path, std::ostream& out, std::ostream& err);

}  // namespace brevant
