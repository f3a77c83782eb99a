// A conversation's separate work copy: the badge with the copy's branch, and moving the
// conversation into a copy, merging the copy into the original folder or throwing it away.
// Throwing away asks first; a merge that meets conflicts lists the files.
import { post } from "./api.js";
import { errorLine, h, replaceChildren, setHidden, working } from "./dom.js";
import * as T from "./texts.js";

export function activeCopy(c) {
  const w = c?.worktree;
  return w && typeof w === "object" && w.state === "active" ? w : null;
}

// Whether the copy was merged cleanly and its agent has not worked since: no run began after
// the merge and none runs now.
export function mergedSince(c, copy) {
  const at = typeof copy.mergedAt === "string" ? copy.mergedAt : "";
  if (!at) return false;
  if (["running", "approval", "stopping"].includes(c.status)) return false;
  const runs = Array.isArray(c.workRuns) ? c.workRuns : [];
  return !runs.some((r) => r && typeof r.startedAt === "string" && Date.parse(r.startedAt) > Date.parse(at));
}

export class WorkCopyBar {
  constructor(path, notice) {
    this.path = path; // gives the address of one of the conversation's actions
    this.notice = notice;
    this.badge = h("span", { class: "badge copy-badge" });
    this.error = errorLine();
    this.result = h("div", { class: "copy-result", role: "status" });
    this.confirmBox = h("div", { class: "delete-confirm copy-confirm", role: "alertdialog", "aria-label": T.WORK_COPY_DISCARD, hidden: true });
    this.mergeButton = h("button", { type: "button", class: "secondary small copy-merge" }, T.WORK_COPY_MERGE);
    this.discardButton = h("button", { type: "button", class: "ghost small danger-text copy-discard" }, T.WORK_COPY_DISCARD);
    this.moveButton = h("button", { type: "button", class: "ghost copy-move" }, T.WORK_COPY_MOVE);
    this.mergeButton.addEventListener("click", () => this.merge());
    this.discardButton.addEventListener("click", () => this.askDiscard());
    this.moveButton.addEventListener("click", () =>
      working(this.error, this.moveButton, T.WORK_COPY_MOVING, [], () => post(this.path("worktree"), { action: "move" })),
    );
    this.bar = h("div", { class: "copy-bar", hidden: true }, this.badge, h("span", { class: "spacer" }), this.mergeButton, this.discardButton);
    this.el = h("div", { class: "copy-area" }, this.bar, this.confirmBox, this.error, this.result);
  }

  update(c) {
    const copy = activeCopy(c);
    const helper = c.kind === "agent";
    const hidden = Boolean(c.archivedAt || c.deletedAt);
    setHidden(this.bar, !copy);
    // Moving into a copy is for the user's own conversations that have none.
    setHidden(this.moveButton, Boolean(copy) || helper || hidden);
    if (!copy) {
      setHidden(this.confirmBox, true);
      return;
    }
    const branch = typeof copy.branch === "string" ? copy.branch : "";
    // Merged and not worked in since: there is nothing more to merge, and throwing the copy
    // away loses nothing, so it is offered as clearing it up.
    this.merged = mergedSince(c, copy);
    this.bar.dataset.merged = String(this.merged);
    this.mergeButton.hidden = this.merged;
    this.discardButton.textContent = this.merged ? T.WORK_COPY_CLOSE : T.WORK_COPY_DISCARD;
    this.badge.textContent = `${T.WORK_COPY_BADGE} · ${branch}` + (this.merged ? ` · ${T.WORK_COPY_MERGED_MARK}` : "");
    this.badge.title = typeof copy.path === "string" ? copy.path : "";
  }

  async merge() {
    replaceChildren(this.result);
    const reply = await working(this.error, this.mergeButton, T.WORK_COPY_MERGING, [this.discardButton], () => post(this.path("worktree"), { action: "merge" }));
    if (!reply) return;
    const conflicts = Array.isArray(reply.conflicts) ? reply.conflicts.filter((f) => typeof f === "string") : [];
    if (conflicts.length) {
      replaceChildren(this.result, h("p", { class: "copy-conflicts" }, T.WORK_COPY_CONFLICTS), h("ul", { class: "file-list" }, conflicts.map((f) => h("li", {}, f))));
      return;
    }
    const files = Array.isArray(reply.files) ? reply.files.length : 0;
    replaceChildren(this.result, h("p", { class: "copy-merged" }, T.WORK_COPY_MERGED(files)));
  }

  askDiscard() {
    const yes = h("button", { type: "button", class: "danger" }, T.WORK_COPY_DISCARD);
    const no = h("button", { type: "button", class: "ghost" }, T.CANCEL);
    const line = errorLine();
    const close = () => {
      this.confirmBox.hidden = true;
      replaceChildren(this.confirmBox);
    };
    no.addEventListener("click", () => {
      close();
      this.discardButton.focus();
    });
    yes.addEventListener("click", async () => {
      const done = await working(line, yes, T.WORK_COPY_DISCARDING, [no], () => post(this.path("worktree"), { action: "discard" }));
      if (done) close();
    });
    if (this.merged) yes.textContent = T.WORK_COPY_CLOSE;
    replaceChildren(this.confirmBox, h("p", {}, this.merged ? T.WORK_COPY_CLOSE_QUESTION : T.WORK_COPY_DISCARD_QUESTION), line, h("div", { class: "delete-actions" }, no, yes));
    this.confirmBox.hidden = false;
    no.focus();
  }
}
