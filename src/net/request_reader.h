// The reading side of an HTTP/1.1 connection: request heads and bodies parsed out of a byte
// stream under fixed bounds. The listener runs it over its socket; the fuzz test runs the
// same code over bytes in memory.
//
// Everything a client sends that is not body data (the head, and for a chunked body the
// chunk-size lines with their extensions and the trailer fields) counts against one limit
// per request, and each piece must fit the reader's one buffer of that size, so no request
// makes the reader hold more than the limit however it is framed. Body data goes straight to
// the caller's buffer, only as far as the caller asks. Every failure of the stream or of the
// parser comes back as a value; nothing throws.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/problem.h"
#include "net/http.h"

namespace brevant::net {

// Where a reader's bytes come from.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n bytes into buf (n > 0); 0 at the end of the stream. A failure, a time-out
  // included, ends the stream for the reader.
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;
};

// The Code of a head that was never read whole because the stream ended, failed or timed
// out first: no reply is due.
inline constexpr std::string_view kNoRequest = "no request";

class RequestReader {
 public:
  // The largest head, and the most bytes besides body data in one request.
  static constexpr size_t kHeadLimit = 64 * 1024;
  // The most of a body its handler left unread that the listener drains to keep the
  // connection.
  static constexpr size_t kDrainLimit = 256 * 1024;

  explicit RequestReader(ByteSource& source, size_t headLimit = kHeadLimit);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads the next request's head and gives it as a Request (method, target, path, query,
  // host and header; no body, no remote address). Fails with status 431 for a head over the
  // limit and 400 for one that is malformed, has a target other than a path, or has no
  // single Host (HTTP/1.1) or more than one; with the code kNoRequest when no whole head
  // came. The previous request's body must have been read to its end.
  Result<Request> readHead();
  // The request's HTTP version (10 or 11), and whether it lets the connection carry another.
  int version() const;
  bool keepAlive() const;
  // True when the request's body was read to its end (also when it has none), and the
  // request was read without failure.
  bool bodyDone() const;
  // Reads up to n bytes of the body, fewer only at its end. A failure is final: nothing
  // more can be read from the stream.
  Result<size_t> readBody(char* out, size_t n);
  // Reads and drops at most limit more bytes of the body; true when the body then ended.
  bool discard(size_t limit);
  // A read failed: the stream cannot carry another request.
  bool failed() const;

  // The bytes received beyond what was parsed.
  size_t buffered() const;
  // Takes those bytes, for a connection that another protocol takes over.
  std::string takeBuffered();
  // The current request's bytes other than body data parsed so far. It stays within the
  // head limit while reads succeed; the piece that passes it fails the read.
  size_t overhead() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brevant::net
