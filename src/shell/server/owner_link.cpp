/*
 * Obtains the address on which the main window can pair as owner. ownerLink writes a request with
 * a fresh nonce, then polls the launch file and lets acceptedLink judge each text it reads. Every
 * way out without an accepted link returns the plain server address, so callers get a usable
 * address either way.
 */
#include "shell/server/owner_link.h"

#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/value.h"

namespace brevant::shell {
namespace {

constexpr std::string_view kSetupMark = "#setup=";
constexpr size_t kLaunchLimit = 1 << 16;

bool tokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

Result<> writeOwnerRequest(const std::string& dataDir, const std::string& nonce) {
  return replaceFile(joinPath(dataDir, kOwnerRequestFile),
                     stringify(Value::object({{"nonce", nonce}})));
}

std::optional<std::string> acceptedLink(std::string_view launchText, std::string_view nonce,
                                        std::string_view serverUrl) {
  Value launch = parseObj(launchText);
  Value given = launch.get("nonce");
  Value url = launch.get("url");
  if (!given.isString() || given.asString() != nonce || !url.isString()) return std::nullopt;
  const std::string& link = url.asString();
  // The slash after the server address closes the port number: with port 4317, a link to port
  // 43170 does not match.
  std::string prefix = std::string(serverUrl) + "/" + std::string(kSetupMark);
  if (!link.starts_with(prefix)) return std::nullopt;
  // The prefix contains the mark, so this search cannot fail.
  size_t mark = link.rfind(kSetupMark);
  std::string_view token = std::string_view(link).substr(mark + kSetupMark.size());
  if (token.empty()) return std::nullopt;
  for (char c : token) {
    if (!tokenCharacter(c)) return std::nullopt;
  }
  return link;
}

std::string ownerLink(const std::string& dataDir, const std::string& serverUrl, LinkTimes times,
                      std::stop_token stop) {
  // A new nonce for each call keeps an answer to an earlier request from being accepted.
  const std::string nonce = uuid();
  if (!writeOwnerRequest(dataDir, nonce)) return serverUrl;
  const std::string launchFile = joinPath(dataDir, kLaunchFile);
  for (int attempt = 0; attempt < times.attempts && !stop.stop_requested(); ++attempt) {
    // The pause comes before each read, so a stop request is noticed only when it is over.
    std::this_thread::sleep_for(times.pause);
    auto text = readFile(launchFile, kLaunchLimit);
    if (!text) continue;
    if (auto link = acceptedLink(*text, nonce, serverUrl)) return *link;
  }
  return serverUrl;
}

}  // namespace brevant::shell
