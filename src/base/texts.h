// The user's texts shown by libraries that have nothing but base in common: the server core
// and the records library, which reads the saved state on its own, refuse an unknown
// conversation in the same words; the product's name titles both a test notification of
// the server and the desktop shell's windows and tray.
#pragma once

#include <string_view>

namespace brevant {

inline constexpr std::string_view kConversationMissing = "대화를 찾을 수 없습니다.";
inline constexpr std::string_view kProductTitle = "브레반트 코드";
// The answer of an operation whose component this build does not carry, in the server and
// in the desktop shell alike.
inline constexpr std::string_view kNotAvailable = "이 기능은 아직 사용할 수 없습니다.";

}  // namespace brevant
