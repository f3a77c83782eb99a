// Differential fuzz target of the two JSON readers: parse (simdjson first, the reference
// reader for what it refuses) and the reference reader alone must give the same outcome for
// any bytes: the same value, number bits and text bytes included, or the same Problem. Each
// input is read as it is and, when its first byte is a multiple of 8, also inside 990 to
// 1,021 levels of brackets chosen by that byte, so that the nesting limit is reached with
// any contents (only for some inputs, as reading so deep is slow).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_reference.h"
#include "base/value.h"
#include "support/read_outcome.h"

namespace {

void compare(std::string_view text) {
  std::string fast = brevant::testing::readOutcome(brevant::parse(text));
  std::string reference = brevant::testing::readOutcome(brevant::parseReference(text));
  if (fast == reference) return;
  std::fprintf(stderr,
               "json_readers: the readers differ\ninput as a JSON text: %s\nparse: %s\n"
               "reference: %s\n",
               brevant::stringify(brevant::Value(std::string(text))).c_str(), fast.c_str(),
               reference.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  compare(bytes);
  if (!bytes.empty() && static_cast<unsigned char>(bytes[0]) % 8 == 0) {
    size_t depth = 990 + static_cast<unsigned char>(bytes[0]) / 8;
    std::string nested(depth, '[');
    nested.append(bytes.substr(1));
    nested.append(depth, ']');
    compare(nested);
  }
  return 0;
}
