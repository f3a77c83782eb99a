/*
 * Runs host strings through numericHost and feeds the result to publicAddress, loopbackAddress and
 * text(), so parsing and range checks are tested together. Names are checked to be refused by
 * numericHost, and localHostName is tested on plain strings. No case needs a name lookup, so the
 * tests do not depend on a network.
 */
#include "net/public_address.h"

#include <gtest/gtest.h>

namespace brevant::net {
namespace {

// Each host as written in an address, whether it is numeric, and whether it leads to the
// public internet; the edges of every refused range are on both sides.
TEST(PublicAddress, RefusesEveryAddressOfThisMachineAndItsNetworks) {
  struct Case {
    const char* host;
    bool isPublic;
  } cases[] = {
      {"93.184.216.34", true},
      {"0.0.0.0", false},
      {"0.255.1.1", false},
      {"1.0.0.1", true},
      {"9.255.255.255", true},
      {"10.0.0.1", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"126.255.255.255", true},
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.169.254", false},
      {"172.15.255.255", true},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.167.255.255", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"224.0.0.1", false},
      {"239.255.255.250", false},
      {"240.0.0.1", false},
      {"255.255.255.255", false},
      // Forms the resolver reads as numbers.
      {"127.1", false},
      {"2130706433", false},
      {"0x7f000001", false},
      {"012.0.0.1", false},
      // IPv6, with and without brackets.
      {"[2606:4700::1111]", true},
      {"2001:db8::1", true},
      {"::", false},
      {"[::1]", false},
      {"::a00:1", false},
      {"::ffff:10.0.0.1", false},
      {"[::ffff:127.0.0.1]", false},
      {"::ffff:93.184.216.34", true},
      {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::5db8:d822", true},
      {"fc00::1", false},
      {"fdff:ffff::1", false},
      {"fe80::1", false},
      {"febf::1", false},
      {"fec0::1", false},
      {"ff02::1", false},
      {"fbff::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto address = numericHost(c.host);
    // An assertion, not an expectation, because the next line dereferences the optional; a failure
    // ends the test at that host.
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(publicAddress(*address), c.isPublic);
  }
  // "1.2.3.4.example" starts like an address but must still count as a name, and "[]" is empty
  // once its brackets are removed.
  for (const char* name : {"push.example", "localhost", "", "[]", "1.2.3.4.example"}) {
    EXPECT_FALSE(numericHost(name).has_value()) << name;
  }
}

TEST(PublicAddress, LoopbackAndLocalNames) {
  EXPECT_TRUE(loopbackAddress(*numericHost("127.0.0.1")));
  EXPECT_TRUE(loopbackAddress(*numericHost("127.9.9.9")));
  EXPECT_TRUE(loopbackAddress(*numericHost("[::1]")));
  EXPECT_FALSE(loopbackAddress(*numericHost("10.0.0.1")));
  // The mapped form is compared with ::1 over all sixteen bytes.
  EXPECT_FALSE(loopbackAddress(*numericHost("::ffff:10.0.0.1")));
  EXPECT_EQ(numericHost("[::1]")->text(), "::1");
  // The text is built from the stored bytes, so the short spelling comes back in full.
  EXPECT_EQ(numericHost("127.1")->text(), "127.0.0.1");

  for (const char* name : {"localhost", "LocalHost.", "a.b.localhost", "x.LOCALHOST."}) {
    EXPECT_TRUE(localHostName(name)) << name;
  }
  // "localhost" at the start, or at the end without a dot before it, is not enough.
  for (const char* name : {"localhost.example", "notlocalhost", "push.example"}) {
    EXPECT_FALSE(localHostName(name)) << name;
  }
}

}  // namespace
}  // namespace brevant::net
