// Fuzzes the listener's request reader: the bytes are one connection's stream, read as the
// listener reads it (a head, the body as far as a route reads it, the rest drained, then the
// next request while the connection may carry one), in a few ways a handler and the socket
// may behave. Nothing may throw, and the reader may never take more than its limits allow:
// no head or non-body bytes over the head limit, no body beyond what was asked plus the
// drain, no more bytes held back than its buffer. Reading the same stream in one piece or a
// byte at a time must give the same requests and bodies.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "net/request_reader.h"

namespace {

using brevant::Result;
using brevant::net::ByteSource;
using brevant::net::RequestReader;

// The body limit of the JSON routes, read one byte beyond as they read it.
constexpr size_t kRouteRead = 131072 + 1;
// A small head limit too, so the limits are reached by inputs of fuzzing size.
constexpr size_t kSmallLimit = 512;
// Requests read from one stream at most.
constexpr int kMaxRequests = 64;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "http_request: %s\n", what);
    std::abort();
  }
}

// The input handed out a piece at a time (all of it when piece is 0).
class Input : public ByteSource {
 public:
  Input(const uint8_t* data, size_t size, size_t piece) : data_(data), size_(size), piece_(piece) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    check(n > 0, "a read of nothing");
    size_t take = std::min(n, size_ - at_);
    if (piece_ > 0) take = std::min(take, piece_);
    if (take > 0) std::memcpy(buf, data_ + at_, take);
    at_ += take;
    return take;
  }
  size_t pulled() const { return at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t piece_;
  size_t at_ = 0;
};

struct Way {
  size_t piece;  // bytes per read from the stream; 0: as much as fits
  size_t bodyRead;  // how much of each body the handler reads before the drain
  size_t headLimit;  // the reader's limit
};

// Reads the stream as the listener does; the transcript of what was read.
std::vector<std::string> serve(const uint8_t* data, size_t size, const Way& way) {
  Input in(data, size, way.piece);
  RequestReader reader(in, way.headLimit);
  std::vector<std::string> seen;
  for (int i = 0; i < kMaxRequests; ++i) {
    const size_t parsedBefore = in.pulled() - reader.buffered();
    auto head = reader.readHead();
    check(reader.buffered() <= way.headLimit, "more held back than the buffer");
    if (!head) {
      // Which refusal it is may depend on the split: Beast looks for the head's end before
      // it parses a head that came in pieces, so a malformed one may wait for more rather
      // than fail at once.
      seen.push_back("refused");
      break;
    }
    check(reader.overhead() <= way.headLimit, "a head over the limit was read");
    seen.push_back(head->method + " " + head->target + " " + head->host);

    std::string body;
    char buf[4096];
    while (body.size() < way.bodyRead) {
      size_t ask = std::min(sizeof buf, way.bodyRead - body.size());
      auto got = reader.readBody(buf, ask);
      if (!got) break;
      check(*got <= ask, "more body than asked for");
      if (*got == 0) {
        check(reader.bodyDone(), "an empty read before the body's end");
        break;
      }
      check(*got == ask || reader.bodyDone(), "a short read before the body's end");
      body.append(buf, *got);
    }
    seen.push_back("body " + body);
    if (!reader.failed()) {
      check(reader.overhead() <= way.headLimit, "non-body bytes over the limit were read");
    }
    bool drained = reader.discard(RequestReader::kDrainLimit);
    check(drained == reader.bodyDone(), "the drain misreports the body's end");
    check(reader.buffered() <= way.headLimit, "more held back than the buffer");

    const size_t parsed = in.pulled() - reader.buffered() - parsedBefore;
    check(parsed <= 2 * way.headLimit + way.bodyRead + RequestReader::kDrainLimit,
          "more of the stream consumed than the limits allow");
    seen.push_back(std::string(drained ? "drained" : "given up") +
                   (reader.failed() ? " failed" : ""));
    if (!drained || reader.failed() || !reader.keepAlive()) break;
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t full = RequestReader::kHeadLimit;
  auto whole = serve(data, size, Way{0, kRouteRead, full});
  auto bytewise = serve(data, size, Way{1, kRouteRead, full});
  check(whole == bytewise, "the requests depend on how the stream was split");
  (void)serve(data, size, Way{7, 0, full});
  (void)serve(data, size, Way{3, 10, kSmallLimit});
  return 0;
}
