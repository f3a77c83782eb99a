/*
 * Answers the requests and sockets that arrive over one secure channel. A single loop reads
 * messages, decodes them into frames and passes them to the streams they name, while handlers and
 * sockets run on tasks of their own and send frames back through the same channel. A map of
 * streams under one mutex joins the two sides. Dropping a stream from the map also stops it and
 * closes its body and socket, which tells its task to give up. When the loop ends, the remaining
 * streams are dropped and the tasks joined before the result is returned, because the tasks use
 * the host object.
 */
#include "tunnel/host.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/sync.h"
#include "tunnel/frame.h"
#include "tunnel/pipe.h"

namespace brevant::tunnel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view kAborted = "tunnel: request aborted";
constexpr std::string_view kHandlerFinished = "tunnel: handler finished";
constexpr std::string_view kTunnelHost = "tunnel";

// A stop source that also stops when its parent token does.
struct LinkedStop {
  // The source is declared before the link because the callback runs inside this constructor when
  // the parent has already stopped. Destruction goes the other way, so the callback is
  // unregistered before the source disappears.
  explicit LinkedStop(std::stop_token parent)
      : link(std::move(parent), [this] { source.request_stop(); }) {}
  std::stop_source source;
  std::stop_callback<std::function<void()>> link;
};

// The state shared by the read loop and one stream's task. Host::mu_ guards the fields other than
// the stop source, which can be used from several threads by itself.
struct HostStream {
  explicit HostStream(std::stop_token channel) : stop(std::move(channel)) {}
  LinkedStop stop;
  std::shared_ptr<Pipe> body;  // request streams
  std::shared_ptr<Socket> sock;  // socket streams, once open
  // Pieces of a socket message whose last piece has not arrived yet.
  std::string pending;
  bool opened = false;
};

class Host {
 public:
  Host(const Context& ctx, Secure& sec, ServeOptions opts)
      : sec_(sec), opts_(opts), channel_(ctx.stop), binding_(sec.Binding()) {
    // Zero or negative settings mean the defaults, so the rest of the class can rely on limits
    // above zero.
    if (opts_.MaxStreams <= 0) opts_.MaxStreams = 64;
    if (opts_.MaxSocketMessage == 0) opts_.MaxSocketMessage = 1 << 20;
    if (opts_.IdleTimeout <= Clock::duration::zero()) opts_.IdleTimeout = 90s;
    if (opts_.WriteTimeout <= Clock::duration::zero()) opts_.WriteTimeout = 30s;
    if (opts_.MaxRequests <= 0) opts_.MaxRequests = 16;
    if (opts_.BodyTimeout <= Clock::duration::zero()) opts_.BodyTimeout = 30s;
  }

  Problem run() {
    Problem ended;
    for (;;) {
      // The idle limit is built anew for each read, so it measures the silence between messages
      // and not the life of the channel.
      Context idle = Context::on(channel_.source.get_token()).within(opts_.IdleTimeout);
      auto msg = sec_.Read(idle);
      if (!msg) {
        ended = msg.error();
        break;
      }
      auto frame = decodeFrame(*msg);
      if (!frame) {
        ended = frame.error();
        break;
      }
      // Only a failed pong comes back as an error from handle. Trouble with a single stream is
      // answered with a reset and leaves the channel running.
      if (auto handled = handle(std::move(*frame)); !handled) {
        ended = handled.error();
        break;
      }
    }
    // New streams are opened only by the loop above, so none can appear after this call. Stopping
    // the channel then also ends sends still in progress on the stream tasks, which the join would
    // otherwise have to wait for.
    closeAll();
    channel_.source.request_stop();
    // Stream tasks end once their handler returns or their socket read fails.
    tasks_.join();
    timers_.stop();
    return ended;
  }

 private:
  std::shared_ptr<HostStream> lookup(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // A request stream also takes one of the places of running handlers, which
  // requestDone gives back.
  Result<std::shared_ptr<HostStream>> open(uint32_t id, bool request) {
    std::lock_guard lock(mu_);
    // Stream 0 is kept for frames that belong to no stream, such as the pong.
    if (id == 0) return fail("stream 0 is reserved");
    if (streams_.contains(id)) return fail("stream already open");
    // The two limits count different things. A reset removes a stream from the map at once, but
    // its handler may still be running. With 16 places, a caller that opens and resets 16 slow
    // requests leaves the map empty and running_ at 16, so the next request is refused.
    if (streams_.size() >= static_cast<size_t>(opts_.MaxStreams) ||
        (request && running_ >= opts_.MaxRequests)) {
      return fail("too many requests at once");
    }
    auto st = std::make_shared<HostStream>(channel_.source.get_token());
    streams_[id] = st;
    if (request) ++running_;
    return st;
  }

  void requestDone() {
    std::lock_guard lock(mu_);
    --running_;
  }

  // May be called more than once for a stream, from the loop and from its task: whoever erases the
  // entry does the closing, and a later call finds nothing. The stop and the closes happen outside
  // the lock, because stop callbacks run on the calling thread and a close may take time.
  void forget(uint32_t id) {
    std::shared_ptr<HostStream> st;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      st = std::move(it->second);
      streams_.erase(it);
    }
    st->stop.source.request_stop();
    std::shared_ptr<Pipe> body;
    std::shared_ptr<Socket> sock;
    {
      // The stream's task may be storing its socket at this moment, so the fields are read under
      // the lock even though the entry is already gone from the map.
      std::lock_guard lock(mu_);
      body = st->body;
      sock = st->sock;
    }
    if (body) body->closeWrite(Problem{ErrorKind::Invalid, std::string(kAborted), ""});
    if (sock) (void)sock->Close(1001, "");
  }

  void closeAll() {
    std::vector<uint32_t> ids;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, st] : streams_) ids.push_back(id);
    }
    for (uint32_t id : ids) forget(id);
  }

  // With a stream given, nothing is sent once that stream has stopped. Null skips this check, for
  // frames that must go out after or without a stream: resets, closes, pongs and the end of a
  // response. The write itself follows the channel's stop and the write limit, so the end of one
  // stream does not interrupt a write already begun.
  Result<> send(const HostStream* st, uint8_t kind, uint32_t id, std::string_view payload) {
    if (st && st->stop.source.stop_requested()) return fail(std::string(kCancelled));
    return sec_.Write(Context::on(channel_.source.get_token()).within(opts_.WriteTimeout),
                      encodeFrame(kind, id, payload));
  }

  void reset(uint32_t id, std::string_view error) {
    (void)send(nullptr, resetFrame, id, resetJSON(error));
  }

  Result<> handle(Frame f) {
    switch (f.kind) {
      case requestHeadFrame:
        return requestHead(f.stream, f.payload);
      case requestBodyFrame:
        if (auto st = lookup(f.stream)) {
          std::shared_ptr<Pipe> body = bodyOf(*st);
          // This runs on the read loop, so the time spent here holds up the frames of the other
          // streams too. The stream's token lets the write give up when the stream stops.
          if (body) (void)body->write(st->stop.source.get_token(), f.payload);
        }
        return {};
      case requestEndFrame:
        if (auto st = lookup(f.stream)) {
          if (auto body = bodyOf(*st)) body->closeWrite();
        }
        return {};
      case socketOpenFrame:
        socketOpen(f.stream, f.payload);
        return {};
      case socketPartFrame:
      case socketMessageFrame:
        socketPiece(f.stream, f.kind == socketMessageFrame, f.payload);
        return {};
      case socketCloseFrame:
      case resetFrame:
        forget(f.stream);
        return {};
      case pingFrame:
        return send(nullptr, pongFrame, 0, f.payload);
      // Unknown kinds, and kinds that only this side sends, are ignored and do not end the
      // channel.
      default:
        return {};
    }
  }

  std::shared_ptr<Pipe> bodyOf(HostStream& st) {
    std::lock_guard lock(mu_);
    return st.body;
  }

  // Problems with the request are answered by a reset, and the result is success in every case, so
  // the channel goes on. After a successful open, requestDone must run exactly once: here if the
  // task cannot start, otherwise in serveRequest.
  Result<> requestHead(uint32_t id, std::string_view payload) {
    auto head = parseRequestHead(payload);
    if (!head) {
      reset(id, "unreadable request");
      return {};
    }
    if (!validPath(head->path) || head->method.empty()) {
      reset(id, "invalid request");
      return {};
    }
    auto st = open(id, true);
    if (!st) {
      reset(id, st.error().Message);
      return {};
    }
    // The pipe gets one fixed end time, counted from the arrival of the head, and not a fresh
    // limit for each piece. It is stored before the loop reads another frame, so body pieces right
    // behind the head find it.
    auto pipe = std::make_shared<Pipe>(Clock::now() + opts_.BodyTimeout);
    {
      std::lock_guard lock(mu_);
      (*st)->body = pipe;
    }
    if (!tasks_.spawnDedicated([this, id, s = *st, pipe, h = std::move(*head)]() mutable {
          serveRequest(id, s, pipe, std::move(h));
        })) {
      requestDone();
      forget(id);
      reset(id, "the PC could not answer");
    }
    return {};
  }

  void serveRequest(uint32_t id, std::shared_ptr<HostStream> st, std::shared_ptr<Pipe> pipe,
                    RequestHead head) {
    LastFrame last = serveRequestOn(id, st, pipe, head);
    pipe->closeRead(Problem{ErrorKind::Invalid, std::string(kHandlerFinished), ""});
    // Must be read before forget, which stops the stream itself and would make each caller look
    // gone.
    bool callerGone = st->stop.source.stop_requested();
    // The stream and its handler's place are given back before the last frame goes out, so
    // a caller that has seen it can open the next request at once.
    forget(id);
    requestDone();
    // The stream is stopped by now, so the last frame is sent without it. An error reset goes out
    // even if the caller has left, a normal end only if it has not.
    if (last.kind == resetFrame) {
      reset(id, last.payload);
    } else if (last.kind == responseEndFrame && !callerGone) {
      (void)send(nullptr, responseEndFrame, id, "");
    }
  }

  // The frame that ends a request stream after its handler; kind 0 sends nothing.
  struct LastFrame {
    uint8_t kind = 0;
    std::string payload;  // a reset's error
  };

  LastFrame serveRequestOn(uint32_t id, const std::shared_ptr<HostStream>& st,
                           const std::shared_ptr<Pipe>& pipe, const RequestHead& head) {
    net::Request r;
    r.method = head.method;
    if (!r.setTarget(head.path)) return {resetFrame, "invalid request"};
    for (const auto& [name, values] : head.headers) {
      for (const auto& v : values) r.header.Add(name, v);
    }
    // There is no network address to report, so the host and the remote address are the same fixed
    // word for each tunnelled request.
    r.host = std::string(kTunnelHost);
    r.remoteAddr = std::string(kTunnelHost);
    r.ctx.tunnelKey = true;
    r.ctx.binding = binding_;
    r.ctx.devicePaired = opts_.DevicePaired;
    r.ctx.pairingAsked = opts_.PairingAsked;
    // A GET or HEAD without a declared length has no body; others read the pieces until
    // the request end.
    long long length = -1;
    if (const std::string& cl = r.header.Get("Content-Length"); !cl.empty()) {
      try {
        size_t used = 0;
        long long n = std::stoll(cl, &used, 10);
        // The whole text must be a number that is not negative. "12" gives 12; "12x" stops after
        // two of three characters and leaves -1, as do "-5" and text that makes stoll throw.
        if (used == cl.size() && n >= 0) length = n;
      } catch (const std::exception&) {
      }
    }
    // A GET with no length or a length of 0 gets no body, while a GET declaring 12 reads from the
    // pipe. Other methods get the pipe whatever the length says.
    if ((r.method == "GET" || r.method == "HEAD") && length <= 0) {
      r.body = nullptr;
    } else {
      r.body = std::make_shared<PipeBody>(pipe);
    }

    Response w(*this, id, st.get());
    bool threw = false;
    try {
      opts_.Handler->ServeHTTP(w, r);
    } catch (...) {
      threw = true;
    }
    if (threw) {
      // A handler that threw before answering still yields a status for the caller; the reset that
      // follows marks the response as failed.
      if (!w.sent) w.sendHead(500);
      return {resetFrame, "the PC could not answer"};
    }
    // A reply cut short must not pass for the whole answer.
    if (w.aborted) return {resetFrame, "the PC could not answer"};
    if (!w.sent) w.sendHead(200);
    // A failed send leaves kind 0, so no end frame claims that the response is complete.
    if (w.err) return {};
    return {responseEndFrame, ""};
  }

  // The response writer given to the handler.
  class Response final : public net::ResponseWriter {
   public:
    Response(Host& h, uint32_t id, const HostStream* st) : h_(h), id_(id), st_(st) {}
    net::Headers& Header() override { return header_; }
    // The first status wins; later calls change nothing, because the head has already been sent.
    void WriteHeader(int status) override {
      if (!sent) sendHead(status);
    }
    Result<> Write(std::string_view bytes) override {
      if (aborted) return fail("the reply was cut short");
      if (!sent) sendHead(200);
      while (!bytes.empty() && !err) {
        // Cuts the bytes to what fits in one frame: 100000 bytes go out as 65514 and 34486. The
        // first failure is kept in err, stops the loop and is returned by later writes as well.
        size_t n = std::min(bytes.size(), kMaxPayload);
        if (auto s = h_.send(st_, responseBodyFrame, id_, bytes.substr(0, n)); !s) err = s.error();
        bytes.remove_prefix(n);
      }
      if (err) return std::unexpected(*err);
      return {};
    }
    // Write sends its frames directly and holds nothing back, so there is only an earlier failure
    // to report.
    Result<> Flush() override {
      if (err) return std::unexpected(*err);
      return {};
    }
    // The caller resetting the stream, or the channel ending, gives the request up.
    std::stop_token ClientGone() override { return st_->stop.source.get_token(); }
    void Abort() override { aborted = true; }
    void sendHead(int status) {
      // Set before sending, so a head that fails is not tried again. The header fields are copied
      // into the frame here, and changes the handler makes afterwards have no effect.
      sent = true;
      auto s =
          h_.send(st_, responseHeadFrame, id_, toJSON(ResponseHead{status, headerList(header_)}));
      if (!s) err = s.error();
    }

    bool sent = false;
    bool aborted = false;
    std::optional<Problem> err;

   private:
    Host& h_;
    const uint32_t id_;
    const HostStream* st_;
    net::Headers header_;
  };

  void socketOpen(uint32_t id, std::string_view payload) {
    auto head = parseSocketHead(payload);
    if (!head || !validPath(head->path)) {
      reset(id, "invalid socket");
      return;
    }
    if (!opts_.Sockets) {
      reset(id, "sockets are not available");
      return;
    }
    // A socket counts towards the stream limit but takes none of the places for running handlers.
    auto st = open(id, false);
    if (!st) {
      reset(id, st.error().Message);
      return;
    }
    if (!tasks_.spawnDedicated(
            [this, id, s = *st, h = std::move(*head)] { serveSocket(id, s, h); })) {
      forget(id);
      reset(id, "the PC could not answer");
    }
  }

  void serveSocket(uint32_t id, const std::shared_ptr<HostStream>& st, const SocketHead& head) {
    SocketHeaders headers;
    for (const auto& [name, values] : head.headers) {
      for (const auto& v : values) headers.emplace_back(net::canonicalHeaderName(name), v);
    }
    auto opened = opts_.Sockets->OpenSocket(st->stop.source.get_token(), head.path, headers);
    if (!opened) {
      reset(id, opened.error().Message);
      forget(id);
      return;
    }
    std::shared_ptr<Socket> sock = std::move(*opened);
    if (opts_.DevicePaired) opts_.DevicePaired();
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      // While the socket was opening, the stream may have been dropped or its id taken by a newer
      // one. forget could not have seen this socket, so it is closed here.
      if (it == streams_.end() || it->second != st) {
        (void)sock->Close(1001, "");
        return;
      }
      st->sock = sock;
      // Set before the opened frame goes out, so a caller that answers that frame with a message
      // at once finds the socket ready.
      st->opened = true;
    }
    if (!send(st.get(), socketOpenedFrame, id, "")) {
      forget(id);
      return;
    }
    for (;;) {
      auto msg = sock->Read(st->stop.source.get_token());
      if (!msg) {
        closeSocket(id, msg.error());
        return;
      }
      if (!sendPieces(st.get(), id, *msg)) {
        forget(id);
        return;
      }
    }
  }

  bool sendPieces(const HostStream* st, uint32_t id, std::string_view text) {
    // The body runs at least once, so an empty text still goes out as one empty message frame. A
    // text of 140000 bytes becomes two parts of 65514 and a final message frame of 8972; an exact
    // multiple ends with a full message frame and no empty one.
    do {
      size_t n = std::min(text.size(), kMaxPayload);
      bool last = n == text.size();
      if (!send(st, last ? socketMessageFrame : socketPartFrame, id, text.substr(0, n))) {
        return false;
      }
      text.remove_prefix(n);
    } while (!text.empty());
    return true;
  }

  void closeSocket(uint32_t id, const SocketError& err) {
    SocketCloseInfo info{1006, ""};
    if (err.closed) info = {err.closed->Code, err.closed->Reason};
    // A stream no longer in the map was already ended, often by the caller, and gets no close
    // frame.
    if (lookup(id)) (void)send(nullptr, socketCloseFrame, id, toJSON(info));
    forget(id);
  }

  void socketPiece(uint32_t id, bool last, std::string_view payload) {
    std::shared_ptr<HostStream> st;
    std::shared_ptr<Socket> sock;
    bool opened = false;
    bool tooLarge = false;
    std::string message;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      st = it->second;
      sock = st->sock;
      opened = st->opened;
      // The limit applies to the joined message, not to one piece, and a message of exactly the
      // limit is accepted. With the default of 1048576, 1000000 waiting bytes leave room for 48576
      // more.
      if (st->pending.size() + payload.size() > opts_.MaxSocketMessage) {
        tooLarge = true;
      } else {
        st->pending.append(payload);
        // Takes the finished message and leaves the buffer empty for the next one.
        if (last) message = std::exchange(st->pending, {});
      }
    }
    if (tooLarge || !opened) {
      reset(id, tooLarge ? "message too large" : "socket is not open yet");
      forget(id);
      return;
    }
    if (!last) return;
    // The write is bounded by the write limit as well as by the stream's end.
    auto limit = std::make_shared<std::stop_source>();
    std::stop_callback onStream(st->stop.source.get_token(), [limit] { limit->request_stop(); });
    TimerQueue::Id timer = timers_.after(opts_.WriteTimeout, [limit] { limit->request_stop(); });
    auto written = sock->Write(limit->get_token(), message);
    timers_.cancel(timer);
    if (!written) closeSocket(id, written.error());
  }

  Secure& sec_;
  ServeOptions opts_;
  LinkedStop channel_;
  const std::string binding_;
  // Guards streams_, running_ and the changing fields of each HostStream. It is released before
  // sending and before calls into pipes and sockets, except for the close of a socket whose stream
  // has vanished.
  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<HostStream>> streams_;
  int running_ = 0;  // request handlers running; guarded by mu_
  TimerQueue timers_;
  TaskGroup tasks_;
};

}  // namespace

// Accepts "/a" and "/a?b=1" but rejects an empty path, "a", "//a/b" and line breaks. By URL rules
// a leading double slash introduces a host name, not a path.
bool validPath(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") &&
         path.find_first_of("\r\n") == std::string_view::npos;
}

// Blocks until the channel ends and returns the reason, so even an ordinary end arrives as a
// Problem.
Problem Serve(const Context& ctx, Secure& sec, ServeOptions opts) {
  Host h(ctx, sec, opts);
  return h.run();
}

}  // namespace brevant::tunnel
