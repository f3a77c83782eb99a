// The texts of the records library: the refusals of revealing a result file, and the
// pages and refusals of the product account's sign-in.
#pragma once

#include <string_view>

#include "base/texts.h"

namespace brevant {

inline constexpr std::string_view kRevealChooseAgain = "파일을 다시 선택해 주세요.";
inline constexpr std::string_view kRevealNotAResult =
    "현재 결과물 목록에서 파일을 찾을 수 없습니다.";
inline constexpr std::string_view kRevealNotLocal = "이 PC의 파일만 열 수 있습니다.";
inline constexpr std::string_view kRevealGone = "파일이 이동되었거나 삭제되었습니다.";

// The page the browser comes back to from the account server's sign-in.
inline constexpr std::string_view kSignInPageSuffix = " · 브레반트 코드";
inline constexpr std::string_view kSignInOverTitle = "이 로그인은 끝났거나 시간이 지났습니다";
inline constexpr std::string_view kSignInAgainDetail =
    "브레반트 코드에서 「Google로 로그인」을 다시 눌러 주세요.";
inline constexpr std::string_view kSignedInTitle = "로그인했습니다";
inline constexpr std::string_view kSignedInDetail =
    "브레반트 코드로 돌아가세요. 이 창은 닫아도 됩니다.";
inline constexpr std::string_view kSignInFailedTitle = "로그인을 마치지 못했습니다";
// The account server did not confirm the deletion of the account.
inline constexpr std::string_view kDeleteFailed =
    "탈퇴하지 못했습니다. 인터넷 연결을 확인하고 다시 눌러 주세요.";

}  // namespace brevant
