/*
 * Turns one-time codes into device records and recognises those devices again on later requests.
 * Redeem, or AddComputer without a code, draws a random token, puts its digest in a record in
 * store_.Devices and hands the plain token back. Device later digests the token from the cookie
 * and looks for it in that list; Require adds an origin check before this and an admin check after
 * it. Records are shared: a view built on one edits the record in the list, and Flush then saves
 * it. Flush can let go of the lock, so what was read from the list before it may be out of date
 * afterwards.
 */
#include "server/core/auth.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "platform/host.h"
#include "server/core/record_views.h"
#include "server/core/texts.h"

namespace brevant {
namespace {

constexpr std::string_view kAndroid = "Android";

constexpr int64_t kDeviceLabelMax = 50;
constexpr size_t kDeviceIdBytes = 12;
constexpr size_t kDeviceTokenBytes = 32;
// At six bits a character, 24 bytes make a code of 32 characters, and the 32 bytes of a device
// token make 43.
constexpr size_t kPairingCodeBytes = 24;

// 12 random bytes as 24 lower-case hexadecimal characters.
std::string newDeviceId() {
  unsigned char b[kDeviceIdBytes];
  randomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof b);
  for (unsigned char c : b) {
    // High half first, so 0xA7 becomes "a7". The byte is unsigned, which keeps the index within 0
    // to 15.
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
  }
  return out;
}

// The first cookie of the name in the request's Cookie headers, quotes removed; "" when
// there is none.
std::string cookieValue(const net::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      // Without a further semicolon the part is the whole remainder, and the emptied rest ends the
      // loop.
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      // The whole name must match, with case, so "xbrevant_device" is not taken for
      // "brevant_device".
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view value = part.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // An empty value also ends the search; loginToken then tries the other cookie name.
      return std::string(value);
    }
  }
  return "";
}

}  // namespace

// ---- request helpers ----

net::RequestContext fromTunnel(net::RequestContext ctx) {
  ctx.tunnelKey = true;
  return ctx;
}

bool viaTunnel(const net::Request& r) { return r.ctx.tunnelKey; }

std::string loginToken(const net::Request& r) {
  for (std::string_view name : {kDeviceCookie, kEarlierDeviceCookie}) {
    std::string value = cookieValue(r, name);
    if (!value.empty()) return value;
  }
  return "";
}

std::string deviceName(std::string_view label) {
  std::string out(trim(label));
  // Cutting after the trim keeps outer blanks from using up the 50 units. A cut can fall inside a
  // surrogate pair.
  if (jsLen(out) > kDeviceLabelMax) out = jsSlice(out, 0, kDeviceLabelMax);
  if (out.empty()) return std::string(kDefaultDeviceName);
  return out;
}

std::string failureSource(std::string_view address) {
  // Any loopback address is this PC, whatever source address a local program binds.
  std::string host(address);
  if (host == "localhost") return std::string(kLoopbackSource);
  in_addr v4;
  // Only a complete address parses, so "127.0.0.1.evil.example" falls through to the end and is
  // returned unchanged.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) == 127) return std::string(kLoopbackSource);
    return host;
  }
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return std::string(kLoopbackSource);
    // A mapped address holds its IPv4 part in the last four bytes, so byte 12 is the first octet.
    if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) return std::string(kLoopbackSource);
  }
  return host;
}

std::string pcName() {
  std::string name = platform::hostName();
  return name.empty() ? std::string(kDefaultPCName) : name;
}

// Relabels the shared records in place and returns those that stay. Named records pass untouched,
// because a user's own label may equal an old default.
Array tidyDevices(Array devices) {
  Array kept;
  kept.reserve(devices.size());
  for (const Value& record : devices) {
    Device d(record);
    if (d.named()) {
      kept.push_back(record);
      continue;
    }
    const std::string& label = d.label();
    bool admin = d.admin();
    if (!admin && label == kOldPhoneLabel) continue;
    if (admin && label == kDefaultPCName) {
      d.setLabel(pcName());
    } else if (label.ends_with(kRelaySuffix)) {
      // "Android · 릴레이" loses its suffix and becomes "안드로이드 폰", while "iPhone · 릴레이" becomes just
      // "iPhone".
      std::string phone = label.substr(0, label.size() - kRelaySuffix.size());
      d.setLabel(phone == kAndroid ? std::string(kAndroidPhone) : phone);
    }
    kept.push_back(record);
  }
  return kept;
}

// ---- Auth ----

std::unique_ptr<Auth> Auth::NewAuth(Store& store, int port, std::string_view bootstrap) {
  std::unique_ptr<Auth> a(new Auth(store, port));
  if (!bootstrap.empty()) {
    a->bootstrap_ = digest(bootstrap);
    a->bootstrapExpires_ = nowMillis() + kSetupTokenLifetimeMs;
  }
  return a;
}

void Auth::SetBootstrap(Locked&, std::string_view token) {
  // An empty token would otherwise make the digest of "" an admin code.
  if (token.empty()) {
    // Redeem takes an empty digest to mean that no setup token is open, whatever the expiry still
    // says.
    bootstrap_.clear();
    return;
  }
  bootstrap_ = digest(token);
  bootstrapExpires_ = nowMillis() + kSetupTokenLifetimeMs;
}

Result<std::string> Auth::Origin(const net::Request& r) const {
  if (viaTunnel(r)) return std::string(kTunnelOrigin);
  std::string port = std::to_string(port_);
  if (r.host == "127.0.0.1:" + port || r.host == "localhost:" + port) return "http://" + r.host;
  return fail(ErrorKind::Forbidden, std::string(kHostRefused));
}

Result<std::string> Auth::SameOrigin(const net::Request& r) const {
  auto origin = Origin(r);
  if (!origin) return origin;
  if (viaTunnel(r)) return origin;
  // The header is compared with the request's own Host, so a page opened on localhost cannot post
  // to 127.0.0.1.
  if (!r.header.Has("Origin") || r.header.Get("Origin") != *origin) {
    return fail(ErrorKind::Forbidden, std::string(kOriginRefused));
  }
  return origin;
}

Value Auth::Device(Locked& lock, const net::Request& r) {
  std::string token = loginToken(r);
  if (token.empty()) return nullptr;
  std::string hash = digest(token);
  auto now = static_cast<double>(nowMillis());
  Value device;
  for (const Value& d : store_.Devices) {
    // A record expiring exactly now is no longer valid, and the search goes on past it. The name
    // is qualified because inside Auth plain Device is the member function.
    if (brevant::Device record(d); record.hash() == hash && record.expires() > now) {
      device = d;
      break;
    }
  }
  if (device.isNull()) return nullptr;
  keepAlive(lock, device);
  // A renewal saves the devices, which lets go of the lock: the device may have been
  // removed meanwhile.
  for (const Value& d : store_.Devices) {
    // Compares identity, not id: only the very record found above counts.
    if (d.sameObj(device)) {
      if (r.ctx.devicePaired) r.ctx.devicePaired();
      return device;
    }
  }
  return nullptr;
}

void Auth::keepAlive(Locked& lock, const Value& device) {
  int64_t now = nowMillis();
  brevant::Device record(device);
  // With exactly 29 days left the device is renewed, with one millisecond more it is not. A device
  // in steady use is therefore saved about once a day, not on each request.
  if (record.expires() - static_cast<double>(now) > static_cast<double>(kRenewBelowMs)) return;
  record.setExpires(static_cast<double>(now + kDeviceLifetimeMs));
  record.setUsedAt(nowISO());
  (void)store_.Flush(lock);  // a failed save is logged by the state file and retried later
}

Result<Value> Auth::Require(Locked& lock, const net::Request& r, bool admin) {
  // Checked first, so a foreign host is refused before its cookie can renew a device.
  if (auto origin = Origin(r); !origin) return std::unexpected(origin.error());
  Value d = Device(lock, r);
  if (d.isNull()) return fail(ErrorKind::Unauthenticated, std::string(kNotPaired));
  if (admin && !brevant::Device(d).admin())
    return fail(ErrorKind::Forbidden, std::string(kAdminOnly));
  return d;
}

Value Auth::Mint(Locked&) {
  std::string code = randomToken(kPairingCodeBytes);
  int64_t expires = nowMillis() + kPairingCodeLifetimeMs;
  // Only the digest stays, so the code cannot be shown again. Codes minted earlier remain open
  // until they expire.
  codes_.insert_or_assign(digest(code), expires);
  return Value::object({{"code", code}, {"expires", static_cast<double>(expires)}});
}

Value Auth::newRecord(std::string_view token, std::string_view label, bool admin) {
  return Value::object({
      {key::id, newDeviceId()},
      {key::hash, digest(token)},
      {key::label, std::string(label)},
      {key::admin, admin},
      {key::createdAt, nowISO()},
      {key::expires, static_cast<double>(nowMillis() + kDeviceLifetimeMs)},
  });
}

// Until a code is accepted only the failure counter changes; after that no step returns an error.
Result<NewDevice> Auth::Redeem(Locked& lock, std::string_view code, std::string_view label,
                               std::string_view address, const Value& current) {
  int64_t now = nowMillis();
  // The code is looked at before the lockout, so that wrong guesses from anywhere never
  // keep the right code out: the lockout slows guessing and refuses only attempts that
  // would fail. Only digests are compared, so the time a comparison takes tells nothing
  // about how close a guess came to a code.
  std::string d = digest(code);
  bool admin = !bootstrap_.empty() && bootstrap_ == d && bootstrapExpires_ > now;
  auto c = admin ? codes_.end() : codes_.find(d);
  if (!admin && (c == codes_.end() || c->second <= now)) {
    std::string source = failureSource(address);
    auto f = failures_.find(source);
    // A counter whose window has ended is ignored, and the next failure starts again at 1.
    bool counting = f != failures_.end() && f->second.until > now;
    if (counting && f->second.count >= kFailureLimit) {
      return fail(ErrorKind::TooMany, std::string(kTooManyAttempts));  // the counter stays as it is
    }
    int count = counting ? f->second.count + 1 : 1;
    // Each counted failure moves the end of the window, so failures 59 s apart still add up.
    failures_.insert_or_assign(std::move(source), FailureCount{count, now + kFailureWindowMs});
    return fail(ErrorKind::Unauthenticated, std::string(kCodeSpent));
  }
  // The code is spent before Flush lets go of the lock; otherwise a second request could redeem it
  // during the save.
  if (admin) {
    bootstrap_.clear();  // single use
  } else {
    codes_.erase(c);  // single use
  }

  NewDevice made;
  made.token = randomToken(kDeviceTokenBytes);
  made.device = newRecord(made.token, deviceName(admin ? pcName() : std::string(label)), admin);
  const Value& rec = made.device;
  // A view on the record that is returned and stored, so the name changes below reach both.
  brevant::Device fresh(rec);

  // The same phone pairing again: its old record goes, its name stays.
  if (brevant::Device was(current); was.exists() && !admin && !was.admin()) {
    if (was.named()) {
      fresh.setLabel(was.label());
      fresh.setNamed();
    }
    removeDevice(lock, was.id());
  }
  // A new admin device replaces every earlier one; the first named one passes its name on.
  if (admin) {
    Array kept;
    for (const Value& record : store_.Devices) {
      brevant::Device old(record);
      if (!old.admin()) {
        kept.push_back(record);
        continue;
      }
      replaced_.push_back(old.id());
      if (!fresh.named() && old.named()) {
        fresh.setLabel(old.label());
        fresh.setNamed();
      }
    }
    store_.Devices = std::move(kept);
  }
  // Appended after the loop, which would otherwise take the new admin record for an old one.
  store_.Devices.push_back(rec);
  (void)store_.Flush(lock);
  return made;
}

NewDevice Auth::AddComputer(Locked& lock, std::string_view label) {
  NewDevice made;
  made.token = randomToken(kDeviceTokenBytes);
  made.device = newRecord(made.token, deviceName(label), false);
  brevant::Device(made.device).setComputer();
  store_.Devices.push_back(made.device);
  (void)store_.Flush(lock);
  return made;
}

std::vector<std::string> Auth::TakeReplaced(Locked&) { return std::exchange(replaced_, {}); }

// Does not save, so the lock stays held and Redeem can write the removal and the new record
// together.
void Auth::removeDevice(Locked&, std::string_view id) {
  std::erase_if(store_.Devices, [&](const Value& d) { return brevant::Device(d).id() == id; });
}

bool Auth::NameDevice(Locked& lock, std::string_view id, std::string_view label) {
  for (const Value& record : store_.Devices) {
    brevant::Device d(record);
    if (d.id() != id) continue;
    d.setLabel(deviceName(label));
    d.setNamed();
    (void)store_.Flush(lock);
    // Leaving right after the save also avoids walking on through a list that may have changed
    // meanwhile.
    return true;
  }
  return false;
}

void Auth::ReportModel(Locked& lock, const Value& device, std::string_view model) {
  brevant::Device record(device);
  if (record.named() || record.admin()) return;
  std::string label = deviceName(model);
  // A blank model comes back as the default name and must not replace a better label. An unchanged
  // label needs no save.
  if (label == kDefaultDeviceName || label == record.label()) return;
  // The record is not marked as named, so a later report can still change the label.
  record.setLabel(label);
  (void)store_.Flush(lock);
}

std::string Auth::Cookie(std::string_view token, std::string_view origin) {
  // Max-Age is in seconds: 30 * 24 * 60 * 60 = 2,592,000, the same 30 days as kDeviceLifetimeMs.
  // Change them together.
  std::string c = std::string(kDeviceCookie) + "=" + std::string(token) +
                  "; HttpOnly; SameSite=Strict; Path=/; Max-Age=2592000";
  if (origin.size() >= 6 && origin.starts_with("https:")) c += "; Secure";
  return c;
}

Array Auth::PublicDevices(Locked&) const {
  Array out;
  out.reserve(store_.Devices.size());
  for (const Value& d : store_.Devices) {
    // Copies into a new object, because removing keys from the shared record would change the
    // stored device.
    Value view = Value::object();
    if (d.isObject()) {
      for (const auto& [key, value] : d.asObject()) {
        if (key != key::hash && key != key::push) view.set(key, value);
      }
    }
    view.set("notifications", brevant::Device(d).hasPush());
    out.push_back(view);
  }
  return out;
}

void Auth::Prune(Locked& lock) {
  int64_t now = nowMillis();
  Array kept = dropExpired(store_.Devices, now);
  if (kept.size() != store_.Devices.size()) {
    store_.Devices = std::move(kept);
    (void)store_.Flush(lock);
  }
  // A code expiring exactly now stays until the next run, but Redeem already refuses it.
  std::erase_if(codes_, [&](const auto& c) { return c.second < now; });
  std::erase_if(failures_, [&](const auto& f) { return f.second.until < now; });
}

}  // namespace brevant
