// The re-indenting step of indentRaw on its own, without the validity check in front of it,
// so that tests can give it any bytes: on text that is not JSON it must still stay within the
// text and end.
#pragma once

#include <string>
#include <string_view>

namespace brevant::detail {

std::string reindent(std::string_view text);

}  // namespace brevant::detail
