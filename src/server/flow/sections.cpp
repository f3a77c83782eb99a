/*
 * Applies the create, rename, delete and move requests a user makes on sections. changeSections
 * picks a branch by the action's text and edits two places: the `sections` list in the store's
 * free data and the section id kept on the conversations. A branch checks its input before it
 * writes, and when it succeeds it ends in sectionsChanged, which saves first and publishes second.
 * The caller holds the lock throughout.
 */
#include "server/flow/sections.h"

#include <string>
#include <utility>

#include "base/clock.h"
#include "base/text.h"
#include "server/core/record_views.h"
#include "server/flow/texts.h"

namespace brevant {

namespace {

// A name as the user typed it (kept untrimmed): a text that is not blank and fits.
bool validName(const Value& name) {
  return name.isString() && !blank(name.asString()) && jsLen(name.asString()) <= kSectionNameMax;
}

// Gives the stored record itself, not a detached copy: a set on the result changes the list in the
// store, which rename relies on. Null when the list is absent or no id matches.
Value findSection(const Value& list, const Value& id) {
  if (!list.isArray()) return Value();
  for (const Value& s : list.asArray()) {
    if (s.isObject() && s.get("id") == id) return s;
  }
  return Value();
}

Value okReply() { return Value::object({{"ok", true}}); }

}  // namespace

void sectionsChanged(App& app, Locked& lock) {
  (void)app.store().Flush(lock);  // a failed save is logged by the state file
  app.changed(lock);
}

Result<Value> changeSections(App& app, Locked& lock, const Value& body) {
  const Value action = body.get("action");
  const std::string verb = action.isString() ? action.asString() : std::string();
  Value list = app.store().Data.get("sections");

  if (verb == "create") {
    if (!validName(body.get("name"))) return fail(std::string(kCheckInput));
    if (list.isArray() && list.size() >= kSectionsMax) return fail(std::string(kSectionLimit));
    if (!list.isArray()) {
      // The first create finds no list yet. The new array goes into the store before the push
      // below, which still reaches it because the two values share one array.
      list = Value::array();
      app.store().Data.set("sections", list);
    }
    std::string id = uuid();
    list.push(Value::object({{"id", id}, {"name", body.get("name")}}));
    sectionsChanged(app, lock);
    return Value::object({{"id", id}});
  }
  if (verb == "rename") {
    Value section = findSection(list, body.get("id"));
    // The section is looked up before the name is checked, so a bad name for an unknown id is
    // answered with the missing section.
    if (!section.isObject()) return fail(std::string(kSectionMissing));
    if (!validName(body.get("name"))) return fail(std::string(kCheckInput));
    section.set("name", body.get("name"));
    sectionsChanged(app, lock);
    return okReply();
  }
  if (verb == "delete") {
    const Value id = body.get("id");
    if (list.isArray()) {
      Array kept;
      for (const Value& s : list.asArray()) {
        // An unknown id drops nothing, and the request still succeeds, so deleting twice is
        // harmless.
        if (!(s.isObject() && s.get("id") == id)) kept.push_back(s);
      }
      app.store().Data.set("sections", Value(std::move(kept)));
    }
    for (const Value& c : app.store().Sessions) {
      // The isString test keeps a request without an id from matching conversations that have no
      // section id either.
      if (Conversation(c).sectionIdValue() == id && id.isString()) Conversation(c).clearSectionId();
    }
    sectionsChanged(app, lock);
    return okReply();
  }
  if (verb == "move") {
    Value sessionId = body.get("sessionId");
    Value conversation = sessionId.isString() ? app.store().find(sessionId.asString()) : Value();
    if (!conversation.isObject())
      return fail(ErrorKind::NotFound, std::string(kConversationMissing));
    Value sectionId = body.get("sectionId");
    // A missing, non-text or empty sectionId means moving out of the section.
    if (sectionId.isString() && !sectionId.asString().empty()) {
      if (!findSection(list, sectionId).isObject()) return fail(std::string(kSectionMissing));
      Conversation(conversation).setSectionId(sectionId);
    } else {
      Conversation(conversation).clearSectionId();
    }
    sectionsChanged(app, lock);
    return okReply();
  }
  return fail(std::string(kSectionRequestInvalid));
}

}  // namespace brevant
