// The user's texts shown by libraries that have nothing but base in common: the server core
// and the records library, which reads the saved state on its own, refuse an unknown
// conversation in the same words.
#pragma once

#include <string_view>

namespace brevant {

inline constexpr std::string_view kConversationMissing = "대화를 찾을 수 없습니다.";

}  // namespace brevant
