// The texts of the records library: the refusals of revealing a result file.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant {

inline constexpr std::string_view kRevealChooseAgain = "파일을 다시 선택해 주세요.";
inline constexpr std::string_view kRevealNotAResult =
    "현재 결과물 목록에서 파일을 찾을 수 없습니다.";
inline constexpr std::string_view kRevealNotLocal = "이 PC의 파일만 열 수 있습니다.";
inline constexpr std::string_view kRevealGone = "파일이 이동되었거나 삭제되었습니다.";

}  // namespace brevant
