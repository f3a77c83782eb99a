// The PC as the server core sees it: services of the operating system behind plain
// functions, so their Windows forms can sit beside these.
#pragma once

#include <string>

namespace brevant {

// The computer's host name as the system reports it, without a trailing ".local" (exactly
// that, lower case); "" when the system gives none.
std::string hostName();

}  // namespace brevant
