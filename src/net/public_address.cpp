/*
 * Turns hosts into IPAddress values and judges where those lead. Numeric hosts go through
 * numericHost and names through systemResolve; both call getaddrinfo and copy the answer with
 * fromSockaddr, so the address checks compare bytes, whatever the spelling was. systemResolve
 * filters nothing by range: a caller has to pass each address it returns to publicAddress.
 * localHostName works on the name alone and resolves nothing.
 */
#include "net/public_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace brevant::net {
namespace {

// Frees the whole list from its head, so only the pointer getaddrinfo gave may be owned, not a
// later node.
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Anything but AF_INET6 is read as IPv4, so callers must pass one of these two families. An IPv6
// scope id is not kept.
IPAddress fromSockaddr(const sockaddr* sa) {
  IPAddress out;
  if (sa->sa_family == AF_INET6) {
    out.v6 = true;
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
  } else {
    std::memcpy(out.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  }
  return out;
}

// Whether the first bits of the address equal those of the prefix.
bool within(const std::array<uint8_t, 16>& bytes, std::initializer_list<uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++p, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((bytes[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

bool publicV4(const std::array<uint8_t, 16>& b) {
  static const struct {
    std::initializer_list<uint8_t> prefix;
    int bits;
  } kRefused[] = {
      {{0}, 8},  // this network
      {{10}, 8},  // private
      {{100, 64}, 10},  // shared address space (carrier NAT)
      {{127}, 8},  // loopback
      {{169, 254}, 16},  // link-local
      {{172, 16}, 12},  // private
      {{192, 168}, 16},  // private
      {{224}, 4},  // multicast
      {{240}, 4},  // reserved, and the broadcast address
  };
  for (const auto& r : kRefused) {
    if (within(b, r.prefix, r.bits)) return false;
  }
  return true;
}

// The IPv4 address carried in the last four bytes of an IPv6 one.
std::array<uint8_t, 16> embeddedV4(const std::array<uint8_t, 16>& b) {
  std::array<uint8_t, 16> out{};
  std::memcpy(out.data(), b.data() + 12, 4);
  return out;
}

}  // namespace

std::string IPAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (!inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf)) return "";
  return buf;
}

std::optional<IPAddress> numericHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // c_str() below would end at an embedded NUL, and only the part before it would be judged.
  if (host.empty() || host.find('\0') != std::string_view::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Keeps getaddrinfo from looking up names: one that is not a number fails at once.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(std::string(host).c_str(), nullptr, &hints, &found) != 0 || !found) {
    return std::nullopt;
  }
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  return fromSockaddr(found->ai_addr);
}

bool publicAddress(const IPAddress& a) {
  const auto& b = a.bytes;
  // IPv4 must leave here, since the prefixes below are meant for all sixteen bytes.
  if (!a.v6) return publicV4(b);
  // Unspecified, loopback and the old IPv4-compatible form.
  if (within(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return false;
  // IPv4-mapped, and the NAT64 prefix that a gateway turns into the IPv4 address.
  if (within(b, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, 96) ||
      within(b, {0x00, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    // 64:ff9b::a9fe:a9fe ends in the bytes 169, 254, 169, 254, so it is refused as link-local.
    return publicV4(embeddedV4(b));
  }
  return !within(b, {0xFC}, 7) &&  // unique-local
         !within(b, {0xFE, 0x80}, 10) &&  // link-local
         !within(b, {0xFE, 0xC0}, 10) &&  // site-local
         !within(b, {0xFF}, 8);  // multicast
}

bool loopbackAddress(const IPAddress& a) {
  if (!a.v6) return a.bytes[0] == 127;
  static const std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == kOne;
}

bool localHostName(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  std::string lower(host);
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading dot in the suffix keeps "notlocalhost" out.
  return lower == "localhost" || lower.ends_with(".localhost");
}

Result<std::vector<IPAddress>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || !found) {
    return fail("cannot resolve " + host + ": " + (rc != 0 ? gai_strerror(rc) : "no address"));
  }
  std::unique_ptr<addrinfo, AddrInfoFree> owned(found);
  std::vector<IPAddress> out;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
      out.push_back(fromSockaddr(a->ai_addr));
  }
  if (out.empty()) return fail("cannot resolve " + host + ": no address");
  return out;
}

}  // namespace brevant::net
