/*
 * Checks that pinned keys are read from a bare array as well as from an object holding a `keys`
 * array, and that input of another shape gives an empty list instead of a failure.
 */
#include "server/agents/program_install.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevant {
namespace {

TEST(PinnedKeys, ReadsAListOrTheRegistrysKeyDocumentAndSkipsIncompleteEntries) {
  struct Case {
    const char* json;
    // The ids expected, in input order, since the vectors are compared position by position.
    std::vector<std::string> keyids;
  } cases[] = {
      {R"([{"keyid":"SHA256:a","key":"AAA","expires":"2030-01-01T00:00:00.000Z"}])", {"SHA256:a"}},
      {R"({"keys":[{"keyid":"SHA256:a","key":"AAA"},{"keyid":"SHA256:b","key":"BBB"}]})",
       {"SHA256:a", "SHA256:b"}},
      {R"([{"keyid":"SHA256:a"},{"key":"BBB"},{"keyid":"","key":"C"},5])", {}},
      {"", {}},
      {"not json", {}},
      {R"({"keyid":"SHA256:a","key":"AAA"})", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const PinnedKey& k : pinnedKeys(c.json)) got.push_back(k.keyid);
    EXPECT_EQ(got, c.keyids) << c.json;
  }
  auto keys = pinnedKeys(R"([{"keyid":"SHA256:a","key":"AAA","expires":"2030-01-01T00:00:00Z"}])");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].publicKey, "AAA");
  // The expiry comes back as the text it was given, not parsed or reformatted.
  EXPECT_EQ(keys[0].expires, "2030-01-01T00:00:00Z");
}

}  // namespace
}  // namespace brevant
