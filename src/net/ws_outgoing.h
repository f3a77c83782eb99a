// The outgoing side of a websocket, the server's and the client's: messages and the close
// go into one queue that the connection's strand works off in order, one entry in flight at
// a time (Beast allows one write in flight, and a close counts as a write). A close queued
// behind messages goes out once they are sent; an entry whose write fails reports the
// failure and the next one is tried; once the connection is cut, every entry not yet
// started fails without touching the stream. The sender waits for its entry's completion
// without holding anything the strand needs. Private to the net library's websocket files.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/completion.h"

namespace brevant::net {

// What an operation on a connection that was cut fails with.
inline constexpr std::string_view kConnectionCut = "the websocket connection was cut";

// What became of an outgoing entry: sent, or the failure's text.
using Sent = std::expected<void, std::string>;

// The largest close reason a close frame carries.
inline constexpr size_t kMaxCloseReason = 123;

// The reason cut to what a close frame carries, never inside a UTF-8 sequence: a peer
// fails a close whose reason is not whole UTF-8.
inline std::string closeReason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return std::string(reason);
  size_t end = kMaxCloseReason;
  while (end > 0 && (static_cast<unsigned char>(reason[end]) & 0xC0) == 0x80) --end;
  return std::string(reason.substr(0, end));
}

// One entry of the outgoing queue: a message, a frame of a message written in parts, or the
// close.
struct OutgoingEntry {
  bool close = false;
  bool text = true;  // a text message, else a binary one
  // A frame of a message sent in parts: written as one frame that continues the message
  // its earlier frames began, and ends it when fin is set. The sender queues the frames of
  // one message one after the other, with nothing of its own between them.
  bool part = false;
  bool fin = true;
  int code = 0;  // the close code
  std::string data;  // the message, the frame's bytes, or the close reason
};

template <typename Stream>
class WsOutgoing {
 public:
  using Done = Completion<Sent>;

  // ws's executor is the connection's strand; cut is the connection's own mark that it was
  // cut, read on the strand. Both outlive the queue.
  WsOutgoing(boost::beast::websocket::stream<Stream>& ws, const bool& cut) : ws_(ws), cut_(cut) {}

  // From any thread: queues the entry and returns what its sender waits on. owner keeps the
  // stream and this queue alive until the entry's handlers have run.
  std::shared_ptr<Done> send(std::shared_ptr<void> owner, OutgoingEntry entry) {
    auto item = std::make_shared<Item>(std::move(entry));
    std::shared_ptr<Done> done = item->done;
    boost::asio::post(ws_.get_executor(),
                      [this, owner = std::move(owner), item = std::move(item)]() mutable {
                        out_.push_back(std::move(item));
                        pump(owner);
                      });
    return done;
  }

 private:
  struct Item {
    explicit Item(OutgoingEntry e) : entry(std::move(e)) {}
    OutgoingEntry entry;
    std::shared_ptr<Done> done = std::make_shared<Done>();
  };

  // On the strand: starts the next entry unless one is in flight.
  void pump(const std::shared_ptr<void>& owner) {
    namespace websocket = boost::beast::websocket;
    while (!writing_ && !out_.empty()) {
      std::shared_ptr<Item> item = std::move(out_.front());
      out_.pop_front();
      if (cut_) {
        item->done->set(std::unexpected(std::string(kConnectionCut)));
        continue;
      }
      writing_ = true;
      auto finished = [this, owner, item](boost::beast::error_code ec) {
        writing_ = false;
        if (ec) {
          item->done->set(std::unexpected(ec.message()));
        } else {
          item->done->set(Sent{});
        }
        pump(owner);
      };
      const OutgoingEntry& e = item->entry;
      if (e.close) {
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(e.code), e.data),
                        std::move(finished));
      } else if (e.part) {
        // Beast takes the message's kind from its first frame only.
        ws_.text(e.text);
        ws_.async_write_some(e.fin, boost::asio::buffer(e.data),
                             [finished = std::move(finished)](boost::beast::error_code ec, size_t) {
                               finished(ec);
                             });
      } else {
        ws_.text(e.text);
        ws_.async_write(boost::asio::buffer(e.data),
                        [finished = std::move(finished)](boost::beast::error_code ec, size_t) {
                          finished(ec);
                        });
      }
    }
  }

  boost::beast::websocket::stream<Stream>& ws_;
  const bool& cut_;
  std::deque<std::shared_ptr<Item>> out_;  // strand only
  bool writing_ = false;  // strand only
};

}  // namespace brevant::net
