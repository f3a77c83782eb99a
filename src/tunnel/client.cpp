/*
 * Carries many requests and sockets over one channel by giving each a numbered stream. A caller
 * registers a stream with add, sends its frames on its own thread and then waits on the stream's
 * condition variable; one reader thread decodes what comes in and puts it into the stream that the
 * frame names. The table has a mutex and so has each stream, and no code here holds both at once.
 * When the connection ends, fail empties the table and marks each open stream, which wakes its
 * waiter.
 */
#include "tunnel/client.h"

#include <condition_variable>
#include <cstring>

#include "tunnel/wait.h"

namespace brevant::tunnel {

namespace {
constexpr std::string_view kConnectionClosed = "tunnel: connection closed";
constexpr std::string_view kTooSlow = "reader too slow";
constexpr std::string_view kTooLarge = "message too large";
constexpr std::string_view kCancelledStream = "cancelled";
}  // namespace

// One stream's state; its own mutex guards every field, so the frame loop hands data over
// without waiting for the stream's holder.
struct ClientStream {
  explicit ClientStream(bool isSocket) : socket(isSocket) {}
  const bool socket;
  std::mutex mu;
  std::condition_variable_any cv;
  bool gone = false;  // left the table: nothing more arrives

  // request streams
  std::optional<ResponseHead> head;
  std::optional<std::string> refused;  // a reset before the head
  bool connectionClosed = false;  // the connection ended before the head
  std::deque<std::string> chunks;
  size_t unread = 0;
  bool ended = false;  // the response end arrived
  std::optional<Problem> bodyErr;

  // socket streams
  bool opened = false;
  std::optional<Problem> openErr;
  std::deque<std::string> inbox;
  std::string pending;
  std::optional<SocketCloseInfo> closed;
  bool closedHere = false;  // the holder closed it

  bool bodyClosed = false;  // the holder closed the response body
  // How long the frame loop has waited for this stream's holder since the holder last read.
  std::chrono::steady_clock::duration stalled{};
};

// Shared by the client, its responses and sockets and both threads, so a response body can outlive
// the Client and still find its core.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
 public:
  ClientCore(std::unique_ptr<Secure> sec, ClientOptions opts) : sec_(std::move(sec)), opts_(opts) {}

  // Needs a core already owned by a shared_ptr, so it can't run in the constructor; each thread
  // holds its own reference until its loop ends.
  void start() {
    reader_ = std::thread([self = shared_from_this()] { self->readLoop(); });
    pinger_ = std::thread([self = shared_from_this()] { self->pingLoop(); });
  }

  // Cancels the client, closes the transport and waits for both loops.
  void close() {
    // The stop comes first because it ends the waits of both loops, which the joins below would
    // otherwise sit out. The lock makes two closers take turns, and a loop that closes from its
    // own thread must not join itself.
    stop_.request_stop();
    sec_->Close();
    std::lock_guard lock(joinMu_);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
    if (pinger_.joinable() && pinger_.get_id() != std::this_thread::get_id()) pinger_.join();
  }

  Result<uint32_t> add(std::shared_ptr<ClientStream> st) {
    std::lock_guard lock(mu_);
    // Checked under the lock with which fail() takes the table, so a new stream is either in that
    // table and gets marked, or is refused here.
    if (err_) return std::unexpected(*err_);
    // The first id is 1; pings use 0, which therefore never names an entry.
    uint32_t id = ++next_;
    streams_[id] = std::move(st);
    return id;
  }

  // Does nothing for an id that has already left, so the frame loop and the holder may both drop a
  // stream. The table's lock is released before the stream's is taken.
  void drop(uint32_t id) {
    std::shared_ptr<ClientStream> st;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(id);
      if (it == streams_.end()) return;
      st = std::move(it->second);
      streams_.erase(it);
    }
    std::lock_guard lock(st->mu);
    st->gone = true;
  }

  Result<> send(uint8_t kind, uint32_t id, std::string_view payload) {
    return sec_->Write(Context::on(stop_.get_token()).within(opts_.sendTimeout),
                       encodeFrame(kind, id, payload));
  }

  // Tells the other side to stop a stream this side gave up, and forgets it at once.
  void cancel(uint32_t id, std::string_view why) {
    // Dropped first, so frames still under way for this id find no stream and are skipped. A
    // failed reset is ignored: the stream is over on this side either way.
    drop(id);
    (void)send(resetFrame, id, resetJSON(why));
  }

  std::stop_token stopToken() const { return stop_.get_token(); }
  const ClientOptions& opts() const { return opts_; }
  std::string binding() const { return sec_->Binding(); }

 private:
  std::shared_ptr<ClientStream> lookup(uint32_t id) {
    std::lock_guard lock(mu_);
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void readLoop() {
    for (;;) {
      auto msg = sec_->Read(Context::on(stop_.get_token()));
      if (!msg) {
        fail(msg.error());
        break;
      }
      auto f = decodeFrame(*msg);
      if (!f) {
        fail(f.error());
        break;
      }
      if (auto st = lookup(f->stream)) handle(*f, st);
    }
    stop_.request_stop();
    // The write side may still wait for room; the connection is over.
    sec_->Cut();
  }

  void handle(const Frame& f, const std::shared_ptr<ClientStream>& st) {
    // What to do after the stream's lock is released.
    std::optional<std::string> resetWith;
    // cancel and drop lock the stream again, so calling them inside the block would deadlock.
    bool dropIt = false;
    {
      std::unique_lock lock(st->mu);
      if (!st->socket) {
        switch (f.kind) {
          case responseHeadFrame:
            if (auto head = parseResponseHead(f.payload); head && !st->head) {
              st->head = std::move(*head);
            }
            break;
          case responseBodyFrame:
            // With the default limit of 1048576 bytes and 1020000 unread, a piece of 40000 would
            // make 1060000 and so has to wait.
            if (!roomFor(*st, lock,
                         [&] { return st->unread + f.payload.size() <= opts_.maxUnreadBody; })) {
              // What is held is dropped: the holder's next read fails.
              st->bodyErr = Problem{ErrorKind::Invalid, "tunnel: " + std::string(kTooSlow), ""};
              st->chunks.clear();
              st->unread = 0;
              resetWith = std::string(kTooSlow);
            } else if (!f.payload.empty()) {
              // An empty piece is not stored, since read() would return its 0 bytes and so report
              // the end of the body.
              st->unread += f.payload.size();
              st->chunks.push_back(f.payload);
            }
            break;
          case responseEndFrame:
            // Pieces not read yet stay with the stream, which the holder goes on using after it
            // has left the table.
            st->ended = true;
            dropIt = true;
            break;
          case resetFrame: {
            std::string why = parseReset(f.payload);
            // Before the head the reset refuses the request and Do() reports it; after the head
            // read() does, once the pieces held are used up.
            if (!st->head) st->refused = why;
            st->bodyErr = Problem{ErrorKind::Invalid, why, ""};
            dropIt = true;
            break;
          }
          default:
            break;
        }
      } else {
        switch (f.kind) {
          case socketOpenedFrame:
            st->opened = true;
            break;
          case socketPartFrame:
          case socketMessageFrame:
            // Counted before the piece is added, so a message never gathers more than maxMessage
            // bytes, however many parts it has.
            if (st->pending.size() + f.payload.size() > opts_.maxMessage) {
              st->pending.clear();
              st->inbox.clear();
              st->closed = SocketCloseInfo{1006, std::string(kTooLarge)};
              resetWith = std::string(kTooLarge);
            } else {
              st->pending.append(f.payload);
              if (f.kind == socketMessageFrame) {
                if (!roomFor(*st, lock,
                             [&] { return st->inbox.size() < opts_.maxUnreadMessages; })) {
                  st->pending.clear();
                  st->inbox.clear();
                  st->closed = SocketCloseInfo{1006, std::string(kTooSlow)};
                  resetWith = std::string(kTooSlow);
                } else {
                  st->inbox.push_back(std::exchange(st->pending, {}));
                }
              }
            }
            break;
          case socketCloseFrame: {
            auto info = parseSocketClose(f.payload);
            st->closed = info ? *info : SocketCloseInfo{0, ""};
            dropIt = true;
            break;
          }
          case resetFrame: {
            std::string why = parseReset(f.payload);
            if (!st->opened) {
              st->openErr = Problem{ErrorKind::Invalid, why, ""};
            } else {
              st->closed = SocketCloseInfo{1006, why};
            }
            dropIt = true;
            break;
          }
          default:
            break;
        }
      }
    }
    st->cv.notify_all();
    if (resetWith) {
      cancel(f.stream, *resetWith);
    } else if (dropIt) {
      drop(f.stream);
    }
  }

  // Whether the stream has room (has() holds), giving its holder what is left of the
  // stream's stall allowance to make some: a holder that reads on, however slowly, keeps its
  // stream and gets all of it, one that stops reading costs the other streams at most the
  // allowance.
  bool roomFor(ClientStream& st, std::unique_lock<std::mutex>& lock,
               const std::function<bool()>& has) {
    if (has()) return true;
    auto start = std::chrono::steady_clock::now();
    // stalled holds the waiting time counted since it was last cleared: with an allowance of 1 s
    // and 0.4 s in stalled, this wait ends after at most 0.6 s.
    auto until = start + (opts_.stallAllowance - st.stalled);
    // The wait releases the stream's lock, without which the holder could neither read nor close.
    // A stream its holder has closed ends the wait early, as nobody is left to make room by
    // reading.
    bool made = st.cv.wait_until(lock, stop_.get_token(), until,
                                 [&] { return has() || st.closedHere || st.bodyClosed; });
    st.stalled += std::chrono::steady_clock::now() - start;
    return made && has();
  }

  void fail(const Problem& err) {
    std::map<uint32_t, std::shared_ptr<ClientStream>> open;
    {
      std::lock_guard lock(mu_);
      if (!err_) err_ = err;
      open.swap(streams_);
    }
    for (auto& [id, st] : open) {
      {
        std::lock_guard lock(st->mu);
        st->gone = true;
        st->connectionClosed = true;
        // Ends recorded earlier stay: a stream already reset or closed keeps its own reason.
        if (!st->bodyErr) st->bodyErr = err;
        if (!st->closed) st->closed = SocketCloseInfo{1006, ""};
        if (!st->opened && !st->openErr)
          st->openErr = Problem{ErrorKind::Invalid, std::string(kConnectionClosed), ""};
      }
      st->cv.notify_all();
    }
  }

  void pingLoop() {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    for (;;) {
      // Nothing notifies this variable and the predicate is false, so only the interval or the
      // stop ends the wait.
      cv.wait_for(lock, stop_.get_token(), opts_.pingInterval, [] { return false; });
      if (stop_.stop_requested()) return;
      if (!send(pingFrame, 0, "")) return;
    }
  }

  std::unique_ptr<Secure> sec_;
  const ClientOptions opts_;
  std::stop_source stop_;
  std::mutex mu_;
  uint32_t next_ = 0;
  std::map<uint32_t, std::shared_ptr<ClientStream>> streams_;
  std::optional<Problem> err_;
  std::mutex joinMu_;
  std::thread reader_, pinger_;
};

// ---- responses ----

ResponseBody::ResponseBody(std::shared_ptr<ClientCore> c, uint32_t id,
                           std::shared_ptr<ClientStream> st)
    : c_(std::move(c)), id_(id), st_(std::move(st)) {}

// Hands out the pieces first, then the end or the error, so data that came before a reset is still
// delivered. One call returns bytes of one piece at most: with 40000 held and room for 8192, 8192
// are copied and 31808 stay in front.
Result<size_t> ResponseBody::read(char* buf, size_t n) {
  std::unique_lock lock(st_->mu);
  if (n == 0) return size_t{0};
  // Needs no stop token: whatever takes the stream from the table sets ended or bodyErr, the
  // connection's end included.
  st_->cv.wait(lock, [&] { return !st_->chunks.empty() || st_->ended || st_->bodyErr; });
  if (!st_->chunks.empty()) {
    std::string& front = st_->chunks.front();
    size_t k = std::min(n, front.size());
    std::memcpy(buf, front.data(), k);
    front.erase(0, k);
    st_->unread -= k;
    if (front.empty()) st_->chunks.pop_front();
    st_->stalled = {};
    // Wakes the frame loop if it waits in roomFor for this room.
    st_->cv.notify_all();
    return k;
  }
  if (st_->ended) return size_t{0};
  return std::unexpected(*st_->bodyErr);
}

Result<std::string> ResponseBody::readAll(size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto got = read(buf, sizeof buf);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return out;
    // Checked before the append, so a body of exactly limit bytes passes and a longer one is never
    // gathered.
    if (out.size() + *got > limit) {
      close();
      return fail("response body too large");
    }
    out.append(buf, *got);
  }
}

void ResponseBody::close() {
  bool early = false;
  {
    std::lock_guard lock(st_->mu);
    // Worked out before bodyErr is set below, else no reset would ever go out. A second call finds
    // bodyErr set and sends nothing, so the destructor may follow an explicit close.
    early = !st_->ended && !st_->bodyErr && !st_->gone;
    if (!st_->ended && !st_->bodyErr)
      st_->bodyErr = Problem{ErrorKind::Invalid, "response body closed", ""};
    st_->bodyClosed = true;
    st_->chunks.clear();
    st_->unread = 0;
  }
  st_->cv.notify_all();
  if (early) c_->cancel(id_, kCancelledStream);
}

// ---- sockets ----

SocketResult<std::string> ClientSocket::Read(std::stop_token ctx) {
  std::unique_lock lock(st_->mu);
  bool ready = st_->cv.wait(lock, ctx,
                            [&] { return !st_->inbox.empty() || st_->closed || st_->closedHere; });
  if (!ready) return std::unexpected(SocketError::cancelled());
  if (st_->closedHere) return std::unexpected(SocketError::failure("socket closed"));
  if (st_->closed)
    return std::unexpected(SocketError::close(st_->closed->code, st_->closed->reason));
  std::string msg = std::move(st_->inbox.front());
  st_->inbox.pop_front();
  st_->stalled = {};
  st_->cv.notify_all();
  return msg;
}

SocketResult<> ClientSocket::Write(std::stop_token, std::string_view text) {
  // A do loop, so that an empty text still sends one message frame. If a frame holds 65514 bytes,
  // 200000 go as three parts and a message frame of 3458.
  do {
    size_t n = std::min(text.size(), kMaxPayload);
    bool last = n == text.size();
    if (auto s = c_->send(last ? socketMessageFrame : socketPartFrame, id_, text.substr(0, n));
        !s) {
      return std::unexpected(SocketError::failure(s.error().Message));
    }
    text.remove_prefix(n);
  } while (!text.empty());
  return {};
}

SocketResult<> ClientSocket::Close(int, std::string_view) {
  {
    std::lock_guard lock(st_->mu);
    if (st_->closedHere) return {};
    st_->closedHere = true;
    st_->cv.notify_all();
    if (st_->gone) return {};
  }
  c_->drop(id_);
  if (auto s = c_->send(socketCloseFrame, id_, R"({"code":1000})"); !s) {
    return std::unexpected(SocketError::failure(s.error().Message));
  }
  return {};
}

// ---- the client ----

std::unique_ptr<Client> Client::Start(std::unique_ptr<Secure> sec, ClientOptions opts) {
  auto core = std::make_shared<ClientCore>(std::move(sec), opts);
  core->start();
  return std::unique_ptr<Client>(new Client(std::move(core)));
}

Client::~Client() { Close(); }

void Client::Close() { c_->close(); }

std::string Client::MatchCode() const { return tunnel::MatchCode(c_->binding()); }

namespace {
// The error of a request that may have reached the other side in part.
Problem perhapsSent(Problem p) {
  if (p.Code == kNotSent) p.Code.clear();
  return p;
}
}  // namespace

Result<Response> Client::Do(const Context& ctx, const net::Request& r) {
  auto st = std::make_shared<ClientStream>(false);
  auto id = c_->add(st);
  if (!id) {
    Problem notSent = id.error();
    notSent.Code = std::string(kNotSent);
    return std::unexpected(std::move(notSent));
  }
  RequestHead head{r.method, r.target, headerList(r.header)};
  // A head that never left keeps the code kNotSent.
  if (auto s = c_->send(requestHeadFrame, *id, toJSON(head)); !s) {
    c_->drop(*id);
    return std::unexpected(s.error());
  }
  if (r.body) {
    std::string buf(kMaxPayload, '\0');
    // The whole body goes out before the answer is looked at; a head or refusal that comes
    // meanwhile is kept in the stream until the wait below.
    for (;;) {
      auto got = r.body->read(buf.data(), buf.size());
      if (!got) {
        // The channel may still work here, so the host is told; after a failed send the stream is
        // just dropped.
        c_->cancel(*id, kCancelledStream);
        return std::unexpected(got.error());
      }
      if (*got == 0) break;
      if (auto s = c_->send(requestBodyFrame, *id, std::string_view(buf.data(), *got)); !s) {
        c_->drop(*id);
        return std::unexpected(perhapsSent(s.error()));
      }
    }
  }
  if (auto s = c_->send(requestEndFrame, *id, ""); !s) {
    c_->drop(*id);
    return std::unexpected(perhapsSent(s.error()));
  }

  std::unique_lock lock(st->mu);
  // Either the request's own context or the client's ending stops the wait.
  std::stop_source either;
  // A stop that has already happened runs its callback at once, so none is missed. Both callbacks
  // are declared after the stop source they use and so are destroyed before it.
  std::stop_callback onRequest(ctx.stop, [&] { either.request_stop(); });
  std::stop_callback onClient(c_->stopToken(), [&] { either.request_stop(); });
  Context waitCtx = ctx;
  waitCtx.stop = either.get_token();
  auto ready = waitUntil(st->cv, lock, waitCtx,
                         [&] { return st->head || st->refused || st->connectionClosed; });
  // The head is looked at first: a reset that came after it is left for the body's read to report.
  if (st->head) {
    Response resp;
    resp.status = st->head->status;
    for (const auto& [name, values] : st->head->headers) {
      for (const auto& v : values) resp.header.Add(name, v);
    }
    lock.unlock();
    resp.body = std::make_unique<ResponseBody>(c_, *id, st);
    return resp;
  }
  if (st->refused) return fail("tunnel: request refused " + *st->refused);
  // Client::Close stops the client before the reader has marked the stream, so the stop alone
  // counts as the connection's end.
  if (st->connectionClosed || c_->stopToken().stop_requested()) {
    return fail(std::string(kConnectionClosed));
  }
  // Here only ctx has ended. cancel locks the stream, so this lock has to go first.
  lock.unlock();
  c_->cancel(*id, kCancelledStream);
  return std::unexpected(ready ? Problem{ErrorKind::Invalid, std::string(kCancelled), ""}
                               : ready.error());
}

Result<Response> Client::Get(std::string_view path, const net::Headers& headers) {
  net::Request r;
  r.method = "GET";
  if (auto t = r.setTarget(path); !t) return std::unexpected(t.error());
  r.header = headers;
  return Do({}, r);
}

Result<Response> Client::Post(std::string_view path, const net::Headers& headers,
                              std::string body) {
  net::Request r;
  r.method = "POST";
  if (auto t = r.setTarget(path); !t) return std::unexpected(t.error());
  r.header = headers;
  r.header.Set("Content-Type", "application/json");
  // The length is taken before the body is moved away below.
  r.header.Set("Content-Length", std::to_string(body.size()));
  r.body = std::make_shared<net::StringBody>(std::move(body));
  return Do({}, r);
}

Result<std::unique_ptr<ClientSocket>> Client::OpenSocket(const Context& ctx, std::string_view path,
                                                         const net::Headers& headers) {
  auto st = std::make_shared<ClientStream>(true);
  auto id = c_->add(st);
  if (!id) return std::unexpected(id.error());
  if (auto s = c_->send(socketOpenFrame, *id,
                        toJSON(SocketHead{std::string(path), headerList(headers)}));
      !s) {
    c_->drop(*id);
    return std::unexpected(s.error());
  }
  std::unique_lock lock(st->mu);
  // Needs no link to the client's stop, unlike Do: fail() sets openErr when the connection ends.
  auto ready = waitUntil(st->cv, lock, ctx, [&] { return st->opened || st->openErr; });
  if (st->opened) {
    lock.unlock();
    return std::make_unique<ClientSocket>(c_, *id, st);
  }
  if (st->openErr) return std::unexpected(*st->openErr);
  lock.unlock();
  c_->cancel(*id, kCancelledStream);
  return std::unexpected(ready.error());
}

}  // namespace brevant::tunnel
