// The frames of a tunnel channel: the plaintext of one secure message, a kind, a stream id
// and a payload, and the JSON records that some payloads carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/problem.h"
#include "base/value.h"
#include "net/http.h"

namespace brevant::tunnel {

enum FrameKind : uint8_t {
  requestHeadFrame = 1,
  requestBodyFrame = 2,
  requestEndFrame = 3,
  responseHeadFrame = 4,
  responseBodyFrame = 5,
  responseEndFrame = 6,
  socketOpenFrame = 7,
  socketOpenedFrame = 8,
  socketPartFrame = 9,
  socketMessageFrame = 10,
  socketCloseFrame = 11,
  resetFrame = 12,
  pingFrame = 13,
  pongFrame = 14,
};

inline constexpr size_t kFrameHeader = 5;
// The largest frame: its ciphertext (frame and tag) is the largest Noise message.
inline constexpr size_t kMaxFrame = 65519;
// The largest payload; bodies and socket messages are cut into pieces of this size.
inline constexpr size_t kMaxPayload = kMaxFrame - kFrameHeader;

struct Frame {
  uint8_t kind = 0;
  uint32_t stream = 0;
  std::string payload;
};

std::string encodeFrame(uint8_t kind, uint32_t stream, std::string_view payload);
// Fails with "tunnel: short frame" for fewer than 5 bytes.
Result<Frame> decodeFrame(std::string_view bytes);

// Header fields by name, each name with its values in order, names in first-seen order.
using HeaderList = std::vector<std::pair<std::string, std::vector<std::string>>>;

HeaderList headerList(const net::Headers& h);
// The header fields as an object of name to an array of texts.
std::string headersJSON(const HeaderList& h);

struct RequestHead {
  std::string method;
  std::string path;
  HeaderList headers;
};
struct ResponseHead {
  int status = 0;
  HeaderList headers;
};
struct SocketHead {
  std::string path;
  HeaderList headers;
};
struct SocketCloseInfo {
  int code = 0;
  std::string reason;
};

// The records as their JSON payloads, fields in the protocol's order.
std::string toJSON(const RequestHead& h);
std::string toJSON(const ResponseHead& h);
std::string toJSON(const SocketHead& h);
std::string toJSON(const SocketCloseInfo& c);
std::string resetJSON(std::string_view error);

// Parsing fails for JSON that is not an object or has a field of the wrong type; absent
// fields keep their zero value, and headers may be null.
Result<RequestHead> parseRequestHead(std::string_view json);
Result<ResponseHead> parseResponseHead(std::string_view json);
Result<SocketHead> parseSocketHead(std::string_view json);
Result<SocketCloseInfo> parseSocketClose(std::string_view json);
// The `error` of a reset; "" when unreadable.
std::string parseReset(std::string_view json);

}  // namespace brevant::tunnel
