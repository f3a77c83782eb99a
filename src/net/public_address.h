// Which internet addresses a request on behalf of someone else may reach. An address that
// a remote party hands the server (a push service's, say) must not make the server dial
// this machine or the networks it sits in: such hosts are refused when they are written as
// numbers, and a name is resolved once, every address it gives is checked, and the
// connection is pinned to the addresses that passed (ServiceOptions::connectTo), so a name
// that answers differently the next time cannot lead the connection elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/problem.h"

namespace brevant::net {

struct IPAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // network order; an IPv4 address in the first four
  // The numeric text ("192.0.2.1", "2001:db8::1"), without brackets.
  std::string text() const;
};

// The address a host names when it is numeric in any form the system's resolver reads as
// a number (dotted, shortened or whole-number IPv4; IPv6, with or without brackets);
// nothing for a name.
std::optional<IPAddress> numericHost(std::string_view host);

// False for the addresses that do not lead to the public internet: unspecified, this
// network (0/8), loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16), shared
// (100.64/10), link-local (169.254/16, fe80::/10), reserved (240/4 and the broadcast),
// multicast (224/4, ff00::/8), unique-local (fc00::/7), site-local (fec0::/10), and IPv6
// forms that carry an IPv4 address (::/96, ::ffff:0:0/96, 64:ff9b::/96) when that address
// is one of them.
bool publicAddress(const IPAddress& address);
bool loopbackAddress(const IPAddress& address);

// Whether the host is a name the resolver keeps for this machine: localhost and the names
// under it, with or without the final dot, in any letter case.
bool localHostName(std::string_view host);

// Resolves a host name to its addresses; a failure when it has none.
using Resolver = std::function<Result<std::vector<IPAddress>>(const std::string& host)>;
// The system's resolver (getaddrinfo).
Result<std::vector<IPAddress>> systemResolve(const std::string& host);

}  // namespace brevant::net
