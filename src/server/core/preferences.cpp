/*
 * Turns the stored preferences into a full view and merges changes into it. Reading and writing go
 * through the same key tables, so a switch added to one of them is both shown and accepted. A
 * request is stored first, then passed on to the keep-awake hook, the save and the publication.
 */
#include "server/core/preferences.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "server/core/app.h"

namespace brevant {
namespace {

constexpr std::string_view kPlanFirst = "planFirst";
// The first choice is also the default that preferences() falls back to, so the order matters.
constexpr std::array<std::string_view, 3> kPlanFirstChoices = {"always", "big", "off"};

// The switches that are on unless turned off, and those off unless turned on.
constexpr std::array<std::string_view, 7> kOnByDefault = {
    "koreanAnswers", "suggestions", "claudeChrome", "codexChrome",
    "workHabits",    "plainWords",  "keepAwake"};
constexpr std::array<std::string_view, 2> kOffByDefault = {"claudeHooks", "codexHooks"};

bool planFirstChoice(const Value& v) {
  return v.isString() &&
         std::ranges::find(kPlanFirstChoices, v.asString()) != kPlanFirstChoices.end();
}

}  // namespace

Value preferences(const Value& data) {
  Value stored = obj(data, "preferences");
  Value view = Value::object();
  for (std::string_view key : kOnByDefault) {
    Value v = stored[key];
    // A stored "false" text or 0 still reads as on.
    view.set(key, !(v.isBool() && !v.asBool()));
  }
  for (std::string_view key : kOffByDefault) {
    Value v = stored[key];
    view.set(key, v.isBool() && v.asBool());
  }
  Value plan = stored[kPlanFirst];
  view.set(kPlanFirst, planFirstChoice(plan) ? plan : Value(kPlanFirstChoices[0]));
  return view;
}

void setPreferences(const Value& data, const Value& body) {
  // Starting from the view keeps the choices the body leaves out and drops unknown stored keys.
  Value p = preferences(data);
  auto take = [&](std::string_view key) {
    Value v = body[key];
    if (v.isBool()) p.set(key, v);
  };
  for (std::string_view key : kOnByDefault) take(key);
  for (std::string_view key : kOffByDefault) take(key);
  if (Value plan = body[kPlanFirst]; planFirstChoice(plan)) p.set(kPlanFirst, plan);
  data.set("preferences", p);
}

Value postPreferences(App& app, Locked& lock, const Value& body,
                      const std::function<void(Locked&)>& keepAwake) {
  setPreferences(app.store().Data, body);
  // The hook gets only the lock, so the new choice must already be in the store.
  if (keepAwake) keepAwake(lock);
  // A failed save is not the request's failure: the publication that changed arms saves
  // the state again within a second.
  (void)app.store().Flush(lock);
  app.changed(lock);
  return preferences(app.store().Data);
}

}  // namespace brevant
