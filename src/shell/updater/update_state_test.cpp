/*
 * Runs buildUpdateStatus over a table of states and compares the whole JSON text with the expected
 * one. A callback supplies the busy answer and notes that it was called, so the test also pins
 * when the question may be asked. Each row fills a fresh UpdateState, so nothing carries over
 * between rows.
 */
#include "shell/updater/update_state.h"

#include <gtest/gtest.h>

namespace brevant::shell {
namespace {

struct StatusCase {
  const char* name;
  bool pending, programChanged, pageChanged, restartWanted, checking;
  std::optional<std::string> checked;
  bool busy;
  // Whether the callback is expected to run, apart from what it would answer: the first row has
  // busy true, yet it must not be asked.
  bool busyAsked;
  const char* json;
};

TEST(UpdateStatus, ObjectFollowsTheState) {
  const StatusCase cases[] = {
      {"nothing", false, false, false, false, false, std::nullopt, true, false,
       R"({"checked":null,"checking":false,"current":"0.2.36","ready":false,"version":null,"waiting":false})"},
      {"restart wanted, nothing ready", false, false, false, true, false, std::nullopt, true, false,
       R"({"checked":null,"checking":false,"current":"0.2.36","ready":false,"version":null,"waiting":false})"},
      {"page changed, restart wanted, busy", false, false, true, true, false, std::nullopt, true,
       true,
       R"({"checked":null,"checking":false,"current":"0.2.36","ready":true,"version":null,"waiting":true})"},
      {"pending, restart wanted, idle server", true, false, false, true, false, std::nullopt, false,
       true,
       R"({"checked":null,"checking":false,"current":"0.2.36","ready":true,"version":"0.3.0","waiting":false})"},
      {"program changed, check running", false, true, false, false, true, std::nullopt, true, false,
       R"({"checked":null,"checking":true,"current":"0.2.36","ready":true,"version":null,"waiting":false})"},
      {"check failed", false, false, false, false, false, "failed", true, false,
       R"({"checked":"failed","checking":false,"current":"0.2.36","ready":false,"version":null,"waiting":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateState state;
    // The version is enough here, since the status reads nothing else of a pending release.
    if (c.pending) {
      state.pending.emplace();
      state.pending->version = "0.3.0";
    }
    state.programChanged = c.programChanged;
    state.pageChanged = c.pageChanged;
    state.restartWanted = c.restartWanted;
    state.checking = c.checking;
    state.checked = c.checked;
    bool asked = false;
    Value status = buildUpdateStatus(state, "0.2.36", [&] {
      asked = true;
      return c.busy;
    });
    // Text is compared, so key order counts: the keys are expected alphabetically although they
    // are set in another order.
    EXPECT_EQ(stringify(status), c.json);
    EXPECT_EQ(asked, c.busyAsked);
  }
}

}  // namespace
}  // namespace brevant::shell
