/*
 * Replays the Noise NK vectors of a JSON file through Initiate and Respond and compares what goes
 * onto the wire with the expected bytes. The loader brings two JSON layouts into one Vector shape,
 * with all hex already decoded. Each vector fixes both ephemeral keys, which makes the handshake
 * repeatable, and runs over a memory transport whose two ends are wrapped to record their writes.
 * A second test covers key derivation on its own.
 */
#include "tunnel/noise.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/value.h"
#include "tunnel/memory.h"
#include "tunnel/secure.h"

namespace brevant::tunnel {
namespace {

// Takes the digits two at a time, so "4a6" gives the single byte 0x4a and the odd last digit is
// dropped. Empty text gives an empty string.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes are read as unsigned char because a negative char, shifted right, would index before
  // the start of digits. Byte 0xe2 gives digits[14] and digits[2], "e2".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// One vector in a shape common to its sources.
struct Vector {
  std::string name;
  std::string prologue, initEphemeral, respEphemeral, respStatic, remoteStatic, hash;
  std::vector<std::pair<std::string, std::string>> messages;  // payload, ciphertext
};

// The file is looked for under the directory in BREVANT_TEST_TOOLS, or under "tests" relative to
// the working directory. An ASSERT cannot be used in a function that returns a value, so a
// document that does not parse is recorded as a failure and yields an empty list, which the
// caller's size check then stops on.
std::vector<Vector> loadVectors() {
  const char* tools = std::getenv("BREVANT_TEST_TOOLS");
  std::ifstream in(std::string(tools ? tools : "tests") +
                   "/vectors/noise-nk-25519-chachapoly-sha256.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = parse(text.str());
  EXPECT_TRUE(doc.has_value());
  std::vector<Vector> out;
  if (!doc) return out;
  for (const Value& source : objs(*doc, "sources")) {
    int i = 0;
    for (const Value& v : objs(source, "vectors")) {
      Vector vec;
      vec.name = str(source, "repository") + " #" + std::to_string(i++);
      // The presence of "messages" decides the layout: an array of payload and ciphertext pairs,
      // or, in the other branch, numbered keys on the vector itself. The second branch leaves
      // remoteStatic and hash empty, and the test skips the checks that need them.
      if (v.contains("messages")) {
        EXPECT_EQ(str(v, "protocol_name"), "Noise_NK_25519_ChaChaPoly_SHA256");
        EXPECT_EQ(str(v, "init_prologue"), str(v, "resp_prologue"));
        vec.prologue = unhex(str(v, "init_prologue"));
        vec.initEphemeral = unhex(str(v, "init_ephemeral"));
        vec.respEphemeral = unhex(str(v, "resp_ephemeral"));
        vec.respStatic = unhex(str(v, "resp_static"));
        vec.remoteStatic = unhex(str(v, "init_remote_static"));
        vec.hash = unhex(str(v, "handshake_hash"));
        for (const Value& m : objs(v, "messages")) {
          vec.messages.emplace_back(unhex(str(m, "payload")), unhex(str(m, "ciphertext")));
        }
      } else {
        EXPECT_EQ(str(v, "handshake"), "Noise_NK_25519_ChaChaPoly_SHA256");
        vec.prologue = unhex(str(v, "prologue"));
        vec.initEphemeral = unhex(str(v, "gen_init_ephemeral"));
        vec.respEphemeral = unhex(str(v, "gen_resp_ephemeral"));
        vec.respStatic = unhex(str(v, "resp_static"));
        // Counts up until a number has no ciphertext key, so msg_0 to msg_5 give six pairs and a
        // gap in the numbers would end the list early.
        for (int n = 0; v.contains("msg_" + std::to_string(n) + "_ciphertext"); ++n) {
          std::string key = "msg_" + std::to_string(n);
          vec.messages.emplace_back(unhex(str(v, key + "_payload")),
                                    unhex(str(v, key + "_ciphertext")));
        }
      }
      out.push_back(std::move(vec));
    }
  }
  return out;
}

// A transport that keeps a copy of every message written through it.
class Recording final : public Transport {
 public:
  explicit Recording(std::shared_ptr<Transport> t) : t_(std::move(t)) {}
  Result<std::string> ReadMessage(const Context& ctx) override { return t_->ReadMessage(ctx); }
  Result<> WriteMessage(const Context& ctx, std::string_view bytes) override {
    {
      // The copy is made before the message is passed on, so it is there by the time the peer can
      // answer. The lock ends with this block and is not held while the inner write waits.
      std::lock_guard lock(mu);
      written.emplace_back(bytes);
    }
    return t_->WriteMessage(ctx, bytes);
  }
  void Cut() override { t_->Cut(); }

  std::mutex mu;
  std::vector<std::string> written;

 private:
  std::shared_ptr<Transport> t_;
};

TEST(NoiseVectors, EveryVectorMatchesByteForByte) {
  auto vectors = loadVectors();
  // The exact count keeps the test from passing on a short or empty list.
  ASSERT_EQ(vectors.size(), 6u);
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    // Four messages are the two of the handshake and at least one in each direction after it.
    ASSERT_GE(v.messages.size(), 4u);
    auto host = KeyFromPrivate(v.respStatic);
    ASSERT_TRUE(host.has_value());
    if (!v.remoteStatic.empty()) {
      EXPECT_EQ(hex(host->publicKey), hex(v.remoteStatic));
    }

    auto [a, b] = MemoryPair();
    auto caller = std::make_shared<Recording>(a);
    auto pc = std::make_shared<Recording>(b);
    // Respond waits for message 1 and Initiate for message 2, so the two must run on different
    // threads. The lambda borrows the loop's locals, which outlive it because the result is
    // collected below.
    auto responded = std::async(std::launch::async, [&] {
      return Respond(
          {}, pc, *host,
          {.prologue = v.prologue, .ephemeral = v.respEphemeral, .payload = v.messages[1].first});
    });
    auto initiated = Initiate(
        {}, caller, host->publicKey,
        {.prologue = v.prologue, .ephemeral = v.initEphemeral, .payload = v.messages[0].first});
    auto responder = responded.get();
    ASSERT_TRUE(initiated.has_value()) << initiated.error().Message;
    ASSERT_TRUE(responder.has_value()) << responder.error().Message;
    ASSERT_EQ(caller->written.size(), 1u);
    ASSERT_EQ(pc->written.size(), 1u);
    EXPECT_EQ(hex(caller->written[0]), hex(v.messages[0].second));
    EXPECT_EQ(hex(pc->written[0]), hex(v.messages[1].second));
    EXPECT_EQ((*initiated)->Binding(), (*responder)->Binding());
    if (!v.hash.empty()) {
      EXPECT_EQ(hex((*initiated)->Binding()), hex(v.hash));
    }

    // Transport messages alternate: even indexes from the caller, odd from the host.
    for (size_t i = 2; i < v.messages.size(); ++i) {
      bool fromCaller = i % 2 == 0;
      Secure& sender = fromCaller ? **initiated : **responder;
      Secure& receiver = fromCaller ? **responder : **initiated;
      Recording& wire = fromCaller ? *caller : *pc;
      ASSERT_TRUE(sender.Write({}, v.messages[i].first).has_value());
      // Recording appends before it forwards, so the last entry is the message just sealed.
      EXPECT_EQ(hex(wire.written.back()), hex(v.messages[i].second)) << "message " << i;
      auto got = receiver.Read({});
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, v.messages[i].first);
    }
  }
}

TEST(Keys, KeyFromPrivateChecksTheSizeAndDerivesThePublicKey) {
  // Sizes 31 and 33 sit on either side of the one accepted length, 32.
  EXPECT_EQ(KeyFromPrivate(std::string(31, 'a')).error().Message,
            "tunnel: encryption key must be 32 bytes");
  EXPECT_EQ(KeyFromPrivate(std::string(33, 'a')).error().Message,
            "tunnel: encryption key must be 32 bytes");
  // RFC 7748, section 6.1: Alice's key pair.
  auto kp =
      KeyFromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  ASSERT_TRUE(kp.has_value());
  EXPECT_EQ(hex(kp->publicKey), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  KeyPair one = GenerateKey(), two = GenerateKey();
  EXPECT_NE(one.privateKey, two.privateKey);
  EXPECT_EQ(KeyFromPrivate(one.privateKey)->publicKey, one.publicKey);
}

}  // namespace
}  // namespace brevant::tunnel
