// The memory a parsed state takes: the 200 x 1,000-message store the other benchmarks use is
// written in the state file's form, the tree it came from dropped, and the text parsed again;
// the process's resident memory before and after the parse gives what the Value tree costs,
// printed as a multiple of the text's size. Target: the tree at most 2x the state's size.
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "base/value.h"
#include "large_state.h"

namespace {

// VmRSS of this process, in bytes.
double residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

int main() {
  using brevant::Value;
  std::string text;
  {
    Value sessions = Value::array();
    for (int k = 0; k < 200; ++k) sessions.push(brevant::bench::conversation(k, 1000));
    text = brevant::stringifyState(Value::object({{"sessions", sessions}}));
  }
  malloc_trim(0);
  const double before = residentBytes();
  Value parsed = *brevant::parse(text);
  // What the parse used on the way and freed is not the tree's: handed back first, as the
  // server does after its load.
  malloc_trim(0);
  const double after = residentBytes();
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("state text      %.1f MB\n", mb);
  std::printf("parsed tree     %.1f MB  (%.2fx the text; target <= 2.0x)\n", (after - before) / 1e6,
              (after - before) / static_cast<double>(text.size()));
  // The tree dropped again: what the allocator hands back.
  parsed = Value();
  malloc_trim(0);
  std::printf("after dropping  %.1f MB above the text's baseline\n",
              (residentBytes() - before) / 1e6);
  return 0;
}
