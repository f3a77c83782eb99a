/*
 * Holds the parts of the command layer that need no window to exact results: name lookup, the
 * argument readers, the two main-page checks and the one-shot Answer. Literal tables pair inputs
 * with the expected result or the full error text, so a changed word in a message fails here. The
 * argument tests build their calls through callOf and turn outcomes into text through failure,
 * while the caller test uses FakeView, whose counter shows when the address was asked for.
 */
#include "shell/bridge/command.h"

#include <gtest/gtest.h>

#include <atomic>

namespace brevant::shell {
namespace {

// A view with a fixed label and address; a url of nullopt plays a view that has no address to
// give.
class FakeView : public CallingView {
 public:
  FakeView(std::string label, std::optional<std::string> url)
      : label_(std::move(label)), url_(std::move(url)) {}
  const std::string& label() const override { return label_; }
  std::optional<std::string> currentURL() const override {
    ++asked;
    return url_;
  }
  // Mutable because currentURL is const yet has to count its own calls.
  mutable std::atomic<int> asked{0};

 private:
  std::string label_;
  std::optional<std::string> url_;
};

// The parse result is dereferenced unchecked, so args must be valid JSON. Neither view nor answer
// is set, which is enough for the readers but not for calledFromMainPage.
CommandCall callOf(std::string name, std::string_view args) {
  CommandCall call;
  call.name = std::move(name);
  call.args = *parse(args);
  return call;
}

// A success becomes the text "(read)", so a case that should have failed shows up as a plain
// mismatch instead of asking a successful result for its error.
std::string failure(const auto& result) {
  return result ? std::string("(read)") : result.error().Message;
}

TEST(CommandNamed, RecognisesEveryNameExactlyAndNothingElse) {
  const std::pair<std::string_view, Command> names[] = {
      {"update_status", Command::UpdateStatus},
      {"check_for_update", Command::CheckForUpdate},
      {"restart_to_update", Command::RestartToUpdate},
      {"permission_status", Command::PermissionStatus},
      {"request_permission", Command::RequestPermission},
      {"window_active", Command::WindowActive},
      {"chrome_theme", Command::ChromeTheme},
      {"pc_window_control", Command::PcWindowControl},
      {"sync_notifications", Command::SyncNotifications},
      {"open_pc_window", Command::OpenPcWindow},
      {"pick_folder", Command::PickFolder},
      {"reveal_result", Command::RevealResult},
  };
  for (auto [name, command] : names) EXPECT_EQ(commandNamed(name), command) << name;
  // Near misses: wrong case, a trailing space, a letter too few or too many, a hyphen for an
  // underscore. An empty lookup is what makes commandDispatcher return false and leave the call
  // unanswered.
  for (std::string_view other :
       {"Update_status", "update_status ", "update_statu", "", "plugin:window|minimize",
        "pick_folders", "chrome-theme", "update_statusx"}) {
    EXPECT_FALSE(commandNamed(other)) << other;
  }
}

TEST(ReadArguments, WordsEveryFaultAsTheCommandsShareIt) {
  struct Case {
    std::string_view args;
    std::string_view expected;
  };
  // An array as the arguments, or a key in another case, counts as a missing key. A key that is
  // present with null is a type error instead, since this reader requires a string.
  const Case required[] = {
      {R"({})",
       "invalid args `theme` for command `chrome_theme`: command chrome_theme missing "
       "required key theme"},
      {R"([])",
       "invalid args `theme` for command `chrome_theme`: command chrome_theme missing "
       "required key theme"},
      {R"({"Theme":"dark"})",
       "invalid args `theme` for command `chrome_theme`: command chrome_theme missing "
       "required key theme"},
      {R"({"theme":5})",
       "invalid args `theme` for command `chrome_theme`: invalid type: integer `5`, expected "
       "a string"},
      {R"({"theme":1.5})",
       "invalid args `theme` for command `chrome_theme`: invalid type: floating point `1.5`, "
       "expected a string"},
      {R"({"theme":null})",
       "invalid args `theme` for command `chrome_theme`: invalid type: null, expected a "
       "string"},
      {R"({"theme":true})",
       "invalid args `theme` for command `chrome_theme`: invalid type: boolean `true`, "
       "expected a string"},
      {R"({"theme":["dark"]})",
       "invalid args `theme` for command `chrome_theme`: invalid type: sequence, expected a "
       "string"},
      {R"({"theme":{}})",
       "invalid args `theme` for command `chrome_theme`: invalid type: map, expected a "
       "string"},
  };
  for (const Case& c : required) {
    EXPECT_EQ(failure(readText(callOf("chrome_theme", c.args), "theme")), c.expected) << c.args;
  }
  // A further key beside the wanted one is ignored.
  EXPECT_EQ(*readText(callOf("chrome_theme", R"({"theme":"dark","other":1})"), "theme"), "dark");

  EXPECT_EQ(failure(readOptionalBool(callOf("restart_to_update", R"({"now":"yes"})"), "now")),
            "invalid args `now` for command `restart_to_update`: invalid type: string \"yes\", "
            "expected a boolean");
  // No key, a null and arguments that are not an object all read as absent. The result has two
  // layers: ASSERT_TRUE checks that reading succeeded, then *now is the inner optional, which must
  // be empty.
  for (std::string_view none : {R"({})", R"({"now":null})", R"("text")"}) {
    auto now = readOptionalBool(callOf("restart_to_update", none), "now");
    ASSERT_TRUE(now) << none;
    EXPECT_FALSE(*now) << none;
  }
  EXPECT_EQ(readOptionalBool(callOf("restart_to_update", R"({"now":true})"), "now").value(),
            std::optional<bool>(true));
  EXPECT_EQ(failure(readOptionalText(callOf("pick_folder", R"({"from":7})"), "from")),
            "invalid args `from` for command `pick_folder`: invalid type: integer `7`, "
            "expected a string");
  EXPECT_EQ(readOptionalText(callOf("pick_folder", R"({"from":"/tmp"})"), "from").value(),
            std::optional<std::string>("/tmp"));
}

TEST(IsMainPageAddress, AdmitsOnlyTheServersOwnOriginAtTheRootPath) {
  constexpr std::string_view server = "http://127.0.0.1:4317";
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:4317/", true},
      {"http://127.0.0.1:4317", true},
      {"http://127.0.0.1:4317/?x=1", true},
      {"http://127.0.0.1:4317/#setup=abc_-9", true},
      {"http://127.1:4317/", true},
      {"http://127.0.0.1:4317/index.html", false},
      {"http://127.0.0.1:4317/other", false},
      {"http://localhost:4317/", false},
      {"http://[::1]:4317/", false},
      {"https://127.0.0.1:4317/", false},
      {"http://127.0.0.1:4318/", false},
      {"http://127.0.0.1/", false},
      {"about:blank", false},
      {"not a url", false},
      {"", false},
  };
  for (auto [url, main] : cases) EXPECT_EQ(isMainPageAddress(url, server), main) << url;
}

TEST(CalledFromMainPage, AsksForTheAddressOnlyOfTheMainWindow) {
  FakeView pc("pc-5000", "http://127.0.0.1:4317/");
  EXPECT_FALSE(calledFromMainPage(pc, "http://127.0.0.1:4317"));
  // The label is checked first, so a window with another label is turned away without its address
  // being read, even though this address would pass.
  EXPECT_EQ(pc.asked, 0);

  FakeView main("main", "http://127.0.0.1:4317/#setup=x");
  EXPECT_TRUE(calledFromMainPage(main, "http://127.0.0.1:4317"));
  EXPECT_EQ(main.asked, 1);
  // A second call asks again: the verdict follows the address at the time of the call and is not
  // remembered.
  EXPECT_TRUE(calledFromMainPage(main, "http://127.0.0.1:4317"));
  EXPECT_EQ(main.asked, 2);

  FakeView gone("main", std::nullopt);
  EXPECT_FALSE(calledFromMainPage(gone, "http://127.0.0.1:4317"));
  // The label has to match in case too.
  FakeView mainCase("Main", "http://127.0.0.1:4317/");
  EXPECT_FALSE(calledFromMainPage(mainCase, "http://127.0.0.1:4317"));
}

TEST(Answer, DeliversTheFirstAnswerOnly) {
  std::vector<std::string> got;
  Answer answer([&](Result<Value> outcome) {
    got.push_back(outcome ? stringify(*outcome) : "fail:" + outcome.error().Message);
  });
  Answer moved = std::move(answer);
  // The moved-from answer must stay silent, or got would have an entry ahead of "fail:no". The
  // moved one then reports its failure and drops the later success, which leaves exactly one
  // entry.
  answer.succeed(Value(1));
  moved.fail("no");
  moved.succeed(Value(2));
  EXPECT_TRUE(moved.answered());
  EXPECT_EQ(got, std::vector<std::string>{"fail:no"});
}

}  // namespace
}  // namespace brevant::shell
