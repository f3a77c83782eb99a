// The request reader on Beast's parser. The parser is fed from one fixed buffer, filled from
// the source only when the parser asks for more; since the parser needs a head, a chunk-size
// line or the whole trailer section in one piece, a piece that cannot fit the buffer is a
// request too large, and nothing ever grows beyond it. Beast parses trailer fields and chunk
// extensions without a limit of its own, so the reader counts them itself; it also catches
// what the parser throws (a field value too long for Beast's fields, memory), at the one
// place it is called.
#include "net/request_reader.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

namespace brevant::net {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kTooLarge = "the request is too large";
constexpr std::string_view kUnreadable = "the request cannot be read";
constexpr std::string_view kEndedEarly = "the request ended early";
// The least room worth a read from the source before the unparsed bytes are moved up.
constexpr size_t kMinRead = 4096;
// Beast offers a chunk header it refused for want of bytes again only with at least this
// many: after the last chunk's "0\r\n" it asserts that five bytes are there, the shortest
// end of a chunked body ("0\r\n\r\n"). Bytes that arrive one at a time would break that
// (an abort where assertions are on). Waiting for them never stalls a request: from any
// point of a chunked body that is not done, at least that many bytes are still to come.
constexpr size_t kChunkedRetry = 5;

}  // namespace

struct RequestReader::Impl {
  Impl(ByteSource& s, size_t headLimit)
      : source(s), limit(headLimit), buf(std::make_unique<char[]>(headLimit)) {}

  ByteSource& source;
  const size_t limit;
  std::unique_ptr<char[]> buf;  // holds limit bytes
  size_t begin = 0;  // the unparsed bytes are [begin, end)
  size_t end = 0;
  std::optional<http::request_parser<http::buffer_body>> parser;
  size_t overhead = 0;
  // The unparsed bytes the parser must be offered next time; more than one after it
  // refused a chunk header for want of bytes.
  size_t offerAt = 1;
  bool failed = false;
  std::string failure;  // why, once failed

  enum class Fill { Read, Ended, Full, Failed };

  // Reads more bytes behind the unparsed ones, moving those to the front when little room
  // is left behind them.
  Fill fill() {
    if (begin == end) begin = end = 0;
    if (limit - end < kMinRead && begin > 0) {
      std::memmove(buf.get(), buf.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (end == limit) return Fill::Full;
    auto got = source.readSome(buf.get() + end, limit - end);
    if (!got) {
      failure = got.error().Message;
      return Fill::Failed;
    }
    if (*got == 0) return Fill::Ended;
    end += std::min(*got, limit - end);
    return Fill::Read;
  }

  // Offers the unparsed bytes (at most `most` of them) to the parser once; how many it
  // took. Whatever the parser throws becomes an error.
  size_t put(beast::error_code& ec, size_t most = SIZE_MAX) {
    const size_t view = std::min(end - begin, most);
    try {
      size_t used = parser->put(boost::asio::buffer(buf.get() + begin, view), ec);
      used = std::min(used, view);
      begin += used;
      return used;
    } catch (...) {
      ec = http::error::bad_value;
      return 0;
    }
  }

  Result<size_t> stop(std::string_view why) {
    failed = true;
    failure = std::string(why);
    return fail(failure);
  }

  Result<Request> refuse(ErrorKind kind, std::string_view why) {
    failed = true;
    failure = std::string(why);
    return fail(kind, failure);
  }

  Result<Request> head() {
    if (failed || (parser && !parser->is_done())) {
      return fail(ErrorKind::Invalid, "the connection cannot carry another request",
                  std::string(kNoRequest));
    }
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(limit));
    parser->body_limit(boost::none);  // the caller reads as much of the body as it wants
    overhead = 0;
    offerAt = 1;
    for (;;) {
      if (end > begin) {
        // Beast consumes the request line apart from the fields and limits each on its
        // own; the parser sees no more than what is left of the limit for the whole head.
        const size_t room = limit - overhead;
        if (room == 0) return refuse(ErrorKind::HeadTooLarge, kTooLarge);
        beast::error_code ec;
        const size_t used = put(ec, room);
        overhead += used;
        if (!ec && parser->is_header_done()) break;
        if (ec == http::error::header_limit) return refuse(ErrorKind::HeadTooLarge, kTooLarge);
        if (ec && ec != http::error::need_more) return refuse(ErrorKind::Invalid, kUnreadable);
        if (used > 0) continue;
        if (end - begin > room) return refuse(ErrorKind::HeadTooLarge, kTooLarge);
      }
      switch (fill()) {
        case Fill::Read:
          continue;
        case Fill::Full:
          return refuse(ErrorKind::HeadTooLarge, kTooLarge);
        case Fill::Ended:
          failed = true;
          return fail(ErrorKind::Invalid, std::string(kEndedEarly), std::string(kNoRequest));
        case Fill::Failed:
          failed = true;
          return fail(ErrorKind::Invalid, failure, std::string(kNoRequest));
      }
    }

    const auto& m = parser->get();
    Request req;
    bool usable = static_cast<bool>(req.setTarget(std::string_view(m.target())));
    req.method = std::string(m.method_string());
    int hosts = 0;
    for (const auto& f : m) {
      req.header.Add(f.name_string(), f.value());
      if (beast::iequals(f.name_string(), "Host")) {
        ++hosts;
        req.host = std::string(f.value());
      }
    }
    // HTTP/1.1 asks for exactly one Host; two would leave the host check guessing.
    if (hosts > 1 || (hosts == 0 && m.version() >= 11)) usable = false;
    // The head was read whole: the connection stays in step, but the caller refuses it.
    if (!usable) return fail(ErrorKind::Invalid, std::string(kUnreadable));
    return req;
  }

  Result<size_t> body(char* out, size_t n) {
    if (failed) return fail(failure);
    if (!parser || !parser->is_header_done()) return fail(std::string(kUnreadable));
    if (parser->is_done() || n == 0) return size_t{0};
    auto& b = parser->get().body();
    b.data = out;
    b.size = n;
    // The body buffer is given back before every way out.
    auto read = [&]() -> Result<size_t> {
      for (;;) {
        if (end - begin >= offerAt) {
          beast::error_code ec;
          size_t before = b.size;
          size_t used = put(ec);
          offerAt = used == 0 && ec == http::error::need_more && parser->chunked()
                        ? std::max(end - begin + 1, kChunkedRetry)
                        : 1;
          size_t data = before - b.size;
          overhead += used - std::min(used, data);
          if (overhead > limit) return stop(kTooLarge);
          if (parser->is_done() || b.size == 0) return n - b.size;
          if (ec && ec != http::error::need_more && ec != http::error::need_buffer) {
            return stop(kUnreadable);
          }
          if (used > 0) continue;
        }
        switch (fill()) {
          case Fill::Read:
            continue;
          case Fill::Full:
            return stop(kTooLarge);
          case Fill::Ended:
            return stop(kEndedEarly);
          case Fill::Failed:
            return stop(failure);
        }
      }
    };
    auto got = read();
    b.data = nullptr;
    b.size = 0;
    return got;
  }
};

RequestReader::RequestReader(ByteSource& source, size_t headLimit)
    : impl_(std::make_unique<Impl>(source, std::max<size_t>(headLimit, 1))) {}

RequestReader::~RequestReader() = default;

Result<Request> RequestReader::readHead() { return impl_->head(); }

int RequestReader::version() const {
  return impl_->parser && impl_->parser->is_header_done() ? impl_->parser->get().version() : 11;
}

bool RequestReader::keepAlive() const {
  return impl_->parser && impl_->parser->is_header_done() && impl_->parser->get().keep_alive();
}

bool RequestReader::bodyDone() const {
  return !impl_->failed && (!impl_->parser || impl_->parser->is_done());
}

Result<size_t> RequestReader::readBody(char* out, size_t n) { return impl_->body(out, n); }

bool RequestReader::discard(size_t limit) {
  char scratch[8192];
  size_t dropped = 0;
  while (!bodyDone()) {
    if (impl_->failed || dropped >= limit) return false;
    auto got = readBody(scratch, std::min(sizeof scratch, limit - dropped));
    if (!got) return false;
    dropped += *got;
  }
  return true;
}

bool RequestReader::failed() const { return impl_->failed; }

size_t RequestReader::buffered() const { return impl_->end - impl_->begin; }

std::string RequestReader::takeBuffered() {
  std::string out(impl_->buf.get() + impl_->begin, impl_->end - impl_->begin);
  impl_->begin = impl_->end = 0;
  return out;
}

size_t RequestReader::overhead() const { return impl_->overhead; }

}  // namespace brevant::net
