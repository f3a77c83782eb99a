/*
 * Exercises the channel over in-memory transports: complete handshakes, refused ones, damaged
 * messages and broken writes, and then the frame and JSON encodings it carries. Most channel tests
 * get a connected pair from connect, which also hands out the raw transport ends beneath the two
 * Secure objects. Through those ends a test can take a sealed message off the wire, alter it or
 * put its own there.
 */
#include "tunnel/secure.h"

#include <gtest/gtest.h>

#include <future>

#include "tunnel/frame.h"
#include "tunnel/memory.h"

namespace brevant::tunnel {
namespace {

using namespace std::chrono_literals;

struct Channel {
  KeyPair host = GenerateKey();
  std::shared_ptr<Transport> callerEnd, hostEnd;
  std::unique_ptr<Secure> caller, pc;
};

// Runs both halves of the handshake, the host's on a second thread because each side waits for the
// other's message. If either half fails, caller and pc both stay null, which the tests check
// before using them.
Channel connect(size_t capacity = kMemoryCapacity) {
  Channel c;
  std::tie(c.callerEnd, c.hostEnd) = MemoryPair(capacity);
  auto responded = std::async(std::launch::async, [&] { return Respond({}, c.hostEnd, c.host); });
  auto initiated = Initiate({}, c.callerEnd, c.host.publicKey);
  auto responder = responded.get();
  EXPECT_TRUE(initiated.has_value());
  EXPECT_TRUE(responder.has_value());
  if (initiated && responder) {
    c.caller = std::move(*initiated);
    c.pc = std::move(*responder);
  }
  return c;
}

TEST(Secure, FramesPassBothWaysAndBothEndsShowOneMatchCode) {
  Channel one = connect();
  ASSERT_TRUE(one.caller && one.pc);
  ASSERT_TRUE(one.caller->Write({}, encodeFrame(pingFrame, 0, "abc")).has_value());
  auto got = one.pc->Read({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, encodeFrame(pingFrame, 0, "abc"));
  // "back" is not an encoded frame: the channel carries any bytes and leaves their meaning to the
  // frame layer.
  ASSERT_TRUE(one.pc->Write({}, "back").has_value());
  EXPECT_EQ(one.caller->Read({}).value(), "back");

  EXPECT_EQ(one.caller->Binding().size(), 32u);
  EXPECT_EQ(MatchCode(one.caller->Binding()), MatchCode(one.pc->Binding()));
  EXPECT_EQ(MatchCode(one.caller->Binding()).size(), 7u);
  // Fresh ephemeral keys: a second channel between the same two ends shows another code.
  Channel two = connect();
  EXPECT_NE(one.caller->Binding(), two.caller->Binding());
}

TEST(Secure, MatchCodeOfADigest) {
  // The first four bytes, read as one big-endian number, are taken modulo 1,000,000. FF FF FF FF
  // is 4294967295 and leaves 967295, 00 0F 42 40 is exactly 1000000 and wraps to zero, and 7 shows
  // the padding with zeros.
  const struct {
    unsigned char digest[4];
    const char* code;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF}, "967 295"},
      {{0x00, 0x0F, 0x42, 0x40}, "000 000"},
      {{0x00, 0x00, 0x00, 0x07}, "000 007"},
      {{0x00, 0x01, 0xE2, 0x40}, "123 456"},
  };
  for (const auto& c : cases) EXPECT_EQ(matchCodeOf(c.digest), c.code);
}

TEST(Secure, TheLargestFrameIsSentAndOneByteMoreIsRefusedWithNothingOnTheWire) {
  Channel c = connect();
  ASSERT_TRUE(c.caller);
  // 65,519 bytes and the 16-byte tag make 65,535, the longest Noise message.
  std::string largest(kMaxFrame, 'x');
  ASSERT_TRUE(c.caller->Write({}, largest).has_value());
  auto over = c.caller->Write({}, std::string(kMaxFrame + 1, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message, "tunnel: message too large");
  // The refused write must have spent no nonce and left the channel unbroken, or this frame would
  // not be sent and opened after the largest one.
  ASSERT_TRUE(c.caller->Write({}, "next").has_value());
  EXPECT_EQ(c.pc->Read({}).value(), largest);
  EXPECT_EQ(c.pc->Read({}).value(), "next");
}

// What the host makes of a first handshake message the caller did not make properly.
TEST(Secure, TheHostRejectsABadFirstMessage) {
  KeyPair host = GenerateKey();
  // 48 bytes is the proper length of a first message with an empty payload, a 32-byte key and a
  // 16-byte tag, so this case is not refused for its size.
  std::string lowOrder(48, '\0');  // an all-zero key: X25519 gives the all-zero result
  auto other = [] {
    // A well-made message for another PC's key.
    auto [a, b] = MemoryPair();
    KeyPair someone = GenerateKey();
    // Nobody answers, so Initiate writes message 1 and then gives up at the deadline. Its failure
    // is expected and ignored, since the message is already waiting at the other end.
    Context soon = Context{}.within(1ms);
    (void)Initiate(soon, a, someone.publicKey);
    return b->ReadMessage({}).value();
  }();
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"47 bytes", std::string(47, 'x')},
      {"low-order key", lowOrder},
      {"for another key", other},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [callerEnd, hostEnd] = MemoryPair();
    // The message is queued before Respond starts, and a refusal comes before Respond writes
    // anything, so this test needs no second thread.
    ASSERT_TRUE(callerEnd->WriteMessage({}, c.message).has_value());
    auto r = Respond({}, hostEnd, host);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message.starts_with("tunnel: handshake rejected: ")) << r.error().Message;
    // The transport is left to its owner, who can still say why it ends; the caller sees
    // its connection end once the owner ends it.
    ASSERT_TRUE(hostEnd->WriteMessage({}, "why").has_value());
    EXPECT_EQ(callerEnd->ReadMessage({}).value_or(""), "why");
    hostEnd->Cut();
    EXPECT_FALSE(callerEnd->ReadMessage({}).has_value());
  }
}

TEST(Secure, TheCallerRefusesAnAnswerFromAPartyWithoutTheKey) {
  KeyPair host = GenerateKey();
  auto [callerEnd, hostEnd] = MemoryPair();
  // The lambda takes its own copy of the shared pointer, so the host's end stays alive for as long
  // as the thread uses it.
  auto answered = std::async(std::launch::async, [&, end = hostEnd] {
    (void)end->ReadMessage({});
    KeyPair impostor = GenerateKey();
    // Message 2 as written by an ephemeral key alone: it cannot carry the right tag.
    std::string reply = impostor.publicKey + std::string(16, '\x5a');
    (void)end->WriteMessage({}, reply);
  });
  auto r = Initiate({}, callerEnd, host.publicKey);
  answered.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Message.starts_with("tunnel: this is not the paired PC: "))
      << r.error().Message;
}

TEST(Secure, ADamagedMessageFailsAndAnOversizedOneIsNeverDecrypted) {
  const struct {
    const char* name;
    std::function<std::string(std::string)> damage;
  } cases[] = {
      {"flipped bit",
       [](std::string m) {
         // Changes one bit inside the five encrypted bytes of "frame", which the tag no longer
         // matches.
         m[3] ^= 0x10;
         return m;
       }},
      {"cut tag", [](std::string m) { return m.substr(0, m.size() - 1); }},
      {"over 65,535 bytes", [](std::string m) { return m + std::string(kMaxMessage, 'x'); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch = connect();
    ASSERT_TRUE(ch.caller);
    // Seal a frame, take it off the wire, and deliver it damaged.
    ASSERT_TRUE(ch.caller->Write({}, "frame").has_value());
    // Reading from the raw host end takes the message before pc can see it, so pc's count of
    // received messages has not moved when the damaged copy arrives.
    std::string sealed = ch.hostEnd->ReadMessage({}).value();
    ASSERT_TRUE(ch.callerEnd->WriteMessage({}, c.damage(sealed)).has_value());
    auto r = ch.pc->Read({});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Message.starts_with("tunnel: damaged message")) << r.error().Message;
    // The failed attempt spent no nonce: the intact message still opens.
    ASSERT_TRUE(ch.callerEnd->WriteMessage({}, sealed).has_value());
    EXPECT_EQ(ch.pc->Read({}).value(), "frame");
  }
}

TEST(Secure, AWriteThatTimesOutBreaksTheChannelOnBothSides) {
  // With a capacity of 1, one unread frame is enough to make the next write wait until its
  // deadline.
  Channel c = connect(/*capacity=*/1);
  ASSERT_TRUE(c.caller);
  ASSERT_TRUE(c.pc->Write({}, "fills the transport").has_value());
  auto timedOut = c.pc->Write(Context{}.within(20ms), "never read");
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_EQ(timedOut.error().Message, kDeadline);
  // Later writes fail at once, and the other side's reading ends.
  EXPECT_FALSE(c.pc->Write({}, "later").has_value());
  // The first frame was written but never read, and the caller's read still fails: cutting the
  // transport also gives up what was queued.
  EXPECT_FALSE(c.caller->Read({}).has_value());
}

TEST(Frames, EncodeAndDecode) {
  std::string f = encodeFrame(socketMessageFrame, 0x01020304, "hi");
  // A kind byte, four stream bytes with the most significant first and two payload bytes make
  // seven.
  EXPECT_EQ(f, std::string("\x0a\x01\x02\x03\x04hi", 7));
  auto d = decodeFrame(f).value();
  EXPECT_EQ(d.kind, socketMessageFrame);
  EXPECT_EQ(d.stream, 0x01020304u);
  EXPECT_EQ(d.payload, "hi");
  // Four bytes are one short of the five-byte header.
  EXPECT_EQ(decodeFrame(std::string(4, '\x01')).error().Message, "tunnel: short frame");
  // The length is passed explicitly because the text contains zero bytes, at which a plain literal
  // would end. A header with nothing after it is a valid frame.
  auto empty = decodeFrame(std::string("\x0d\x00\x00\x00\x00", 5)).value();
  EXPECT_EQ(empty.kind, pingFrame);
  EXPECT_EQ(empty.payload, "");
}

TEST(Frames, RecordsKeepTheirFieldOrderAndAcceptNullHeaders) {
  net::Headers h;
  // Accept stands between the two cookies to show that values are grouped under the first place of
  // their name and keep their own order.
  h.Add("Cookie", "a=1");
  h.Add("Accept", "x");
  h.Add("Cookie", "b=2");
  EXPECT_EQ(
      toJSON(RequestHead{"GET", "/api/hello", headerList(h)}),
      R"({"method":"GET","path":"/api/hello","headers":{"Cookie":["a=1","b=2"],"Accept":["x"]}})");
  EXPECT_EQ(toJSON(ResponseHead{200, {}}), R"({"status":200,"headers":{}})");
  EXPECT_EQ(toJSON(SocketCloseInfo{1008, "gone"}), R"({"code":1008,"reason":"gone"})");
  EXPECT_EQ(resetJSON("cancelled"), R"({"error":"cancelled"})");

  auto head = parseRequestHead(R"({"method":"POST","path":"/x","headers":null})").value();
  EXPECT_EQ(head.method, "POST");
  EXPECT_TRUE(head.headers.empty());
  // An array in place of the object and a number in place of the method are both errors, whereas
  // null headers above count as none.
  EXPECT_FALSE(parseRequestHead("[1]").has_value());
  EXPECT_FALSE(parseRequestHead(R"({"method":1})").has_value());
  EXPECT_EQ(parseSocketClose(R"({"code":1000})").value().code, 1000);
  // A reset that cannot be parsed gives an empty reason and not an error.
  EXPECT_EQ(parseReset("not json"), "");
}

}  // namespace
}  // namespace brevant::tunnel
