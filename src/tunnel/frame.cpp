/*
 * Turns tunnel messages into bytes and back: a frame is one kind byte, four stream id bytes and
 * the payload, and the records are JSON objects carried as payloads. Writing joins the JSON text
 * by hand around quoted strings, which fixes the field order. Reading goes through parseObject and
 * then one helper per field type, so the records share the same rules for absent and wrongly typed
 * fields. Nothing here keeps state between calls.
 */
#include "tunnel/frame.h"

#include <algorithm>
#include <cmath>

namespace brevant::tunnel {
namespace {

// Lets the JSON writer add the quotes and escapes, so a text holding a quote or a line break
// cannot break the hand-built objects below.
std::string quote(std::string_view s) { return stringify(Value(std::string(s))); }

Result<Value> parseObject(std::string_view json) {
  auto v = parse(json);
  if (!v) return v;
  if (!v->isObject()) return fail("not a JSON object");
  return v;
}

// Null counts as absent and gives an empty text, so callers cannot tell a missing field from an
// empty one.
Result<std::string> textField(const Value& o, std::string_view key) {
  Value v = o.get(key);
  if (v.isNull()) return std::string();
  if (!v.isString()) return fail(std::string(key) + ": not a text");
  return v.asString();
}

Result<int> intField(const Value& o, std::string_view key) {
  Value v = o.get(key);
  if (v.isNull()) return 0;
  if (!v.isNumber()) return fail(std::string(key) + ": not a number");
  double d = v.asNumber();
  // The range is checked before the cast because converting a double outside the int range is
  // undefined. 3.0 passes as 3, 3.5 fails on the floor test, and 3000000000 fails on the upper
  // bound.
  if (d != std::floor(d) || d < -2147483648.0 || d > 2147483647.0) {
    return fail(std::string(key) + ": not an integer");
  }
  return static_cast<int>(d);
}

Result<HeaderList> headersField(const Value& o) {
  HeaderList out;
  Value h = o.get("headers");
  if (h.isNull()) return out;
  if (!h.isObject()) return fail("headers: not an object");
  for (const auto& [name, values] : h.asObject()) {
    std::vector<std::string> list;
    // A null value keeps the name with an empty list instead of failing. An array must hold texts
    // only; one number in it rejects the whole record.
    if (!values.isNull()) {
      if (!values.isArray()) return fail("headers: not an array");
      for (const Value& item : values.asArray()) {
        if (!item.isString()) return fail("headers: not a text");
        list.push_back(item.asString());
      }
    }
    out.emplace_back(name, std::move(list));
  }
  return out;
}

}  // namespace

std::string encodeFrame(uint8_t kind, uint32_t stream, std::string_view payload) {
  std::string out;
  out.reserve(kFrameHeader + payload.size());
  out.push_back(static_cast<char>(kind));
  // The stream id goes out with its highest byte first, each cast keeping the low eight bits of
  // the shifted value. Stream 258 becomes the bytes 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

Result<Frame> decodeFrame(std::string_view bytes) {
  if (bytes.size() < kFrameHeader) return fail("tunnel: short frame");
  Frame f;
  f.kind = static_cast<uint8_t>(bytes[0]);
  // Rebuilds the id from the same byte order as encodeFrame. The cast to an unsigned byte matters
  // where char is signed: a byte of 0x80 or more would otherwise extend its sign over the upper
  // bits. The kind is not checked here.
  for (int i = 1; i < 5; ++i) f.stream = (f.stream << 8) | static_cast<uint8_t>(bytes[i]);
  f.payload = std::string(bytes.substr(kFrameHeader));
  return f;
}

HeaderList headerList(const net::Headers& h) {
  HeaderList out;
  for (const auto& [name, value] : h.entries()) {
    // A linear search keeps the names in first-seen order, which a sorted map would lose. The
    // entries A:1, B:2, A:3 become A with [1, 3] and then B with [2]. Names are compared exactly,
    // so two spellings that differ in case stay apart.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (it == out.end()) {
      out.emplace_back(name, std::vector<std::string>{value});
    } else {
      it->second.push_back(value);
    }
  }
  return out;
}

std::string headersJSON(const HeaderList& h) {
  std::string out = "{";
  for (size_t i = 0; i < h.size(); ++i) {
    if (i) out += ',';
    out += quote(h[i].first) + ":[";
    for (size_t j = 0; j < h[i].second.size(); ++j) {
      if (j) out += ',';
      out += quote(h[i].second[j]);
    }
    out += ']';
  }
  return out + "}";
}

std::string toJSON(const RequestHead& h) {
  return "{\"method\":" + quote(h.method) + ",\"path\":" + quote(h.path) +
         ",\"headers\":" + headersJSON(h.headers) + "}";
}
std::string toJSON(const ResponseHead& h) {
  return "{\"status\":" + std::to_string(h.status) + ",\"headers\":" + headersJSON(h.headers) + "}";
}
std::string toJSON(const SocketHead& h) {
  return "{\"path\":" + quote(h.path) + ",\"headers\":" + headersJSON(h.headers) + "}";
}
std::string toJSON(const SocketCloseInfo& c) {
  return "{\"code\":" + std::to_string(c.code) + ",\"reason\":" + quote(c.reason) + "}";
}
std::string resetJSON(std::string_view error) { return "{\"error\":" + quote(error) + "}"; }

Result<RequestHead> parseRequestHead(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  RequestHead h;
  auto method = textField(*o, "method");
  auto path = textField(*o, "path");
  auto headers = headersField(*o);
  // The fields have all been read by now, and the checks decide which error is reported: with
  // several bad fields, the method's comes first, then the path's, then the headers'.
  if (!method) return std::unexpected(method.error());
  if (!path) return std::unexpected(path.error());
  if (!headers) return std::unexpected(headers.error());
  return RequestHead{std::move(*method), std::move(*path), std::move(*headers)};
}

Result<ResponseHead> parseResponseHead(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  auto status = intField(*o, "status");
  auto headers = headersField(*o);
  if (!status) return std::unexpected(status.error());
  if (!headers) return std::unexpected(headers.error());
  return ResponseHead{*status, std::move(*headers)};
}

Result<SocketHead> parseSocketHead(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  auto path = textField(*o, "path");
  auto headers = headersField(*o);
  if (!path) return std::unexpected(path.error());
  if (!headers) return std::unexpected(headers.error());
  return SocketHead{std::move(*path), std::move(*headers)};
}

Result<SocketCloseInfo> parseSocketClose(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return std::unexpected(o.error());
  auto code = intField(*o, "code");
  auto reason = textField(*o, "reason");
  if (!code) return std::unexpected(code.error());
  if (!reason) return std::unexpected(reason.error());
  return SocketCloseInfo{*code, std::move(*reason)};
}

// Unlike the other parsers it reports no failure: broken JSON, an absent error and an empty error
// all give the same empty text.
std::string parseReset(std::string_view json) {
  auto o = parseObject(json);
  if (!o) return "";
  auto error = textField(*o, "error");
  return error ? *error : "";
}

}  // namespace brevant::tunnel
