// The front door: the one HTTP handler of the server. Every request of the loopback
// listener and of the relay tunnel enters through `ServeHTTP`, which sets the security
// headers, hands `/ws` to the state feed, runs the route table under the application lock
// (`handle`) and writes the reply after the lock is released, so a slow client never holds
// it. Also the small functions every handler uses: `body` and `text` to read and check
// input, `problem` to turn an error into a reply, `writeJSON`, and `staticFile`, which
// serves the page's own files from the dist folder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"
#include "server/core/app.h"
#include "server/core/texts.h"

namespace brevant {

// Request bodies are read up to this many bytes; one more byte makes them too long.
inline constexpr size_t kBodyLimit = 131072;

// What a route (or any handler) answers; `ServeHTTP` writes it once the lock is released.
struct Reply {
  int status = 200;
  Value value;  // the JSON reply: an object or an array
  // The value's JSON text, made by `handle` before it releases the lock: the value may
  // hold live records that other threads change once the lock is free. A route that writes
  // the text itself sets it, and the value is then unused.
  std::string json;
  std::map<std::string, std::string> header;  // set (replacing) before the body is written
  std::string file;  // when set, the file's bytes are the body
  std::string fileCT;  // Content-Type for file; empty leaves it unset
  bool written = false;  // the handler wrote the whole response itself
};

// The route table: called with the lock held for every request but `/ws`. A route that
// writes its own response marks the reply `written` (an error it returns after writing is
// ignored).
using RouteFn = std::function<Result<Reply>(Locked& lock, net::ResponseWriter& w, net::Request& r)>;
// The state feed's websocket endpoint for a local `/ws`; called without the lock.
using FeedFn = std::function<void(net::ResponseWriter& w, net::Request& r)>;

// The server's HTTP handler, for the loopback listener and the tunnel alike.
class FrontDoor : public net::Handler {
 public:
  explicit FrontDoor(App& app) : app_(app) {}

  void ServeHTTP(net::ResponseWriter& w, net::Request& r) override;
  // Runs the route table under the application lock and renders the JSON reply (`json`)
  // before releasing it; the lock is released on every way out, an escaping exception
  // included.
  Reply handle(net::ResponseWriter& w, net::Request& r);

  // Set before serving starts. Until the route table is installed every path answers
  // 404 "요청을 찾을 수 없습니다."; until the state feed is, so does a local `/ws`.
  RouteFn route;
  FeedFn serveFeed;

 private:
  App& app_;
};

// Writes one JSON response: "application/json; charset=utf-8", "no-store", the status and
// the value's text.
void writeJSON(net::ResponseWriter& w, int status, const Value& value);
// The same with the JSON text already made.
void writeJSONText(net::ResponseWriter& w, int status, std::string_view json);
// The error reply: the Problem's status (400 when it has none) and {"error": message}.
Reply problem(const Problem& p);
// Reads and checks a JSON request body (at most 131,072 bytes) with the lock released,
// then checks the device again (except for pairing and PC admission requests). Anything
// but an object reads as an empty object.
Result<Value> body(App& app, Locked& lock, net::Request& r);
// A non-blank text of at most max UTF-16 units, returned unchanged; else 400
// "입력 내용을 확인해 주세요.".
Result<std::string> text(const Value& value, int64_t max);

// A failure passed on unchanged to the caller: `if (!x) return propagate(x);`.
template <typename T>
std::unexpected<Problem> propagate(const Result<T>& failed) {
  return std::unexpected(failed.error());
}

// The value of a result handed to `next`, or the result's failure passed on unchanged.
template <typename T, typename Fn>
auto then(Result<T> result, Fn&& next) -> decltype(std::forward<Fn>(next)(std::move(*result))) {
  if (!result) return propagate(result);
  return std::forward<Fn>(next)(std::move(*result));
}
template <typename Fn>
auto then(Result<> result, Fn&& next) -> decltype(std::forward<Fn>(next)()) {
  if (!result) return propagate(result);
  return std::forward<Fn>(next)();
}

// A reply with the JSON value (status 200 unless given).
inline Result<Reply> answer(Value value, int status = 200) {
  Reply out;
  out.status = status;
  out.value = std::move(value);
  return out;
}
// The page's files from the dist folder: the files under /assets/, /icon.svg and
// /manifest.webmanifest; index.html for every other path.
Result<Reply> staticFile(App& app, const net::Request& r, std::string_view path);

}  // namespace brevant
