/*
 * Exercises pairing, recognition, renewal, naming and clean-up of devices through an App with a
 * temporary data folder and a clock that moves only when told. Records are either put straight
 * into the store with add() or made through Redeem and AddComputer. Values share their records
 * with the store, so a test can keep one and watch Auth change it, and it reads state.json where
 * the save itself matters. Time limits are checked on both sides of the exact millisecond. Cases
 * that spend codes, fill failure counters or move the clock build their own Harness, since all of
 * these carry over within one.
 */
#include "server/core/auth.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/clock.h"
#include "platform/host.h"
#include "server/core/app.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::TempDir;

// The request helpers and case tables spell this port out as text, so a new value has to be
// entered there too.
constexpr int kPort = 4317;
constexpr int64_t kStart = 1'767'225'600'000;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 24LL * 60 * 60 * 1000;
constexpr std::string_view kSetup = "the-setup-token";

// An application with its store in a temporary folder, a manual clock and Auth.
struct Harness {
  // Members are destroyed in reverse order. The clock and disk stand before the application so
  // that they outlive it, and the clock is in place before anything asks for the time.
  ManualClock clock{fromMillis(kStart)};
  ScopedClock use{clock};
  TempDir dir;
  LogLines log;
  testing::ScriptedDisk disk;
  std::unique_ptr<App> app;
  // Borrowed: the application owns Auth once setAuth has taken it.
  Auth* auth = nullptr;

  Harness() {
    Config cfg;
    cfg.DataDir = dir.file("data");
    cfg.Log = std::make_shared<Logger>(log.sink());
    AppOptions opts;
    opts.disk = &disk;
    app = testing::makeApp(cfg, opts);
    // The 15 minutes of the setup token start here, at kStart, because NewAuth reads the manual
    // clock.
    app->setAuth(Auth::NewAuth(app->store(), kPort, kSetup));
    auth = app->auth();
  }
  Locked lock() { return app->lock(); }
  Array& devices() { return app->store().Devices; }
  // Reads what is on disk, which differs from the records in memory until a save has run.
  std::string stateFile() { return testing::readText(dir.file("data/state.json")); }

  // A stored device whose token is the given text.
  Value add(std::string id, std::string_view token, bool admin, int64_t expiresIn,
            Value extra = Value::object()) {
    Value d = Value::object({{"id", id},
                             {"hash", digest(token)},
                             {"label", "기기 " + id},
                             {"admin", admin},
                             {"createdAt", nowISO()},
                             {"expires", static_cast<double>(nowMillis() + expiresIn)}});
    // Applied last, so extra can replace the default label as well as add keys such as "named" or
    // "push".
    assign(d, extra);
    devices().push_back(d);
    // The caller gets the same record the list holds, which is why tests can compare with sameObj
    // and see later changes. Nothing has been saved at this point.
    return d;
  }
};

net::Request local(std::string_view cookie = "", std::string_view host = "127.0.0.1:4317") {
  net::Request r;
  r.method = "GET";
  (void)r.setTarget("/api/hello");
  // Origin reads this field and not the header, so both are set to the same text.
  r.host = std::string(host);
  r.header.Add("Host", host);
  if (!cookie.empty()) r.header.Add("Cookie", cookie);
  return r;
}

net::Request tunnelled(std::string_view cookie = "") {
  net::Request r;
  r.method = "GET";
  (void)r.setTarget("/api/hello");
  r.remoteAddr = "tunnel";
  // The host stays empty, so only the tunnel marker can make Auth::Origin accept this request.
  r.ctx = fromTunnel(r.ctx);
  if (!cookie.empty()) r.header.Add("Cookie", cookie);
  return r;
}

std::string cookie(std::string_view token) { return "brevant_device=" + std::string(token); }

// ---- where a request comes from ----

TEST(AuthOrigin, OnlyTheLoopbackHostsWithThePortPass) {
  // One harness is enough for the table, because Origin depends only on the port and the request
  // and changes nothing.
  Harness h;
  struct Case {
    std::string host;
    bool ok;
  } cases[] = {
      {"127.0.0.1:4317", true},
      {"localhost:4317", true},
      {"LOCALHOST:4317", false},  // exact comparison
      {"127.0.0.1", false},  // no port
      {"127.0.0.1:4318", false},  // another port
      {"127.0.0.1:04317", false},
      {"evil.example:4317", false},  // a rebinding name that resolves to 127.0.0.1
      {"127.0.0.1.nip.io:4317", false},
      {"localhost.:4317", false},
      {"localhost:4317.evil.example", false},
      {"[::1]:4317", false},
      {"0.0.0.0:4317", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto origin = h.auth->Origin(local("", c.host));
    // Has to stop the test on a mismatch, since the branches below read either the value or the
    // error.
    ASSERT_EQ(origin.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*origin, "http://" + c.host);
    } else {
      EXPECT_EQ(origin.error().Kind, ErrorKind::Forbidden);
      EXPECT_EQ(origin.error().Message, "허용되지 않은 접속 주소입니다.");
    }
  }
  // A tunnelled request needs no Host and gets the fixed https origin.
  auto t = h.auth->Origin(tunnelled());
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with("https:"));
}

TEST(AuthOrigin, SameOriginWantsTheOriginHeaderOfTheSameHost) {
  // The "other loopback name" row is the subtle one: both names lead to this PC, yet the header
  // must repeat the very host the request was sent to.
  Harness h;
  struct Case {
    const char* name;
    std::string host;
    std::string origin;  // "" for none
    bool ok;
  } cases[] = {
      {"same", "127.0.0.1:4317", "http://127.0.0.1:4317", true},
      {"localhost", "localhost:4317", "http://localhost:4317", true},
      {"other loopback name", "127.0.0.1:4317", "http://localhost:4317", false},
      {"missing", "127.0.0.1:4317", "", false},
      {"null", "127.0.0.1:4317", "null", false},
      {"foreign site", "127.0.0.1:4317", "http://evil.example", false},
      {"https", "127.0.0.1:4317", "https://127.0.0.1:4317", false},
      {"trailing slash", "127.0.0.1:4317", "http://127.0.0.1:4317/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request r = local("", c.host);
    r.method = "POST";
    // An empty text adds no header at all, which makes the "missing" row test absence and not an
    // empty value.
    if (!c.origin.empty()) r.header.Add("Origin", c.origin);
    auto got = h.auth->SameOrigin(r);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.error().Kind, ErrorKind::Forbidden);
      EXPECT_EQ(got.error().Message, "이 앱 화면에서 다시 시도해 주세요.");
    }
  }
  // The host check comes first; a tunnelled request is not compared at all.
  net::Request rebound = local("", "evil.example:4317");
  // Host and Origin agree with each other here, so a refusal can come only from the host check.
  // The message expected below tells which of the two checks answered.
  rebound.header.Add("Origin", "http://evil.example:4317");
  EXPECT_EQ(h.auth->SameOrigin(rebound).error().Message, "허용되지 않은 접속 주소입니다.");
  net::Request phone = tunnelled();
  phone.header.Add("Origin", "https://anything.example");
  EXPECT_TRUE(h.auth->SameOrigin(phone));
}

// ---- finding and renewing the device ----

TEST(AuthDevice, TheTokenComesFromEitherCookieName) {
  Harness h;
  // With 20 days left the first lookup of each record also renews it. That changes its expiry but
  // not which record is found.
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "new-token", false, 20 * kDay);
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "old-token", false, 20 * kDay);
  struct Case {
    const char* cookies;
    const char* id;  // "" for none
  } cases[] = {
      {"brevant_device=new-token", "aaaaaaaaaaaaaaaaaaaaaaaa"},
      {"orvo_device=old-token", "bbbbbbbbbbbbbbbbbbbbbbbb"},
      {"brevant_device=; orvo_device=old-token", "bbbbbbbbbbbbbbbbbbbbbbbb"},
      {"orvo_device=old-token; brevant_device=new-token", "aaaaaaaaaaaaaaaaaaaaaaaa"},
      {"other=1;brevant_device=\"new-token\"", "aaaaaaaaaaaaaaaaaaaaaaaa"},
      {"brevant_device=unknown", ""},
      {"xbrevant_device=new-token", ""},
  };
  Locked lock = h.lock();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookies);
    Value d = h.auth->Device(lock, local(c.cookies));
    // A null device reads as an empty id, which is how the rows without a match pass.
    EXPECT_EQ(str(d, "id"), c.id);
  }
  // The first Cookie header with the name counts, as a browser sends one.
  net::Request two = local("brevant_device=new-token");
  two.header.Add("Cookie", "brevant_device=old-token");
  // If the later header counted, "old-token" would lead to the other record.
  EXPECT_EQ(str(h.auth->Device(lock, two), "id"), "aaaaaaaaaaaaaaaaaaaaaaaa");
}

TEST(AuthDevice, AnExpiredRecordIsPassedOver) {
  // Both records carry the same token, and the expired one stands first. The lookup must go on
  // past it and not stop at the first matching hash.
  Harness h;
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "token", false, 0);  // expires now: no longer valid
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "token", false, 10 * kDay);
  Locked lock = h.lock();
  EXPECT_EQ(str(h.auth->Device(lock, local(cookie("token"))), "id"), "bbbbbbbbbbbbbbbbbbbbbbbb");
}

TEST(AuthDevice, RenewsWhenTwentyNineDaysOrFewerAreLeft) {
  struct Case {
    int64_t left;
    // The first two rows sit on the limit and one millisecond above it. The last shows that a
    // device with a single millisecond left is still valid and gets the full 30 days.
    bool renewed;
  } cases[] = {{29 * kDay, true}, {29 * kDay + 1, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left);
    // Each row needs its own store, as a renewal changes the record and the file.
    Harness h;
    Value d = h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "token", false, c.left);
    Locked lock = h.lock();
    Value found = h.auth->Device(lock, local(cookie("token")));
    // The lookup returns the stored record itself, so the checks on d below see what the renewal
    // wrote.
    ASSERT_TRUE(found.sameObj(d));
    int64_t now = nowMillis();
    if (c.renewed) {
      EXPECT_EQ(num(d, "expires"), static_cast<double>(now + 30 * kDay));
      EXPECT_EQ(str(d, "usedAt"), nowISO());
      EXPECT_NE(h.stateFile().find(std::to_string(now + 30 * kDay)), std::string::npos)
          << "the renewal is saved at once";
    } else {
      EXPECT_EQ(num(d, "expires"), static_cast<double>(now + c.left));
      EXPECT_FALSE(d.contains("usedAt"));
    }
  }
}

TEST(AuthDevice, ADeviceRemovedWhileItsRenewalIsSavedIsNotPaired) {
  // A renewal is saved at once, and the save lets go of the lock.
  Harness h;
  // One millisecond left forces the lookup to renew, and thus to save.
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "token", false, 1);
  // Starts as an object, so a null at the end can only have come from Device.
  Value found = Value::object();
  // The second function can take the lock only because the save has let go of it. When the save
  // returns, Device searches the list again, misses the record and reports no device.
  h.disk.whileWriteHeld(
      [&] {
        Locked lock = h.lock();
        found = h.auth->Device(lock, local(cookie("token")));
      },
      [&] {
        Locked lock = h.lock();
        h.auth->removeDevice(lock, "aaaaaaaaaaaaaaaaaaaaaaaa");
      });
  EXPECT_TRUE(found.isNull()) << stringify(found);
}

TEST(AuthDevice, RequireChecksHostDeviceAndAdmin) {
  // The row with the admin cookie on a foreign host fixes the order of the checks: the cookie
  // would pass the other two, so the host message shows that the origin is looked at first.
  Harness h;
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "phone", false, 10 * kDay);
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "pc", true, 10 * kDay);
  Locked lock = h.lock();
  struct Case {
    const char* name;
    net::Request r;
    bool admin;
    std::optional<ErrorKind> kind;  // none: passes
    const char* message;
  } cases[] = {
      {"no device", local(), false, ErrorKind::Unauthenticated,
       "PC에서 기기 연결 코드를 발급해 주세요."},
      {"phone", local(cookie("phone")), false, std::nullopt, ""},
      {"phone on an admin route", local(cookie("phone")), true, ErrorKind::Forbidden,
       "PC의 관리 화면에서만 할 수 있습니다."},
      {"admin", local(cookie("pc")), true, std::nullopt, ""},
      {"admin from a foreign host", local(cookie("pc"), "evil.example:4317"), true,
       ErrorKind::Forbidden, "허용되지 않은 접속 주소입니다."},
      {"phone through the tunnel", tunnelled(cookie("phone")), false, std::nullopt, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = h.auth->Require(lock, c.r, c.admin);
    if (!c.kind) {
      EXPECT_TRUE(got);
    } else {
      // Stops here on an unexpected pass, because error() may be read only from a failed result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, *c.kind);
      EXPECT_EQ(got.error().Message, c.message);
    }
  }
}

// ---- pairing ----

TEST(AuthPairing, TheSetupTokenWorksOnceWithinFifteenMinutes) {
  {
    Harness h;
    // The token expires at kStart + 15 min and must be later than now, so 14:59.999 is the last
    // moment it works. The next block tries exactly 15:00.
    h.clock.advance(15min - 1ms);
    Locked lock = h.lock();
    auto first = h.auth->Redeem(lock, kSetup, "", "127.0.0.1", nullptr);
    ASSERT_TRUE(first) << first.error().Message;
    EXPECT_TRUE(boolean(first->device, "admin"));
    EXPECT_EQ(str(first->device, "label"), pcName());
    // The accepted token was erased, so the same text now counts as a wrong code and gives
    // Unauthenticated.
    auto second = h.auth->Redeem(lock, kSetup, "", "127.0.0.1", nullptr);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Kind, ErrorKind::Unauthenticated);
    EXPECT_EQ(second.error().Message, "코드가 만료되었거나 이미 사용됐습니다.");
  }
  {
    Harness h;
    h.clock.advance(15min);
    Locked lock = h.lock();
    auto late = h.auth->Redeem(lock, kSetup, "", "127.0.0.1", nullptr);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().Kind, ErrorKind::Unauthenticated);
    // A refused code leaves the device list as it was.
    EXPECT_TRUE(h.devices().empty());
  }
  {
    Harness h;
    Locked lock = h.lock();
    h.auth->SetBootstrap(lock, "next-token");
    EXPECT_FALSE(h.auth->Redeem(lock, kSetup, "", "127.0.0.1", nullptr)) << "replaced at once";
    EXPECT_TRUE(h.auth->Redeem(lock, "next-token", "", "127.0.0.1", nullptr));
    // Without the special case for an empty token, the digest of "" would be stored, and the empty
    // code below would then make an admin device.
    h.auth->SetBootstrap(lock, "");
    EXPECT_FALSE(h.auth->Redeem(lock, "", "", "127.0.0.1", nullptr)) << "no setup token, no code";
  }
}

TEST(AuthPairing, APairingCodeWorksOnceWithinFiveMinutes) {
  Harness h;
  Locked lock = h.lock();
  Value minted = h.auth->Mint(lock);
  std::string code = str(minted, "code");
  EXPECT_EQ(code.size(), 32u);
  EXPECT_EQ(num(minted, "expires"), static_cast<double>(kStart + 5 * 60 * 1000));
  // Leaves one millisecond of the five minutes.
  h.clock.advance(5min - 1ms);
  auto phone = h.auth->Redeem(lock, code, "  갤럭시  ", "10.0.0.2", nullptr);
  ASSERT_TRUE(phone);
  EXPECT_FALSE(boolean(phone->device, "admin"));
  // The blanks around the label are gone, since Redeem stores it through deviceName.
  EXPECT_EQ(str(phone->device, "label"), "갤럭시");
  EXPECT_EQ(str(phone->device, "id").size(), 24u);
  EXPECT_EQ(str(phone->device, "id").find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(phone->token.size(), 43u);
  EXPECT_EQ(num(phone->device, "expires"), static_cast<double>(nowMillis() + 30 * kDay));
  // The code was erased when it was redeemed; it would still have had a millisecond to run.
  EXPECT_FALSE(h.auth->Redeem(lock, code, "again", "10.0.0.2", nullptr)) << "single use";

  Value late = h.auth->Mint(lock);
  // The second code was minted after the first advance, so its own five minutes end exactly now,
  // and a code must expire later than now to work.
  h.clock.advance(5min);
  EXPECT_FALSE(h.auth->Redeem(lock, str(late, "code"), "late", "10.0.0.3", nullptr));
  // The new device's token authorises it.
  EXPECT_EQ(str(h.auth->Device(lock, local(cookie(phone->token))), "id"), str(phone->device, "id"));
}

TEST(AuthPairing, TenFailuresLockAnAddressForSixtySeconds) {
  Harness h;
  Locked lock = h.lock();
  // The default address makes the calls share one counter unless a test names another source.
  auto attempt = [&](std::string_view code, std::string_view address = "10.0.0.9") {
    return h.auth->Redeem(lock, code, "폰", address, nullptr);
  };
  // The failures fall at 0, 59, 118 and so on up to 531 s. Each moves the window's end to 60 s
  // after itself, so all ten add up although they span almost nine minutes, and the last end is
  // 591 s.
  for (int i = 0; i < 10; ++i) {
    auto r = attempt("wrong");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind, ErrorKind::Unauthenticated) << "attempt " << i + 1;
    h.clock.advance(59s);  // each within 60 s of the last
  }
  // The loop also advanced after the tenth failure, to 590 s; this returns to 531 s. The next step
  // then reaches 590.999 s, just inside the window.
  h.clock.advance(-59s);  // back to the moment of the tenth failure
  h.clock.advance(60s - 1ms);
  auto blocked = attempt("wrong");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Kind, ErrorKind::TooMany);
  EXPECT_EQ(blocked.error().Message, "연결 시도가 많습니다. 잠시 후 다시 시도해 주세요.");
  EXPECT_EQ(attempt("wrong", "10.0.0.8").error().Kind, ErrorKind::Unauthenticated)
      << "other addresses are not blocked";

  // At 591 s the window has ended. Had the refusal above moved the end, the attempts below would
  // still be answered with TooMany.
  h.clock.advance(1ms);  // 60 s after the tenth failure; the refused attempt did not extend it
  // After the window the count starts again at 1: nine more failures do not block.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(attempt("wrong").error().Kind, ErrorKind::Unauthenticated);
  EXPECT_TRUE(attempt(str(h.auth->Mint(lock), "code")));
  // A success did not reset the count: the tenth failure blocks.
  EXPECT_EQ(attempt("wrong").error().Kind, ErrorKind::Unauthenticated);
  // Nine failures from the loop and the one just above make ten, so this eleventh wrong code is
  // refused. Had the pairing cleared the counter, it would be only the second.
  EXPECT_EQ(attempt("wrong").error().Kind, ErrorKind::TooMany);
}

// While loopback guessing is locked out, the right code still pairs from any loopback
// address, and wrong codes from every loopback address meet the one shared counter.
TEST(AuthPairing, TheLockoutRefusesOnlyWrongCodesAndLoopbackSharesOneCounter) {
  enum Code { kSetupToken, kPairingCode, kWrong };
  struct Case {
    const char* name;
    Code code;
    std::string address;
    std::optional<ErrorKind> kind;  // none: paired
  } cases[] = {
      {"setup token from the locked address", kSetupToken, "127.0.0.1", std::nullopt},
      {"pairing code from the locked address", kPairingCode, "127.0.0.1", std::nullopt},
      {"setup token from another loopback address", kSetupToken, "127.0.0.2", std::nullopt},
      {"wrong code from the locked address", kWrong, "127.0.0.1", ErrorKind::TooMany},
      {"wrong code from 127.0.0.2", kWrong, "127.0.0.2", ErrorKind::TooMany},
      {"wrong code from the top of 127/8", kWrong, "127.255.255.254", ErrorKind::TooMany},
      {"wrong code from ::1", kWrong, "::1", ErrorKind::TooMany},
      {"wrong code from a mapped 127 address", kWrong, "::ffff:127.0.0.3", ErrorKind::TooMany},
      {"wrong code from localhost", kWrong, "localhost", ErrorKind::TooMany},
      {"wrong code from the LAN", kWrong, "10.0.0.2", ErrorKind::Unauthenticated},
      {"wrong code from 128.0.0.1", kWrong, "128.0.0.1", ErrorKind::Unauthenticated},
      {"wrong code from ::2", kWrong, "::2", ErrorKind::Unauthenticated},
      {"wrong code through the tunnel", kWrong, "tunnel", ErrorKind::Unauthenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each row, because a row may spend a code and always fills the loopback counter.
    Harness h;
    Locked lock = h.lock();
    // Minted before the failures and open for five minutes, so it is still valid when the row uses
    // it 30 s later.
    std::string pairing = str(h.auth->Mint(lock), "code");
    // The clock stands still here, so all ten failures happen at kStart and the window ends at
    // kStart + 60 s.
    for (int i = 0; i < 10; ++i) {
      ASSERT_EQ(h.auth->Redeem(lock, "wrong", "", "127.0.0.1", nullptr).error().Kind,
                ErrorKind::Unauthenticated);
    }
    // Halfway through the window, where another wrong code from loopback is refused.
    h.clock.advance(30s);
    std::string code = c.code == kSetupToken    ? std::string(kSetup)
                       : c.code == kPairingCode ? pairing
                                                : std::string("still wrong");
    auto got = h.auth->Redeem(lock, code, "폰", c.address, nullptr);
    if (!c.kind) {
      ASSERT_TRUE(got) << got.error().Message;
      // The kind of code alone decides whether the new device is an admin; the address plays no
      // part.
      EXPECT_EQ(boolean(got->device, "admin"), c.code == kSetupToken);
      EXPECT_EQ(str(h.auth->Device(lock, local(cookie(got->token))), "id"), str(got->device, "id"));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Kind, *c.kind);
    }
    // Neither a pairing nor a refusal touched the counter: it ends 60 s after the tenth
    // failure, and the next failure counts from 1 again.
    h.clock.advance(30s - 1ms);
    // This is kStart + 59.999 s, still locked out, even in rows where a valid code has paired in
    // between.
    EXPECT_EQ(h.auth->Redeem(lock, "wrong", "", "127.0.0.1", nullptr).error().Kind,
              ErrorKind::TooMany);
    // Reaches the end exactly. A window counts only while its end is later than now, so the next
    // wrong code starts a new count.
    h.clock.advance(1ms);
    EXPECT_EQ(h.auth->Redeem(lock, "wrong", "", "127.0.0.1", nullptr).error().Kind,
              ErrorKind::Unauthenticated);
  }
}

TEST(AuthPairing, FailureSourcesFoldEveryLoopbackAddress) {
  // The long spelling of ::1 is folded as well, because the address is parsed and not compared as
  // text.
  for (std::string_view a : {"127.0.0.1", "127.0.0.2", "127.1.2.3", "::1", "0:0:0:0:0:0:0:1",
                             "::ffff:127.0.0.1", "localhost"}) {
    EXPECT_EQ(failureSource(a), "loopback") << a;
  }
  // These come back exactly as given. A mapped address outside 127/8 keeps its IPv6 form, and a
  // host name that merely begins like a loopback address does not parse as one.
  for (std::string_view a : {"10.0.0.2", "126.255.255.255", "128.0.0.1", "::2", "fe80::1",
                             "::ffff:10.0.0.1", "tunnel", "127.0.0.1.evil.example"}) {
    EXPECT_EQ(failureSource(a), a) << a;
  }
}

TEST(AuthPairing, TheSetupTokenReplacesEveryAdminDevice) {
  Harness h;
  // The first admin has no name of its own and the second has, so the new device must look past
  // the first to find a name to take over.
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "pc1", true, 10 * kDay);
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "pc2", true, 10 * kDay,
        Value::object({{"label", "작업 PC"}, {"named", true}}));
  Value phone = h.add("cccccccccccccccccccccccc", "phone", false, 10 * kDay);
  Locked lock = h.lock();
  // Redeemed from a request that carries the phone's own cookie.
  auto made = h.auth->Redeem(lock, kSetup, "", "127.0.0.1", phone);
  ASSERT_TRUE(made);
  EXPECT_EQ(str(made->device, "label"), "작업 PC") << "the named admin's name carries over";
  EXPECT_TRUE(boolean(made->device, "named"));
  // Both admins are gone; the phone and the new admin remain, the new record at the end.
  ASSERT_EQ(h.devices().size(), 2u);
  EXPECT_TRUE(h.devices()[0].sameObj(phone)) << "the requester's own phone record stays";
  EXPECT_TRUE(h.devices()[1].sameObj(made->device));
  // The ids come in the order of the device list, unnamed admin first.
  EXPECT_EQ(h.auth->TakeReplaced(lock),
            (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}));
  // The first call emptied the list, so a replaced device is reported once.
  EXPECT_TRUE(h.auth->TakeReplaced(lock).empty());
}

TEST(AuthPairing, APhonePairingAgainLosesItsOldRecordAndKeepsItsName) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    Harness h;
    // The unnamed round shows that a label the user did not choose is not carried over.
    Value extra = named ? Value::object({{"label", "엄마 폰"}, {"named", true}}) : Value::object();
    Value old = h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "old", false, 10 * kDay, extra);
    Locked lock = h.lock();
    // The old record goes in as the device the request already carries; without it Redeem would
    // add a second record and leave the old one in place.
    auto made = h.auth->Redeem(lock, str(h.auth->Mint(lock), "code"), "새 기기", "10.0.0.2", old);
    ASSERT_TRUE(made);
    // One record remains: the old one was removed and the new one added.
    ASSERT_EQ(h.devices().size(), 1u);
    EXPECT_TRUE(h.devices()[0].sameObj(made->device));
    EXPECT_EQ(str(made->device, "label"), named ? "엄마 폰" : "새 기기");
    EXPECT_EQ(boolean(made->device, "named"), named);
  }
}

TEST(AuthPairing, AnotherPCGetsADeviceWithoutACode) {
  Harness h;
  Locked lock = h.lock();
  // The label passes through deviceName, as a phone's does, so its blanks are trimmed.
  NewDevice pc = h.auth->AddComputer(lock, "  거실 PC ");
  EXPECT_TRUE(boolean(pc.device, "computer"));
  EXPECT_FALSE(boolean(pc.device, "admin"));
  EXPECT_TRUE(pc.device.contains("admin")) << "admin is always written";
  EXPECT_EQ(str(pc.device, "label"), "거실 PC");
  // The token works like any other device token, here through the tunnel.
  EXPECT_EQ(str(h.auth->Device(lock, tunnelled(cookie(pc.token))), "id"), str(pc.device, "id"));
}

TEST(AuthPairing, TokensAndCodesAreStoredOnlyAsDigests) {
  Harness h;
  // Collects every plain secret the test uses, to look for each of them at the end.
  std::vector<std::string> secrets{std::string(kSetup)};
  {
    Locked lock = h.lock();
    std::string code = str(h.auth->Mint(lock), "code");
    secrets.push_back(code);
    // The setup token and the pairing code are both redeemed, so the paths that make an admin, a
    // phone and a computer all run before the file is checked.
    auto admin = h.auth->Redeem(lock, kSetup, "", "127.0.0.1", nullptr);
    auto phone = h.auth->Redeem(lock, code, "폰", "10.0.0.2", nullptr);
    ASSERT_TRUE(admin && phone);
    secrets.push_back(admin->token);
    secrets.push_back(phone->token);
    secrets.push_back(h.auth->AddComputer(lock, "PC").token);
    (void)h.auth->Redeem(lock, "a-wrong-guess", "", "10.0.0.3", nullptr);
    // A wrong guess must not show up either, as it may be a mistyped real code.
    secrets.push_back("a-wrong-guess");
    // Nothing has expired yet; the call is here so that anything it logs is searched too.
    h.auth->Prune(lock);
    (void)h.app->store().Flush(lock);
  }
  std::string state = h.stateFile();
  // Proves that the file was written and holds device records. Without this, the searches below
  // would also pass on an empty file.
  EXPECT_NE(state.find(str(h.devices()[0], "hash")), std::string::npos);
  for (const auto& s : secrets) {
    EXPECT_EQ(state.find(s), std::string::npos) << s;
    // The log is searched line by line for the same secrets, since a message could give away what
    // the file does not.
    for (const auto& line : h.log.lines()) EXPECT_EQ(line.find(s), std::string::npos) << line;
  }
}

// ---- names and labels ----

TEST(AuthNames, DeviceNameTrimsCutsAndFillsIn) {
  // The row of 50 letters between blanks keeps all of them because trimming comes before the cut.
  // In the last row 49 letters and an emoji make 51 UTF-16 units; the cut at 50 leaves half a
  // pair, which becomes the replacement character U+FFFD.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "연결된 기기"},
      {" \t\n ", "연결된 기기"},
      {"  폰  ", "폰"},
      {std::string(60, 'a'), std::string(50, 'a')},
      {" " + std::string(50, 'b') + " ", std::string(50, 'b')},
      {std::string(49, 'c') + "😀", std::string(49, 'c') + "\xEF\xBF\xBD"},  // a cut surrogate pair
  };
  for (const auto& c : cases) EXPECT_EQ(deviceName(c.in), c.out) << c.in;
}

TEST(AuthNames, AReportedModelNamesAPhoneUntilTheUserDoes) {
  Harness h;
  Value phone = h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "p", false, 10 * kDay);
  Value pc = h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "a", true, 10 * kDay);
  Locked lock = h.lock();
  h.auth->ReportModel(lock, phone, " Pixel 9 ");
  EXPECT_EQ(str(phone, "label"), "Pixel 9");
  EXPECT_NE(h.stateFile().find("Pixel 9"), std::string::npos) << "saved at once";
  h.auth->ReportModel(lock, phone, "  ");
  // deviceName turns the blank model into the default name, which ReportModel ignores.
  EXPECT_EQ(str(phone, "label"), "Pixel 9") << "a blank model changes nothing";
  h.auth->ReportModel(lock, phone, "Pixel 10");
  EXPECT_EQ(str(phone, "label"), "Pixel 10");
  // A reported model leaves the record unnamed, which is what allowed the second report to replace
  // the first.
  EXPECT_FALSE(phone.contains("named"));

  EXPECT_TRUE(h.auth->NameDevice(lock, "aaaaaaaaaaaaaaaaaaaaaaaa", "  내 폰 "));
  EXPECT_EQ(str(phone, "label"), "내 폰");
  EXPECT_TRUE(boolean(phone, "named"));
  // NameDevice marked the record as named, so from here on reports are ignored.
  h.auth->ReportModel(lock, phone, "Pixel 11");
  EXPECT_EQ(str(phone, "label"), "내 폰");
  h.auth->ReportModel(lock, pc, "Pixel 11");
  EXPECT_EQ(str(pc, "label"), "기기 bbbbbbbbbbbbbbbbbbbbbbbb") << "an admin never follows reports";
  // No record has this id, so nothing is renamed and the answer is false.
  EXPECT_FALSE(h.auth->NameDevice(lock, "cccccccccccccccccccccccc", "x"));
}

TEST(AuthNames, PublicDevicesHideSecretsAndShowNotifications) {
  Harness h;
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "p", false, 10 * kDay,
        Value::object({{"push", Value::object({{"endpoint", "https://push.example/x"}})}}));
  // This record has a push key holding null, which must count as no notifications and still be
  // left out of the view.
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "q", false, 10 * kDay, Value::object({{"push", nullptr}}));
  Locked lock = h.lock();
  Array list = h.auth->PublicDevices(lock);
  ASSERT_EQ(list.size(), 2u);
  for (const Value& d : list) {
    EXPECT_FALSE(d.contains("hash"));
    EXPECT_FALSE(d.contains("push"));
    EXPECT_TRUE(d.contains("label"));
  }
  EXPECT_TRUE(boolean(list[0], "notifications"));
  EXPECT_FALSE(boolean(list[1], "notifications"));
  // The view is built from new objects. If it shared the records, hiding the hash would remove it
  // from the store, and the device could no longer be recognised.
  EXPECT_TRUE(h.devices()[0].contains("hash")) << "the records themselves are untouched";
}

TEST(AuthNames, TheCookieIsSecureOnlyForHttpsOrigins) {
  EXPECT_EQ(Auth::Cookie("tok", "http://127.0.0.1:4317"),
            "brevant_device=tok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000");
  EXPECT_EQ(Auth::Cookie("tok", std::string(kTunnelOrigin)),
            "brevant_device=tok; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000; Secure");
  // Without the colon "https" is not an https origin, so the result equals the one for plain http.
  EXPECT_EQ(Auth::Cookie("tok", "https"), Auth::Cookie("tok", "http://x"));
}

// ---- clean-up ----

TEST(AuthCleanUp, PruneDropsExpiredDevicesAndSaves) {
  Harness h;
  // 1000 ms from now, exactly the second the clock is moved later. A record whose expiry equals
  // the current time must already go.
  h.add("aaaaaaaaaaaaaaaaaaaaaaaa", "p", false, 1000);
  h.add("bbbbbbbbbbbbbbbbbbbbbbbb", "q", false, 10 * kDay);
  Locked lock = h.lock();
  (void)h.app->store().Flush(lock);
  // Both records were saved just before this, so the id missing from the file at the end shows
  // that Prune itself saved.
  h.clock.advance(1s);
  h.auth->Prune(lock);
  ASSERT_EQ(h.devices().size(), 1u);
  EXPECT_EQ(str(h.devices()[0], "id"), "bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ(h.stateFile().find("aaaaaaaaaaaaaaaaaaaaaaaa"), std::string::npos);
}

TEST(AuthCleanUp, TidyRewritesOldDefaultLabels) {
  // Each rewritten label has a row beside it that must stay as it is: the same text on a named or
  // admin record, or plain "Android" without the relay suffix.
  struct Case {
    const char* name;
    bool admin;
    bool named;
    std::string label;
    std::string out;  // "" when the record is dropped
  } cases[] = {
      {"old phone default", false, false, "내 휴대폰", ""},
      {"named old phone default", false, true, "내 휴대폰", "내 휴대폰"},
      {"admin with the old phone default", true, false, "내 휴대폰", "내 휴대폰"},
      {"old PC default", true, false, "내 PC", pcName()},
      {"relay Android", false, false, "Android · 릴레이", "안드로이드 폰"},
      {"relay other", false, false, "iPhone · 릴레이", "iPhone"},
      {"named relay", false, true, "Android · 릴레이", "Android · 릴레이"},
      {"plain", false, false, "Android", "Android"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Value d = Value::object({{"id", "x"}, {"label", c.label}, {"admin", c.admin}});
    // The key is left out when false, as in records that were never named.
    if (c.named) d.set("named", true);
    Array out = tidyDevices(Array{d});
    if (c.out.empty()) {
      EXPECT_TRUE(out.empty());
    } else {
      ASSERT_EQ(out.size(), 1u);
      // Reads the returned record, which is the one passed in, relabelled in place.
      EXPECT_EQ(str(out[0], "label"), c.out);
    }
  }
}

TEST(AuthCleanUp, PCNameIsTheHostName) {
  // The host name differs between machines, so the expected value is taken from the same source
  // and the fallback covers a machine without one.
  std::string host = platform::hostName();
  EXPECT_FALSE(host.ends_with(".local"));
  EXPECT_EQ(pcName(), host.empty() ? "내 PC" : host);
}

}  // namespace
}  // namespace brevant
