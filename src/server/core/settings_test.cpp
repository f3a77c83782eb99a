/*
 * Checks the settings rules, the preference store and the standing instruction by feeding them
 * small JSON texts and comparing the printed result. Validation and new-session settings are
 * driven by tables of named cases, where a new rule usually means a new row; the remaining tests
 * run short sequences on one store object, so their steps depend on the ones before. Expected JSON
 * has its keys in alphabetical order, because that is how stringify prints them here. One test
 * builds a whole App in a temporary folder to see the lock, the saved file and the answer
 * together.
 */
#include "server/core/settings.h"

#include <gtest/gtest.h>

#include "server/core/app.h"
#include "server/core/preferences.h"
#include "support/app_support.h"

namespace brevant {
namespace {

using testing::json;

// A catalog with a "default" model, a model that is no object, and a model without efforts.
const char* kCatalog = R"({
  "defaultModel": "default",
  "models": [
    {"value": "default", "label": "Default", "efforts": ["low", "high"]},
    "not a model",
    {"value": "opus", "label": "Opus", "efforts": ["low", "medium", "high", "max"]},
    {"value": "haiku", "label": "Haiku", "efforts": []}
  ]
})";
// The same models without a default.
const char* kNoDefault = R"({"models": [{"value": "opus", "efforts": ["low", "high"]}]})";

// The three refusals are spelled out here instead of being taken from the server's constants, so a
// changed wording, or one refusal given in place of another, fails the tests.
constexpr std::string_view kModelError = "현재 사용할 수 있는 모델을 선택해 주세요.";
constexpr std::string_view kEffortError = "이 모델에서 지원하는 노력 수준을 선택해 주세요.";
constexpr std::string_view kPermissionError = "권한을 다시 선택해 주세요.";

// One row of the validation table. A row fills either `want` or `wantError`, and a non-empty
// `wantError` is what makes the loop expect a refusal.
struct ValidateCase {
  const char* name;
  const char* provider;
  const char* input;
  const char* catalog;
  const char* want;  // the settings as JSON text, or empty
  std::string_view wantError;  // the refusal, or empty
};

// The rows follow the order of the checks: model, then effort, then permission. For example, model
// "default" with effort "max" gets past the model check, since kCatalog lists "default" and the
// choice becomes the empty model; the effort is then looked up on the default model, which offers
// low and high, so the effort refusal is returned. With kNoDefault the same "default" is not
// translated and fails as an unknown model.
TEST(ValidateSettings, Table) {
  const ValidateCase cases[] = {
      {"default model is stored empty, effort checked on it",
       "claude",
       R"({"model": "default", "effort": "high"})",
       kCatalog,
       R"({"effort":"high","model":"","permission":"manual"})",
       {}},
      {"effort the default model lacks", "claude", R"({"model": "default", "effort": "max"})",
       kCatalog, "", kEffortError},
      {"empty codex input",
       "codex",
       "{}",
       kCatalog,
       R"({"effort":"","model":"","permission":"workspace"})",
       {}},
      {"empty claude input",
       "claude",
       "{}",
       kCatalog,
       R"({"effort":"","model":"","permission":"manual"})",
       {}},
      {"only a model resets effort and permission",
       "claude",
       R"({"model": "opus"})",
       kCatalog,
       R"({"effort":"","model":"opus","permission":"manual"})",
       {}},
      {"full choice, other keys dropped",
       "codex",
       R"({"model": "opus", "effort": "max", "permission": "readOnly", "extra": 1})",
       kCatalog,
       R"({"effort":"max","model":"opus","permission":"readOnly"})",
       {}},
      {"plan mode is a claude choice",
       "claude",
       R"({"permission": "plan"})",
       kCatalog,
       R"({"effort":"","model":"","permission":"plan"})",
       {}},
      {"unknown model", "claude", R"({"model": "gone"})", kCatalog, "", kModelError},
      {"default without a default model listed", "claude", R"({"model": "default"})", kNoDefault,
       "", kModelError},
      {"effort without any model known", "claude", R"({"effort": "high"})", kNoDefault, "",
       kEffortError},
      {"effort of another model", "claude", R"({"model": "haiku", "effort": "low"})", kCatalog, "",
       kEffortError},
      {"empty model passes without a default model",
       "claude",
       R"({"model": ""})",
       kNoDefault,
       R"({"effort":"","model":"","permission":"manual"})",
       {}},
      {"permission of the other provider", "claude", R"({"permission": "full"})", kCatalog, "",
       kPermissionError},
      {"provider without choices", "gemini", "{}", kCatalog, "", kPermissionError},
      {"model that is no text", "claude", R"({"model": 5})", kCatalog, "", kModelError},
      {"effort that is no text", "claude", R"({"effort": true})", kCatalog, "", kEffortError},
      {"null model and effort count as empty",
       "claude",
       R"({"model": null, "effort": null})",
       kCatalog,
       R"({"effort":"","model":"","permission":"manual"})",
       {}},
      {"input that is no object",
       "codex",
       "[1]",
       kCatalog,
       R"({"effort":"","model":"","permission":"workspace"})",
       {}},
  };
  for (const ValidateCase& c : cases) {
    // Adds the row's name to a failure message. The ASSERT macros return from the whole test, so
    // rows after a failed ASSERT do not run, while a failed EXPECT lets the loop go on.
    SCOPED_TRACE(c.name);
    auto got = validateSettings(c.provider, json(c.input), json(c.catalog));
    if (!c.wantError.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message, c.wantError);
      EXPECT_EQ(got.error().Kind, ErrorKind::Invalid);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message;
      EXPECT_EQ(stringify(*got), c.want);
    }
  }
}

// One row of the new-session table. It has no field for a refusal because every row must succeed;
// the failing provider has a test of its own below.
struct NewSessionCase {
  const char* name;
  const char* provider;
  const char* data;  // the store's free keys
  const char* sessions;  // the conversation records
  const char* want;
};

// Rows with a remembered choice pass no conversations; the others leave the memory empty or fill
// it for another provider. In the row with seven records, five are passed over: archived, deleted,
// an agent's, Codex's and one without settings. Of the two left, the last has an empty update time
// and counts by its creation in December 2023, so the one of January 2024 wins with opus, low and
// acceptEdits, although it is listed first and several skipped records are newer.
TEST(NewSessionSettings, Table) {
  const NewSessionCase cases[] = {
      {"first claude conversation", "claude", "{}", "[]",
       R"({"effort":"","model":"","permission":"bypassPermissions"})"},
      {"first codex conversation", "codex", "{}", "[]",
       R"({"effort":"","model":"","permission":"full"})"},
      {"remembered choice", "claude",
       R"({"modelPreferences": {"claude":
            {"model": "opus", "effort": "max", "permission": "acceptEdits"}}})",
       "[]", R"({"effort":"max","model":"opus","permission":"acceptEdits"})"},
      {"remembered model left the catalog, effort kept when the default offers it", "claude",
       R"({"modelPreferences": {"claude": {"model": "old", "effort": "high"}}})", "[]",
       R"({"effort":"high","model":"","permission":"manual"})"},
      {"remembered effort the default model lacks", "claude",
       R"({"modelPreferences": {"claude": {"model": "old", "effort": "max"}}})", "[]",
       R"({"effort":"","model":"","permission":"manual"})"},
      {"remembered plan mode is not carried", "claude",
       R"({"modelPreferences": {"claude": {"model": "", "effort": "", "permission": "plan"}}})",
       "[]", R"({"effort":"","model":"","permission":"manual"})"},
      {"another provider's memory does not count", "codex",
       R"({"modelPreferences": {"claude": {"model": "opus", "permission": "acceptEdits"}}})", "[]",
       R"({"effort":"","model":"","permission":"full"})"},
      {"most recent eligible earlier conversation", "claude", "{}",
       R"([
         {"provider": "claude", "updatedAt": "2024-01-02T00:00:00.000Z",
          "settings": {"model": "opus", "effort": "low", "permission": "acceptEdits"}},
         {"provider": "claude", "updatedAt": "2024-05-01T00:00:00.000Z", "archivedAt": "x",
          "settings": {"model": "haiku", "permission": "bypassPermissions"}},
         {"provider": "claude", "updatedAt": "2024-06-01T00:00:00.000Z", "deletedAt": "x",
          "settings": {"model": "haiku", "permission": "bypassPermissions"}},
         {"provider": "claude", "kind": "agent", "updatedAt": "2024-07-01T00:00:00.000Z",
          "settings": {"model": "haiku", "permission": "bypassPermissions"}},
         {"provider": "codex", "updatedAt": "2024-08-01T00:00:00.000Z",
          "settings": {"model": "haiku", "permission": "bypassPermissions"}},
         {"provider": "claude", "updatedAt": "2024-09-01T00:00:00.000Z"},
         {"provider": "claude", "createdAt": "2023-12-01T00:00:00.000Z", "updatedAt": "",
          "settings": {"model": "haiku", "permission": "bypassPermissions"}}
       ])",
       R"({"effort":"low","model":"opus","permission":"acceptEdits"})"},
      {"creation time stands in for a missing update time", "claude", "{}",
       R"([
         {"provider": "claude", "updatedAt": "2024-01-02T00:00:00.000Z",
          "settings": {"model": "opus", "permission": "acceptEdits"}},
         {"provider": "claude", "createdAt": "2024-03-01T00:00:00.000Z",
          "settings": {"model": "haiku", "permission": "manual"}}
       ])",
       R"({"effort":"","model":"haiku","permission":"manual"})"},
      {"equal times keep the first in stored order", "claude", "{}",
       R"([
         {"provider": "claude", "updatedAt": "2024-01-02T00:00:00.000Z",
          "settings": {"model": "opus", "permission": "acceptEdits"}},
         {"provider": "claude", "updatedAt": "2024-01-02T00:00:00.000Z",
          "settings": {"model": "haiku", "permission": "manual"}}
       ])",
       R"({"effort":"","model":"opus","permission":"acceptEdits"})"},
      {"an earlier conversation in plan mode gives the default", "claude", "{}",
       R"([{"provider": "claude", "updatedAt": "2024-01-02T00:00:00.000Z",
            "settings": {"model": "opus", "permission": "plan"}}])",
       R"({"effort":"","model":"opus","permission":"manual"})"},
      {"only archived conversations: first permission", "codex", "{}",
       R"([{"provider": "codex", "archivedAt": "x", "settings": {"permission": "readOnly"}}])",
       R"({"effort":"","model":"","permission":"full"})"},
  };
  for (const NewSessionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Value sessions = json(c.sessions);
    // Each row runs against kCatalog, whose default model offers low and high. That is why a
    // remembered "high" outlives its vanished model and a remembered "max" does not.
    auto got = newSessionSettings(json(c.data), sessions.asArray(), c.provider, json(kCatalog));
    ASSERT_TRUE(got.has_value()) << got.error().Message;
    EXPECT_EQ(stringify(*got), c.want);
  }
}

// An unknown provider has no first permission, so the input carries none and Claude's default is
// filled in. The provider's list of choices is empty, so even that default is refused.
TEST(NewSessionSettings, ProviderWithoutChoicesFails) {
  auto got = newSessionSettings(Value::object(), {}, "gemini", json(kCatalog));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message, kPermissionError);
}

// Starts with a `modelPreferences` that is a text, which the first call has to replace with an
// object before it can store anything. The calls build on each other, so their order matters.
TEST(RememberModelSettings, PlanModeKeepsThePermissionRememberedBefore) {
  Value data = json(R"({"modelPreferences": "not an object"})");
  Value catalog = json(kCatalog);

  // Plan mode with nothing remembered before: no permission, so the default follows.
  rememberModelSettings(data, "claude",
                        json(R"({"model": "opus", "effort": "", "permission": "plan"})"));
  // The entry holds no `permission` key at all, neither "plan" nor an empty text.
  EXPECT_EQ(stringify(data["modelPreferences"]), R"({"claude":{"effort":"","model":"opus"}})");
  // The answer is "manual" and not "bypassPermissions": a remembered entry exists, so this no
  // longer counts as the provider's first conversation.
  EXPECT_EQ(str(*newSessionSettings(data, {}, "claude", catalog), "permission"), "manual");

  // Three calls in a row: the first stores acceptEdits, the second overwrites model and effort
  // but, being in plan mode, keeps acceptEdits, and the third writes Codex's entry without
  // touching Claude's.
  rememberModelSettings(
      data, "claude", json(R"({"model": "opus", "effort": "high", "permission": "acceptEdits"})"));
  rememberModelSettings(data, "claude",
                        json(R"({"model": "", "effort": "", "permission": "plan"})"));
  rememberModelSettings(data, "codex",
                        json(R"({"model": "", "effort": "", "permission": "readOnly"})"));
  EXPECT_EQ(stringify(data["modelPreferences"]),
            R"({"claude":{"effort":"","model":"","permission":"acceptEdits"},)"
            R"("codex":{"effort":"","model":"","permission":"readOnly"}})");
  // The permission comes back from the entry that the plan-mode call left behind, while model and
  // effort are the empty ones of that same call.
  EXPECT_EQ(stringify(*newSessionSettings(data, {}, "claude", catalog)),
            R"({"effort":"","model":"","permission":"acceptEdits"})");
}

// Pins the texts and the order the page receives, so adding, rewording or moving a choice has to
// be repeated here.
TEST(Permissions, TablesAndLadders) {
  EXPECT_EQ(
      stringify(permissions("codex")),
      R"([{"description":"작업 폴더를 수정할 수 있고, 범위를 벗어나는 작업은 확인합니다.",)"
      R"("label":"작업 폴더","value":"workspace"},)"
      R"({"description":"파일 변경과 실행 권한이 필요한 작업은 확인합니다.","label":"읽기 전용","value":"readOnly"},)"
      R"({"description":"PC 전체 파일과 네트워크에 접근하며 작업 승인 없이 실행합니다.",)"
      R"("label":"전체 접근","value":"full"}])");
  EXPECT_EQ(
      stringify(permissions("claude")),
      R"([{"description":"권한이 필요한 도구 실행을 직접 승인합니다.","label":"직접 승인","value":"manual"},)"
      R"({"description":"파일 편집을 허용하고 다른 작업은 확인합니다.","label":"편집 허용","value":"acceptEdits"},)"
      R"({"description":"변경을 실행하기 전에 계획을 세웁니다.","label":"계획 모드","value":"plan"},)"
      R"({"description":"PC 전체 파일과 명령 실행을 승인 없이 허용합니다.",)"
      R"("label":"전체 접근","value":"bypassPermissions"}])");
  // Each call gives a list of its own.
  permissions("claude").push("changed");
  // Four and not five: the push above went to a list that was thrown away. Claude has one choice
  // more than its ladder has steps, because plan is on no ladder.
  EXPECT_EQ(permissions("claude").size(), 4u);

  // Every ladder step is one of the provider's choices.
  for (std::string_view provider : {"claude", "codex"}) {
    // The step names and a provider's ladder belong together by position: "ask" is manual for
    // Claude and readOnly for Codex. A ladder of another length would break that pairing.
    ASSERT_EQ(permissionLadder(provider).size(), std::size(permissionSteps));
    for (std::string_view step : permissionLadder(provider)) {
      EXPECT_TRUE(carriedPermission(provider, Value(step))) << provider << " " << step;
    }
  }
  // Plan is offered but not carried. "full" is a Codex value; the top step of Claude's ladder is
  // "bypassPermissions".
  EXPECT_FALSE(carriedPermission("claude", Value("plan")));
  EXPECT_FALSE(carriedPermission("claude", Value("full")));
}

// The view is complete whatever is stored. With nothing stored, or an array where an object
// belongs, it consists of the defaults. In the last check 0 leaves koreanAnswers on, the text
// "true" leaves claudeHooks off, "never" falls back to "always" and the unknown key "other" does
// not appear.
TEST(Preferences, ViewDefaultsAndTypes) {
  const char* defaults =
      R"({"claudeChrome":true,"claudeHooks":false,"codexChrome":true,"codexHooks":false,)"
      R"("keepAwake":true,"koreanAnswers":true,"plainWords":true,"planFirst":"always",)"
      R"("suggestions":true,"workHabits":true})";
  EXPECT_EQ(stringify(preferences(Value::object())), defaults);
  EXPECT_EQ(stringify(preferences(json(R"({"preferences": [false]})"))), defaults);
  // Only the boolean false turns a default-on switch off, only true turns a hook on.
  EXPECT_EQ(stringify(preferences(json(R"({"preferences": {"koreanAnswers": 0, "suggestions": false,
        "claudeHooks": "true", "codexHooks": true, "planFirst": "never", "other": 1}})"))),
            R"({"claudeChrome":true,"claudeHooks":false,"codexChrome":true,"codexHooks":true,)"
            R"("keepAwake":true,"koreanAnswers":true,"plainWords":true,"planFirst":"always",)"
            R"("suggestions":false,"workHabits":true})");
}

// A value of the wrong kind leaves the earlier choice in place instead of resetting it. Here "big"
// survives the attempt to set "sometimes", the text "false" does not switch koreanAnswers off and
// the number 1 does not switch codexHooks on. The stored object is written out in full, and the
// unknown key "junk" is gone from it.
TEST(Preferences, SetTakesOnlyValidValues) {
  Value data = json(R"({"preferences": {"planFirst": "big", "junk": 1}})");
  setPreferences(data, json(R"({"koreanAnswers": "false", "planFirst": "sometimes",
                                "keepAwake": false, "claudeHooks": true, "codexHooks": 1})"));
  EXPECT_EQ(stringify(data["preferences"]),
            R"({"claudeChrome":true,"claudeHooks":true,"codexChrome":true,"codexHooks":false,)"
            R"("keepAwake":false,"koreanAnswers":true,"plainWords":true,"planFirst":"big",)"
            R"("suggestions":true,"workHabits":true})");
  // An update is laid over what is stored: keepAwake is not named here and keeps the false of the
  // call before.
  setPreferences(data, json(R"({"planFirst": "off", "workHabits": false})"));
  EXPECT_EQ(str(preferences(data), "planFirst"), "off");
  EXPECT_FALSE(boolean(preferences(data), "workHabits"));
  EXPECT_FALSE(boolean(preferences(data), "keepAwake"));
  // The view is a copy: changing it does not change what is stored.
  preferences(data).set("planFirst", "big");
  EXPECT_EQ(str(data["preferences"], "planFirst"), "off");
}

// The route's handler: the keep-awake hold sees the new choice, the state file has it at
// once, and the answer is the full view.
TEST(PostPreferences, StoresSavesAndAnswersTheView) {
  // Declared before the app and so destroyed after it, which keeps the data folder in place for as
  // long as the app exists.
  testing::TempDir tmp;
  Config cfg;
  cfg.DataDir = tmp.file("data");
  auto made = newApp(cfg);
  ASSERT_TRUE(made.has_value()) << made.error().Message;
  App& app = **made;
  Locked lock = app.lock();
  bool holdSawTheChoice = false;
  // Looks from inside the call: it records true only if the lock is held and the store already has
  // the new choice at the moment the hold is told. Storing after the callback would leave the flag
  // false.
  auto keepAwake = [&](Locked& held) {
    holdSawTheChoice = held.owns_lock() && !boolean(preferences(app.store().Data), "keepAwake");
  };
  Value got =
      postPreferences(app, lock, json(R"({"keepAwake": false, "planFirst": "big"})"), keepAwake);
  EXPECT_TRUE(holdSawTheChoice);
  EXPECT_EQ(stringify(got), stringify(preferences(app.store().Data)));
  EXPECT_EQ(str(got, "planFirst"), "big");
  // Read straight after the call, with the lock still held, so a save put off until later would
  // not be in the file yet.
  Value saved = json(testing::readText(tmp.file("data/state.json")));
  EXPECT_EQ(stringify(saved["preferences"]), stringify(got));
  lock.unlock();
}

// The expected wording in full, so that a change to the text standingInstruction adds has to be
// made here as well.
constexpr std::string_view kKoreanAnswers =
    "Always write everything the user sees in Korean (한국어), whatever language the code, "
    "tool output, files or earlier messages use: replies, the short progress notes between "
    "steps, to-do and task list items (their titles and descriptions), plans and questions. "
    "Keep code, commands, file paths, identifiers and quoted text as they are.";

// The stub sources return short marker words, which makes order and spacing visible in the joined
// text. Two of them read the conversation record, so each check picks its parts by the fields it
// puts there.
TEST(StandingInstruction, PartsInOrder) {
  InstructionSources sources;
  sources.workHabits = [](const Value& prefs) {
    std::vector<std::string> out;
    if (str(prefs, "planFirst") != "off") out.push_back("PLAN.");
    // An empty text in the middle of the list: it must vanish without leaving a double space
    // between PLAN. and HABITS.
    out.push_back("");
    if (boolean(prefs, "workHabits")) out.push_back("HABITS.");
    return out;
  };
  sources.computer = [](const Value& c) { return str(c, "computer"); };
  // Answers for any conversation, so when CHILD. is absent below, it was standingInstruction that
  // did not ask.
  sources.subtask = [](const Value&) { return std::string("CHILD."); };
  sources.workCopy = [](const Value& c) { return has(c, "worktree") ? "COPY." : std::string(); };

  // The defaults have Korean answers and work habits on and planFirst at "always", so each of
  // these parts appears.
  Value prefs = preferences(Value::object());
  Value child = json(R"({"parentId": "p", "kind": "conversation", "computer": "DESKTOP.",
                         "worktree": {"state": "active"}})");
  EXPECT_EQ(standingInstruction(prefs, child, sources),
            std::string(kKoreanAnswers) + " PLAN. HABITS. DESKTOP. CHILD. COPY.");

  // An agent conversation and a top-level one get no child instruction.
  Value agent = json(R"({"parentId": "p", "kind": "agent"})");
  // This record has a parent too; its kind alone keeps CHILD. out. It has no `computer` or
  // `worktree` field, so those two sources return empty texts.
  EXPECT_EQ(standingInstruction(prefs, agent, sources),
            std::string(kKoreanAnswers) + " PLAN. HABITS.");

  // Everything off: only the desktop part is left, or nothing at all.
  Value data = Value::object();
  setPreferences(data,
                 json(R"({"koreanAnswers": false, "workHabits": false, "planFirst": "off"})"));
  Value off = preferences(data);
  // The single part left must come without a space before or after it. The record names no parent,
  // so the child source is not asked.
  EXPECT_EQ(standingInstruction(off, json(R"({"computer": "DESKTOP."})"), sources), "DESKTOP.");
  EXPECT_EQ(standingInstruction(off, Value::object(), sources), "");
  // With all four functions empty, even a child conversation in a work copy gets an empty text,
  // and none of them is called.
  EXPECT_EQ(standingInstruction(off, child, InstructionSources{}), "");
}

}  // namespace
}  // namespace brevant
