// The skills offered in the composer: typing "/" at the start of the message lists the
// conversation's skills; the arrow keys move through them, Enter or Tab takes one, Escape
// closes the list. A Codex skill also travels with the message as {name, path}.
import { get } from "./api.js";
import { h, replaceChildren } from "./dom.js";
import * as T from "./texts.js";

let listCount = 0;

// The skills whose name or invocation begins with the typed word (without its "/").
export function matchingSkills(skills, typed) {
  const word = typed.toLowerCase();
  return skills.filter((s) => {
    const names = [s.name, s.invocation?.replace(/^\//, ""), ...(Array.isArray(s.aliases) ? s.aliases : [])];
    return names.some((n) => typeof n === "string" && n.toLowerCase().startsWith(word));
  });
}

export class SkillPicker {
  constructor(input, path, provider) {
    this.input = input;
    this.path = path;
    this.provider = provider;
    this.skills = null; // loaded on the first "/"
    this.loading = null;
    this.shown = [];
    this.active = 0;
    this.chosen = null; // the skill taken, while its invocation still begins the message
    this.id = `skills-${++listCount}`;
    this.list = h("ul", { id: this.id, class: "skill-list", role: "listbox", "aria-label": T.SKILLS, hidden: true });
    this.note = h("p", { class: "skill-note muted", hidden: true });
    this.el = h("div", { class: "skill-picker" }, this.list, this.note);
    input.setAttribute("aria-autocomplete", "list");
    input.setAttribute("aria-controls", this.id);
    input.addEventListener("input", () => this.typed());
    input.addEventListener("blur", () => setTimeout(() => this.close(), 150));
  }

  // The word after a leading "/", or null when the message does not start a skill.
  word() {
    const m = /^\/(\S*)$/.exec(this.input.value);
    return m ? m[1] : null;
  }

  async typed() {
    if (this.chosen && !this.input.value.startsWith(this.chosen.invocation)) this.chosen = null;
    const word = this.word();
    if (word === null) return this.close();
    if (!this.skills) {
      this.showNote(T.LOADING);
      this.loading ||= get(this.path("skills")).then(
        (reply) => (this.skills = (Array.isArray(reply?.skills) ? reply.skills : []).filter((s) => s && typeof s.name === "string")),
        (e) => {
          this.loading = null;
          this.showNote(e.message);
          return null;
        },
      );
      if (!(await this.loading)) return;
      if (this.word() === null) return this.close();
    }
    this.render(matchingSkills(this.skills, this.word()));
  }

  showNote(text) {
    this.note.textContent = text;
    this.note.hidden = false;
  }

  render(skills) {
    this.shown = skills.slice(0, 50);
    this.active = 0;
    if (!this.shown.length) {
      this.list.hidden = true;
      this.input.removeAttribute("aria-activedescendant");
      this.showNote(T.NO_SKILLS);
      return;
    }
    this.note.hidden = true;
    replaceChildren(
      this.list,
      this.shown.map((s, i) => {
        const item = h(
          "li",
          { id: `${this.id}-${i}`, class: "skill", role: "option", "aria-selected": String(i === 0), "data-skill": s.name },
          h("span", { class: "skill-name" }, typeof s.invocation === "string" && s.invocation ? s.invocation : "/" + s.name),
          typeof s.description === "string" && s.description ? h("small", { class: "muted" }, s.description) : null,
        );
        // Taken on the press, before the field loses focus.
        item.addEventListener("mousedown", (e) => {
          e.preventDefault();
          this.take(i);
        });
        return item;
      }),
    );
    this.list.hidden = false;
    this.mark();
  }

  mark() {
    [...this.list.children].forEach((el, i) => el.setAttribute("aria-selected", String(i === this.active)));
    this.input.setAttribute("aria-activedescendant", `${this.id}-${this.active}`);
    this.list.children[this.active]?.scrollIntoView({ block: "nearest" });
  }

  open() {
    return !this.list.hidden;
  }

  close() {
    this.list.hidden = true;
    this.note.hidden = true;
    this.input.removeAttribute("aria-activedescendant");
  }

  // Keys while the list is open; true when the key was used here.
  key(e) {
    if (!this.open()) return false;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      const n = this.shown.length;
      this.active = (this.active + (e.key === "ArrowDown" ? 1 : n - 1)) % n;
      this.mark();
    } else if (e.key === "Enter" || e.key === "Tab") {
      this.take(this.active);
    } else if (e.key === "Escape") {
      this.close();
    } else return false;
    e.preventDefault();
    return true;
  }

  take(i) {
    const s = this.shown[i];
    if (!s) return;
    const invocation = typeof s.invocation === "string" && s.invocation ? s.invocation : "/" + s.name;
    this.chosen = { ...s, invocation };
    this.input.value = invocation + " ";
    this.input.dispatchEvent(new Event("input"));
    this.close();
    this.input.focus();
  }

  // The skill that goes with a message of this text: only a Codex skill with its path.
  skillFor(text) {
    const s = this.chosen;
    if (!s || this.provider !== "codex" || typeof s.path !== "string" || !text.startsWith(s.invocation)) return undefined;
    return { name: s.name, path: s.path };
  }

  sent() {
    this.chosen = null;
  }
}
