// The user's preferences: ten switches that apply to every agent, stored under
// `preferences` in the store's free keys. The preference view always holds all ten, with
// the defaults filled in; changes are taken only where a value has the right type, so a
// preference change never fails.
#pragma once

#include <functional>

#include "base/value.h"
#include "server/core/lock.h"

namespace brevant {

class App;

// The preference view: a new object each call with exactly the ten keys.
//   koreanAnswers, suggestions, claudeChrome, codexChrome, workHabits, plainWords, keepAwake:
//     true unless stored as the boolean false;
//   claudeHooks, codexHooks: true only when stored as the boolean true;
//   planFirst: "always", "big" or "off" as stored, else "always".
Value preferences(const Value& data);

// Stores the full view with the body's changes: a boolean for a switch, one of the three
// choices for `planFirst`; any other value is ignored. Afterwards the stored object holds
// exactly the ten keys.
void setPreferences(const Value& data, const Value& body);

// The handler of POST /api/preferences, called by its route row with the lock held and the
// JSON body read: stores the changes, lets the keep-awake hold follow the new choice
// (keepAwake, when given), saves the state at once, publishes the change and answers with
// the preference view.
Value postPreferences(App& app, Locked& lock, const Value& body,
                      const std::function<void(Locked&)>& keepAwake = {});

}  // namespace brevant
