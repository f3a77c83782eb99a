#include "server/remote/push.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "server/remote/push_test_support.h"
#include "server/remote/texts.h"
#include "support/app_support.h"
#include "support/temp_dir.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::checkWithReceiver;
using testing::FakePushService;
using testing::json;
using testing::TempDir;

std::string b64(const std::string& text) { return decodeBase64url(text).value_or("<bad>"); }

// The example of RFC 8291, Section 5, with the intermediate values of its Appendix A.
TEST(PushEncryption, SealsTheRfcExampleByteForByte) {
  std::string secret = b64("kyrL1jIIOHEzg3sM2ZWRHDRB62YACZhhSlknJ672kSs");
  std::string auth = b64("BTBZMqHH6r4Tts7J_aSIgg");
  std::string uaPublic = b64(
      "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4");
  std::string asPublic = b64(
      "BP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A8");
  std::string salt = b64("DGv6ra1nlYgDCS1FRnbzlw");

  PushKeys keys = derivePushKeys(secret, auth, uaPublic, asPublic, salt);
  EXPECT_EQ(base64url(keys.ikm), "S4lYMb_L0FxCeq0WhDx813KgSYqU26kOyzWUdsXYyrg");
  EXPECT_EQ(base64url(keys.cek), "oIhVW04MRdy2XN9CiKLxTg");
  EXPECT_EQ(base64url(keys.nonce), "4h_95klXJ5E_qnoN");

  auto body =
      sealPush("When I grow up, I want to be a watermelon", secret, auth, uaPublic, asPublic, salt);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->size(), 144u);
  EXPECT_EQ(base64url(*body),
            "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27mlmlMoZIIgDll6e3vCYLocI"
            "nmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPTpK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVW"
            "GNWQexSgSxsj_Qulcy4a-fN");
}

struct Receiver {
  std::string privateScalar;  // 32 bytes
  std::string p256dh;  // base64url of the uncompressed point
  std::string auth;  // base64url of 16 bytes
};

Receiver randomReceiver() {
  PKey key(EVP_EC_gen("P-256"));
  BIGNUM* d = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d), 1);
  unsigned char scalar[32];
  BN_bn2binpad(d, scalar, 32);
  BN_free(d);
  return Receiver{std::string(reinterpret_cast<char*>(scalar), 32),
                  base64url(publicPoint(key.get())), randomToken(16)};
}

// A browser's own decryption (python3-cryptography) opens what we seal for fresh
// subscriptions; the body is the payload plus 103 bytes.
TEST(PushEncryption, AnIndependentReceiverOpensOurMessages) {
  std::vector<std::string> payloads = {"", "x", std::string(3000, 'a')};
  for (size_t i = 0; i < payloads[2].size(); ++i) payloads[2][i] = static_cast<char>('a' + i % 26);
  std::vector<std::string> lines;
  for (const std::string& payload : payloads) {
    Receiver r = randomReceiver();
    auto body = encryptPush(payload, r.p256dh + "=", r.auth);
    ASSERT_TRUE(body.has_value()) << body.error().Message;
    EXPECT_EQ(body->size(), payload.size() + 103);
    lines.push_back(stringify(Value::object(
        {{"open", base64url(*body)}, {"private", base64url(r.privateScalar)}, {"auth", r.auth}})));
  }
  auto answers = checkWithReceiver(lines);
  ASSERT_EQ(answers.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(str(answers[i], "error"), "") << i;
    EXPECT_EQ(decodeBase64url(str(answers[i], "payload")), payloads[i]) << i;
  }
}

TEST(PushEncryption, RefusesKeysThatAreNoPoint) {
  Receiver r = randomReceiver();
  std::string point = *decodeBase64url(r.p256dh);
  point[64] = static_cast<char>(point[64] ^ 1);  // off the curve
  EXPECT_FALSE(encryptPush("x", base64url(point), r.auth).has_value());
  EXPECT_FALSE(encryptPush("x", "not*base64", r.auth).has_value());
}

// A signature whose r or s is shorter than 32 bytes comes up about once in 128 tokens: a
// thousand in a row catch one written unpadded.
TEST(PushVapid, AThousandTokensInARowAllVerify) {
  TempDir dir;
  auto key = loadPushKey(dir.file("push-key.pem"));
  ASSERT_TRUE(key.has_value());
  PushSender sender(std::move(*key), "https://maker.example");
  std::string k = sender.PublicKey();
  EXPECT_EQ(k.size(), 87u);
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    auto token = sender.vapid("HTTPS://push.example:8443/send/abc?x=1", now);
    ASSERT_TRUE(token.has_value());
    lines.push_back(stringify(Value::object({{"vapid", "vapid t=" + *token + ", k=" + k},
                                             {"aud", "https://push.example:8443"},
                                             {"sub", "https://maker.example"}})));
  }
  auto answers = checkWithReceiver(lines);
  ASSERT_EQ(answers.size(), 1000u);
  for (size_t i = 0; i < answers.size(); ++i) {
    ASSERT_TRUE(boolean(answers[i], "ok")) << i << ": " << str(answers[i], "error");
  }
  EXPECT_FALSE(sender.vapid("no address", now).has_value());
}

TEST(PushSubscriptions, ChecksTheBodyAndKeepsTheTextsAsSent) {
  Receiver r = randomReceiver();
  std::string point = *decodeBase64url(r.p256dh);
  std::string notFour = point;
  notFour[0] = 5;
  std::string shortAuth = base64url(std::string(15, 'a'));
  struct Case {
    std::string endpoint, p256dh, auth, error;
  } cases[] = {
      {"https://push.example/x", r.p256dh, r.auth, ""},
      {"HTTPS://push.example/x", r.p256dh + "=", r.auth + "==", ""},
      {"http://push.example/x", r.p256dh, r.auth, std::string(kPushBadEndpoint)},
      {"https://", r.p256dh, r.auth, std::string(kPushBadEndpoint)},
      {"https://?x", r.p256dh, r.auth, std::string(kPushBadEndpoint)},
      {"https://push.example/" + std::string(1980, 'a'), r.p256dh, r.auth,
       std::string(kPushBadEndpoint)},
      {"https://push.example/x", base64url(notFour), r.auth, std::string(kPushBadKeys)},
      {"https://push.example/x", r.p256dh, shortAuth, std::string(kPushBadKeys)},
      {"https://push.example/x", "", r.auth, std::string(kPushBadKeys)},
  };
  for (const Case& c : cases) {
    Value body = Value::object({{"endpoint", c.endpoint},
                                {"keys", Value::object({{"p256dh", c.p256dh}, {"auth", c.auth}})},
                                {"confirm", true}});
    auto record = pushSubscription(body);
    if (c.error.empty()) {
      ASSERT_TRUE(record.has_value()) << c.endpoint;
      EXPECT_TRUE(testing::holds(
          *record,
          Value::object({{"endpoint", c.endpoint}, {"p256dh", c.p256dh}, {"auth", c.auth}})));
      EXPECT_EQ(record->asObject().size(), 3u);
    } else {
      ASSERT_FALSE(record.has_value()) << c.endpoint;
      EXPECT_EQ(record.error().Kind, ErrorKind::Invalid);
      EXPECT_EQ(record.error().Message, c.error);
    }
  }
}

TEST(PushNotes, TopicsAndPayloadText) {
  EXPECT_EQ(pushTopic("session:abc").size(), 32u);
  EXPECT_EQ(pushTopic("session:abc"), pushTopic("session:abc"));
  EXPECT_NE(pushTopic("session:abc"), pushTopic("session:abd"));
  EXPECT_EQ(noteJSON(PushNote{"t\"", "b", "", "", ""}), R"({"title":"t\"","body":"b","tag":""})");
  EXPECT_EQ(noteJSON(PushNote{"", "", "", "", "c1"}),
            R"({"title":"","body":"","tag":"","clear":"c1"})");
  EXPECT_EQ(noteJSON(PushNote{"a", "b", "c", "s", ""}),
            R"({"title":"a","body":"b","tag":"c","sessionId":"s"})");
  EXPECT_TRUE(phoneApp(PushSubscription{"https://fcm.example/push/fcm/abc", "", ""}));
  EXPECT_FALSE(phoneApp(PushSubscription{"https://updates.push.example/wpush/v2/abc", "", ""}));
}

// ---- the key file ----

std::string publicOf(const std::string& path) {
  auto key = loadPushKey(path);
  return key ? base64url(publicPoint(key->get())) : "failed: " + key.error().Message;
}

TEST(PushKeyFile, MadeOnceOwnerOnlyAndReadAgain) {
  TempDir dir;
  std::string path = dir.file("push-key.pem");
  std::string first = publicOf(path);
  ASSERT_EQ(first.size(), 87u) << first;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(testing::readText(path).find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);
  EXPECT_EQ(publicOf(path), first);
  EXPECT_EQ(testing::listNames(dir.path()), std::vector<std::string>{"push-key.pem"});
  // Deleted, it is made anew.
  ASSERT_TRUE(removeFile(path).has_value());
  std::string second = publicOf(path);
  EXPECT_EQ(second.size(), 87u);
  EXPECT_NE(second, first);
}

// A key file that cannot be read is never replaced: every subscription was made for it.
TEST(PushKeyFile, AnUnreadableFileLeavesPushOffAndIsKept) {
  TempDir dir;
  std::string folder = dir.file("as-folder");
  ASSERT_TRUE(makeDirs(folder).has_value());
  EXPECT_FALSE(loadPushKey(folder).has_value());
  EXPECT_TRUE(isDir(folder));

  std::string noPem = dir.file("no-pem");
  testing::writeText(noPem, "not a key\n");
  auto r = loadPushKey(noPem);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message, "unreadable " + noPem);
  EXPECT_EQ(testing::readText(noPem), "not a key\n");

  // Another curve's key in a PEM block is refused too.
  std::string otherCurve = dir.file("other-curve");
  testing::writeText(otherCurve,
                     "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n");
  EXPECT_FALSE(loadPushKey(otherCurve).has_value());
  EXPECT_EQ(testing::listNames(dir.path()).size(), 3u);
}

// ---- sending ----

PushSender makeSender(const TempDir& dir, std::chrono::milliseconds limit = kPushLimit) {
  auto key = loadPushKey(dir.file("push-key.pem"));
  EXPECT_TRUE(key.has_value());
  // The fake push service listens on this machine's loopback address.
  return PushSender(std::move(*key), "https://maker.example", limit, PushReach{.loopback = true});
}

TEST(PushSend, AnswersOfThePushService) {
  FakePushService service;
  testing::EnvGuard env;
  env.set("FAKE_PUSH_SUBJECT", "https://maker.example");
  TempDir dir;
  PushSender sender = makeSender(dir);
  struct Case {
    std::string path;
    int status;
    std::string error;  // the start of the error text; empty for success
    std::string code;
  } cases[] = {
      {"/push/fcm/201/a", 0, "", ""},
      {"/wpush/404/b", 404, "subscription gone", std::string(kSubscriptionGone)},
      {"/wpush/410/c", 410, "subscription gone", std::string(kSubscriptionGone)},
      {"/wpush/413/d", 413, "HTTP/1.1 413 ", ""},
      {"/wpush/429/e", 429, "HTTP/1.1 429 Too Many Requests ", ""},
      // A redirect is an answer, never followed; a long answer is read only in part.
      {"/wpush/302/f", 302, "HTTP/1.1 302 Found", ""},
      {"/wpush/400big/g", 400, "HTTP/1.1 400 Bad Request " + std::string(300, 'x'), ""},
  };
  PushNote n{"Claude · 작업 완료", "본문", "c1:run:r1", "c1", ""};
  for (const Case& c : cases) {
    Value body = service.subscribe(c.path);
    auto record = pushSubscription(body, true);
    ASSERT_TRUE(record.has_value());
    auto r = sender.Send(subscriptionOf(*record), n);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.path << ": " << r.error().Message;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().Kind, ErrorKind::Remote);
    EXPECT_EQ(r.error().RemoteStatus, c.status);
    EXPECT_TRUE(r.error().Message.starts_with(c.error)) << r.error().Message;
    EXPECT_EQ(r.error().Code, c.code);
    if (c.status == 302 || c.status == 400) {
      EXPECT_EQ(r.error().Message, c.error);
    } else if (c.code.empty()) {
      // The status line, a blank and the answer's first bytes trimmed.
      EXPECT_TRUE(r.error().Message.ends_with("Large refused by the fake push service") ||
                  r.error().Message.ends_with("Requests refused by the fake push service"))
          << r.error().Message;
    }
  }
  auto got = service.received();
  ASSERT_EQ(got.size(), std::size(cases));
  for (const Value& entry : got) {
    EXPECT_TRUE(testing::holds(entry, json(R"({"problems": []})"))) << stringify(entry);
    EXPECT_EQ(str(entry, "payload"), noteJSON(n));
    EXPECT_EQ(str(entry, "Topic"), pushTopic("session:c1"));
  }
}

// The name is resolved once for each message, and the request goes to what was checked:
// the fake service is reached under a name the system cannot resolve, and the next
// resolution, to a private address, stops the next message before anything is sent.
TEST(PushSend, ConnectsOnlyToTheAddressesItChecked) {
  FakePushService service;
  TempDir dir;
  auto key = loadPushKey(dir.file("push-key.pem"));
  ASSERT_TRUE(key.has_value());
  std::vector<std::string> asked;
  PushReach reach{
      .loopback = true,
      .resolve = [&](const std::string& host) -> Result<std::vector<net::IPAddress>> {
        asked.push_back(host);
        return std::vector{*net::numericHost(asked.size() == 1 ? "127.0.0.1" : "10.0.0.1")};
      }};
  PushSender sender(std::move(*key), "https://maker.example", kPushLimit, reach);
  auto record = pushSubscription(service.subscribe("/push/fcm/201/pinned"), true);
  ASSERT_TRUE(record.has_value());
  PushSubscription sub = subscriptionOf(*record);
  sub.endpoint.replace(sub.endpoint.find("127.0.0.1"), 9, "push.test");
  PushNote n{"t", "b", "push-on", "", ""};

  auto first = sender.Send(sub, n);
  EXPECT_TRUE(first.has_value()) << first.error().Message;
  auto second = sender.Send(sub, n);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message, "push: the endpoint's host resolves to a private address");
  EXPECT_EQ(asked, (std::vector<std::string>{"push.test", "push.test"}));
  EXPECT_EQ(service.received().size(), 1u) << "the refused message never left";
}

// What a message may connect to, for the hosts an endpoint may have.
TEST(PushSend, EveryResolvedAddressMustBePublic) {
  auto answers = [](std::vector<std::string> texts) {
    return [texts](const std::string&) -> Result<std::vector<net::IPAddress>> {
      if (texts.empty()) return fail("cannot resolve");
      std::vector<net::IPAddress> out;
      for (const std::string& t : texts) out.push_back(*net::numericHost(t));
      return out;
    };
  };
  struct Case {
    std::string endpoint;
    std::vector<std::string> resolved;  // the resolver's answer; empty: it fails
    bool loopback;
    std::vector<std::string> connectTo;  // empty with `refused`: no pin needed
    bool refused;
  } cases[] = {
      {"https://push.example/x",
       {"93.184.216.34", "2606:4700::1111"},
       false,
       {"93.184.216.34", "2606:4700::1111"},
       false},
      {"https://push.example/x", {"93.184.216.34", "10.0.0.1"}, false, {}, true},
      {"https://push.example/x", {"::ffff:192.168.0.1"}, false, {}, true},
      {"https://push.example/x", {"127.0.0.1"}, false, {}, true},
      {"https://push.example/x", {"127.0.0.1"}, true, {"127.0.0.1"}, false},
      {"https://push.example/x", {"172.16.0.1"}, true, {}, true},
      {"https://push.example/x", {}, false, {}, true},
      {"https://93.184.216.34/x", {}, false, {}, false},
      {"https://10.0.0.1/x", {"93.184.216.34"}, false, {}, true},
      {"https://localhost/x", {"93.184.216.34"}, false, {}, true},
      {"https://xn--push-9ra.example/x", {"93.184.216.34"}, false, {"93.184.216.34"}, false},
      {"https://push\xc3\xa9.example/x", {"93.184.216.34"}, false, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto got = pushAddresses(c.endpoint,
                             PushReach{.loopback = c.loopback, .resolve = answers(c.resolved)});
    if (c.refused) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(*got, c.connectTo);
    }
  }
}

// Addresses of this machine pass the subscription check only where loopback is allowed;
// private ones never do.
TEST(PushSubscriptions, LoopbackEndpointsOnlyWhereAllowed) {
  Receiver r = randomReceiver();
  struct Case {
    std::string endpoint;
    bool withoutLoopback, withLoopback;
  } cases[] = {
      {"https://127.0.0.1:8443/x", false, true}, {"https://[::1]/x", false, true},
      {"https://localhost/x", false, true},      {"https://10.0.0.1/x", false, false},
      {"https:///nohost", false, false},         {"https://93.184.216.34/x", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    Value body = Value::object({{"endpoint", c.endpoint},
                                {"keys", Value::object({{"p256dh", r.p256dh}, {"auth", r.auth}})}});
    EXPECT_EQ(pushSubscription(body).has_value(), c.withoutLoopback);
    EXPECT_EQ(pushSubscription(body, true).has_value(), c.withLoopback);
  }
}

TEST(PushSend, ASilentServiceIsCutAtTheLimit) {
  FakePushService service;
  TempDir dir;
  PushSender sender = makeSender(dir, 500ms);
  auto record = pushSubscription(service.subscribe("/silent/x"), true);
  ASSERT_TRUE(record.has_value());
  auto r = sender.Send(subscriptionOf(*record), PushNote{"t", "b", "push-on", "", ""});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message.find("request failed"), std::string::npos) << r.error().Message;
}

}  // namespace
}  // namespace brevant
