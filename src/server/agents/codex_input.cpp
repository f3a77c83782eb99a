// Plain functions of the Codex driver: turn input with skills, the skill list, question
// cards and their answers, tool texts and the raw member texts they keep.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/json_scan.h"
#include "base/text.h"
#include "server/agents/codex.h"
#include "server/agents/texts.h"
#include "server/core/app.h"
#include "server/core/record_views.h"

namespace brevant {
namespace {

// "Set": truthy.
Value setOr(const Value& v, Value otherwise) { return truthy(v) ? v : std::move(otherwise); }

// Matches a mark and a name at the very start of the text: "/deploy now" gives "/" and "deploy".
// The expression is compiled once, on first use.
const RE2& skillPrefix() {
  static const RE2 re(R"(^([/$])(\S+)(?:\s|$))");
  return re;
}

}  // namespace

// Walks the unparsed line to the object at path and returns its members as written. A missing path
// or a value that is not an object gives an empty map, which toolText treats as having no raw
// text. The texts are copied, so the map does not depend on the line.
std::map<std::string, std::string> rawMembersAt(std::string_view line,
                                                const std::vector<std::string>& path) {
  auto at = jsonValueAt(line, path);
  if (!at) return {};
  auto list = jsonMembers(*at);
  if (!list) return {};
  // A later duplicate overwrites an earlier one, as in parsing.
  std::map<std::string, std::string> out;
  for (const auto& [name, raw] : *list) out[name] = std::string(raw);
  return out;
}

// Takes the first truthy member in the order listed and ignores the rest: with output "ok" and
// command "make" the text is "ok", while empty output falls through to "make". With none set, the
// working text stays.
std::string toolText(const Value& item, const std::map<std::string, std::string>& rawMembers) {
  std::string text(kCodexWorking);
  for (std::string_view name :
       {"aggregatedOutput", "command", "changes", "prompt", "action", "query", "tool"}) {
    Value v = item.get(name);
    if (!truthy(v)) continue;
    if (v.isString()) {
      text = v.asString();
    } else if (auto raw = rawMembers.find(std::string(name)); raw != rawMembers.end()) {
      // Prefers the sender's own text, since printing the parsed value can change details such as
      // member order.
      text = indentRaw(raw->second);
    } else {
      text = indent(v);
    }
    break;
  }
  // The notice is added after the cut, so the result can be longer than the limit by the notice's
  // length.
  if (jsLen(text) > kShownTextLimit)
    text = head(text, kShownTextLimit) + std::string(kCodexOutputCut);
  return text;
}

// ---- skills ----

Value normalizeCodexSkills(const Value& result) {
  Value skills = Value::array();
  Value warnings = Value::array();
  // Shared by all entries, so a skill listed under several of them appears once. Equal names with
  // different paths both stay, and codexSkillInput then has to tell them apart.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const Value& entry : objs(result, "data")) {
    for (const Value& e : objs(entry, "errors")) {
      warnings.push(setOr(e.get("message"), Value(kCodexSkillWarning)));
    }
    for (const Value& s : objs(entry, "skills")) {
      // Only an explicit false hides a skill; one without the member is listed.
      if (s.get("enabled") == Value(false)) continue;
      std::pair<std::string, std::string> key{valueText(s.get("name")), valueText(s.get("path"))};
      bool dup = false;
      for (const auto& k : seen) dup = dup || k == key;
      if (dup) continue;
      seen.push_back(key);
      Value name = s.get("name");
      skills.push(Value::object(
          {{"name", name},
           {"label", setOr(obj(s, "interface").get("displayName"), name)},
           {"description",
            setOr(s.get("shortDescription"), setOr(s.get("description"), Value("")))},
           {"path", s.get("path")},
           {"source", setOr(s.get("scope"), Value("Codex"))},
           {"invocation", "$" + (name.isString() ? name.asString() : stringify(name))}}));
    }
  }
  return Value::object({{"skills", skills}, {"warnings", warnings}});
}

// Turns a leading skill mark into a text part plus a skill part. Text without a mark returns
// early, before the loader is called.
Result<Array> codexSkillInput(const std::string& text, const std::string& folder,
                              const SkillLoader& loader, const Value& skill) {
  Array plain{Value::object({{"type", "text"}, {"text", text}})};
  std::string mark, name;
  if (!RE2::PartialMatch(text, skillPrefix(), &mark, &name)) return plain;
  auto listed = loader(folder);
  if (!listed) return std::unexpected(listed.error());
  std::vector<Value> named;
  for (const Value& s : objs(*listed, "skills")) {
    if (s.get("name").isString() && s.get("name").asString() == name) named.push_back(s);
  }
  // An unknown "/" name is an error, but "$" may be ordinary text: "$5 each" passes unchanged when
  // no skill is named "5".
  if (named.empty()) {
    if (mark == "/") return fail(std::string(kCodexSkillUnknown));
    return plain;
  }
  Value chosen;
  // The caller's choice counts only while its name matches the typed one, and then its path must
  // still be listed. A choice for another name is ignored.
  if (skill.get("name").isString() && skill.get("name").asString() == name) {
    for (const Value& s : named) {
      if (s.get("path") == skill.get("path")) {
        chosen = s;
        break;
      }
    }
    if (chosen.isNull()) return fail(std::string(kCodexSkillUnavailable));
  } else {
    if (named.size() > 1) return fail(std::string(kCodexSkillAmbiguous));
    chosen = named.front();
  }
  // Keeps everything after the name, including the space: "/deploy now" leaves " now" and is sent
  // as "$deploy now".
  std::string rest = text.substr(mark.size() + name.size());
  return Array{
      Value::object({{"type", "text"}, {"text", "$" + name + rest}}),
      Value::object(
          {{"type", "skill"}, {"name", chosen.get("name")}, {"path", chosen.get("path")}})};
}

// ---- question cards ----

Value codexMessageQuestions(const Value& item) {
  Value cards = Value::array();
  // Ids are positions, "0", "1" and so on, and QuestionReply looks up answers by them, so the
  // order must not change.
  size_t i = 0;
  for (const Value& q : objs(item, "questions")) {
    Value options = Value::array();
    if (Value list = q.get("options"); list.isArray()) {
      for (const Value& o : list.asArray()) options.push(Value::object({{"label", o}}));
    }
    cards.push(Value::object({{"id", std::to_string(i++)},
                              {"question", q.get("title")},
                              {"options", options},
                              {"isOther", true}}));
  }
  if (cards.size() == 0) return nullptr;
  return cards;
}

// Builds the reply to a question card without sending it. The reply's clientId is the card id, and
// a message carrying that id is what marks the card as answered on a later call.
Result<Value> Codex::QuestionReply(Locked&, const Value& conversation, const std::string& cardId,
                                   const Value& answers) {
  Value found;
  bool answered = false;
  // Runs through all messages without stopping at the card, because the reply that closes it may
  // come later in the list.
  for (const Value& m : messages(conversation)) {
    Value id = Message(m).idValue();
    if (found.isNull() && id.isString() && "question:" + id.asString() == cardId &&
        Message(m).hasQuestions()) {
      found = m;
    }
    if (Value client = Message(m).clientIdValue();
        client.isString() && client.asString() == cardId) {
      answered = true;
    }
  }
  if (found.isNull() || answered) return fail(std::string(kQuestionGone));
  // Answers that are not an object become null, so the first question fails as unanswered.
  Value given = answers.isObject() ? answers : Value();
  std::string text;
  for (const Value& card : Message(found).questions()) {
    Value entry = given.get(str(card, "id"));
    Value list = entry.get("answers");
    if (!entry.isObject() || !list.isArray() || list.size() == 0) {
      return fail(std::string(kQuestionUnanswered));
    }
    std::string joined;
    for (const Value& a : list.asArray()) {
      // One blank or non-text entry rejects the whole reply; nothing is sent in part. Accepted
      // entries are trimmed and joined, so "a" and " b " become "a, b".
      if (!a.isString() || blank(a.asString())) return fail(std::string(kQuestionUnanswered));
      if (!joined.empty()) joined += ", ";
      joined += trim(a.asString());
    }
    if (!text.empty()) text += "\n\n";
    text += valueText(card.get("question")) + std::string(kAnswerLead) + joined;
  }
  return Value::object(
      {{"clientId", cardId},
       {"text", text},
       {"mode",
        Conversation(conversation).status() == ConversationStatus::Running ? "now" : "send"}});
}

}  // namespace brevant
