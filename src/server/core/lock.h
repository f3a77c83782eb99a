// The application lock as it appears in signatures: a function that needs the one
// application lock held takes `Locked&`, so every call site shows it.
#pragma once

#include <mutex>

namespace brevant {

using Locked = std::unique_lock<std::mutex>;

}  // namespace brevant
