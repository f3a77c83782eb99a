// The owner link: the shell asks the running server for a fresh one-time setup address by
// writing owner-request.json with a nonce, and accepts the address launch.json then holds
// for that nonce. The main window opens on it and pairs as the admin device.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/build_speed.h"
#include "base/problem.h"

namespace brevant::shell {

inline constexpr std::string_view kOwnerRequestFile = "owner-request.json";
inline constexpr std::string_view kLaunchFile = "launch.json";

// Writes owner-request.json ({"nonce":...}) whole: the server polls for it and deletes it,
// so it must never see a half-written one.
Result<> writeOwnerRequest(const std::string& dataDir, const std::string& nonce);

// The setup address of launch.json's text when it answers the nonce: an object whose
// `nonce` is exactly the nonce and whose `url` starts with serverUrl + "/#setup=" and ends
// in "#setup=" and one or more of A-Z a-z 0-9 _ -.
std::optional<std::string> acceptedLink(std::string_view launchText, std::string_view nonce,
                                        std::string_view serverUrl);

struct LinkTimes {
  std::chrono::milliseconds pause{250};
  int attempts = 40 * kSlowBuildFactor;
};

// Asks for the owner link and waits for it; the server address when the request cannot be
// written, no answer is accepted in time or a stop is requested.
std::string ownerLink(const std::string& dataDir, const std::string& serverUrl,
                      LinkTimes times = {}, std::stop_token stop = {});

}  // namespace brevant::shell
