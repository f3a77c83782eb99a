// Teams: create one or join by invite link, the members, invite links, leaving; for every
// project folder, which team its work log goes to; a team's shared log with its presence
// board (who works on what, and how long ago their PC was last heard from); and the devices
// this PC sealed a team's key to, with a notice for the ones it never sealed to before.
import { get, post } from "./api.js";
import { acting, errorLine, h, replaceChildren, working } from "./dom.js";
import { avatar } from "./account.js";
import { outcomeText } from "./worklog.js";
import { ago, dateTime, koreanTime, screenFrame, text } from "./panels.js";
import * as T from "./texts.js";

function teamAction(body) {
  return post("/api/team", body);
}

// One row of the presence board.
export function presenceRow(row) {
  const items = Array.isArray(row?.items) ? row.items : [];
  const heard = typeof row?.heardAgo === "number" ? T.PRESENCE_HEARD(ago(row.heardAgo)) : T.PRESENCE_NEVER;
  return h(
    "li",
    { class: "presence-row", "data-member": text(row?.id), "data-online": String(row?.online === true) },
    h(
      "div",
      { class: "presence-who" },
      h("span", { class: "presence-dot", "aria-hidden": "true" }),
      h("span", { class: "presence-name" }, text(row?.name) || T.WORKLOG_LEFT_MEMBER, row?.me ? ` (${T.ME})` : ""),
      h("span", { class: "muted" }, row?.online === true ? T.PRESENCE_ONLINE : T.PRESENCE_OFFLINE, " · ", heard),
    ),
    items.length
      ? h(
          "ul",
          { class: "presence-items" },
          items.map((item) => {
            const what = item?.private === true ? T.PRESENCE_PRIVATE : [text(item?.title), text(item?.project), item?.provider === "codex" ? T.AGENTS.codex : item?.provider === "claude" ? T.AGENTS.claude : ""].filter(Boolean).join(" · ");
            const since = text(item?.since);
            return h(
              "li",
              { "data-state": text(item?.state) },
              h("span", { class: "presence-state" }, T.PRESENCE_STATE[text(item?.state)] || text(item?.state)),
              " ",
              what,
              since ? h("small", { class: "muted" }, ` · ${koreanTime(since)}`) : null,
            );
          }),
        )
      : null,
  );
}

// A team's shared log and presence board, read when opened and on request.
class TeamLog {
  constructor(team) {
    this.team = team;
    this.line = errorLine();
    this.body = h("div", { class: "team-log-body", "aria-live": "polite" });
    const reload = h("button", { type: "button", class: "ghost team-log-reload" }, T.REFRESH);
    reload.addEventListener("click", () => this.load(reload));
    this.el = h("div", { class: "team-log", "data-team": team.id }, h("div", { class: "team-log-head" }, h("h4", {}, T.TEAM_LOG_OF(team.name)), reload), this.line, this.body);
    this.load(reload);
  }

  async load(button) {
    const answer = await working(this.line, button, T.LOADING, [], () => get("/api/team-log?team=" + encodeURIComponent(this.team.id)));
    if (!answer) return;
    const entries = Array.isArray(answer.entries) ? answer.entries : [];
    const board = Array.isArray(answer.board) ? answer.board : null;
    replaceChildren(
      this.body,
      h("h5", {}, T.PRESENCE_BOARD),
      board ? h("ul", { class: "presence-board" }, board.map(presenceRow)) : h("p", { class: "muted" }, T.PRESENCE_UNREAD),
      h("h5", {}, T.TEAM_LOG),
      entries.length
        ? h(
            "ul",
            { class: "team-entries" },
            entries.map((e) =>
              h(
                "li",
                { class: "team-entry", "data-team-entry": text(e?.id) },
                h("div", {}, h("strong", {}, text(e?.author?.name) || T.WORKLOG_LEFT_MEMBER), " · ", text(e?.title), h("span", { class: "muted" }, ` · ${text(e?.day)} ${koreanTime(e?.startedAt)} · ${text(e?.project)}`)),
                h("div", { class: "muted" }, [T.WORKLOG_MINUTES(Number(e?.minutes) || 0), T.WORKLOG_REQUESTS(Number(e?.requests) || 0), outcomeText(e?.outcomes)].filter(Boolean).join(" · ")),
                text(e?.summary) ? h("p", {}, text(e.summary)) : null,
              ),
            ),
          )
        : h("p", { class: "muted" }, T.TEAM_LOG_EMPTY),
      Number(answer.locked) > 0 ? h("p", { class: "muted" }, T.TEAM_LOG_LOCKED(Number(answer.locked))) : null,
    );
  }
}

export class TeamScreen {
  constructor({ back }) {
    this.title = T.TEAM;
    this.line = errorLine();
    this.shown = "";
    this.view = null;
    this.logs = new Map(); // team id -> its open shared log
    this.devicesOpen = new Map(); // team id -> whether its key devices are shown, as last set
    this.status = h("div", { class: "team-status", "aria-live": "polite" });
    this.thisPC = h("p", { class: "team-this-pc muted" });
    this.teams = h("div", { class: "team-list" });
    this.projects = h("div", { class: "team-projects" });

    this.nameInput = h("input", { type: "text", name: "team-name", maxlength: "40", autocomplete: "off", "aria-label": T.TEAM_NAME, placeholder: T.TEAM_NAME });
    const create = h("button", { type: "submit", class: "primary" }, T.TEAM_CREATE);
    const createForm = h("form", { class: "inline-form team-create" }, this.nameInput, create);
    createForm.addEventListener("submit", async (e) => {
      e.preventDefault();
      if (!this.nameInput.value.trim()) return this.line.set(T.TEAM_NAME_NEEDED);
      const view = await working(this.line, create, T.TEAM_CREATING, [], () => teamAction({ action: "create", name: this.nameInput.value }));
      if (view) {
        this.nameInput.value = "";
        this.show(view);
      }
    });

    this.linkInput = h("input", { type: "text", name: "invite-link", autocomplete: "off", spellcheck: "false", "aria-label": T.TEAM_INVITE_LINK, placeholder: T.TEAM_INVITE_LINK });
    const preview = h("button", { type: "submit", class: "ghost" }, T.TEAM_PREVIEW);
    this.previewBox = h("div", { class: "team-preview", "aria-live": "polite" });
    const joinForm = h("form", { class: "inline-form team-join" }, this.linkInput, preview);
    joinForm.addEventListener("submit", async (e) => {
      e.preventDefault();
      const link = this.linkInput.value;
      const info = await working(this.line, preview, T.LOADING, [], () => teamAction({ action: "invite-info", link }));
      if (info) this.showPreview(link, info);
    });

    this.signedOut = h("p", { class: "team-signed-out", hidden: true }, T.TEAM_SIGN_IN_FIRST, " ", h("a", { href: "#/account" }, T.ACCOUNT));
    // The team list as the account server holds it now (it is also read every minute).
    this.sync = h("button", { type: "button", class: "ghost team-sync" }, T.TEAM_SYNC);
    this.sync.addEventListener("click", async () => {
      const view = await working(this.line, this.sync, T.LOADING, [], () => teamAction({ action: "sync" }));
      if (view) this.show(view);
    });
    this.forms = h("div", { class: "team-forms" }, h("h3", {}, T.TEAM_NEW), createForm, h("h3", {}, T.TEAM_JOIN), joinForm, this.previewBox);
    this.el = screenFrame("team", T.TEAM, back, this.signedOut, h("div", { class: "worklog-tools" }, this.status, this.sync), this.line, this.thisPC, this.teams, this.projects, this.forms);
  }

  update(model) {
    const account = model?.views?.brevantAccount;
    const signedIn = account?.signedIn === true;
    this.signedOut.hidden = signedIn;
    this.forms.hidden = !signedIn;
    this.sync.hidden = !signedIn;
    const view = model?.views?.team;
    if (view && typeof view === "object") this.show(view, signedIn);
  }

  show(view, signedIn = true) {
    const key = JSON.stringify(view) + signedIn;
    if (key === this.shown) return;
    this.shown = key;
    this.view = view;
    replaceChildren(this.status, text(view.problem) ? h("p", { class: "error-text", role: "alert" }, text(view.problem)) : null);
    const fingerprint = signedIn ? text(view.deviceFingerprint) : "";
    replaceChildren(this.thisPC, fingerprint ? [T.TEAM_THIS_PC_FINGERPRINT, " ", h("code", { class: "fingerprint" }, fingerprint)] : null);
    const teams = Array.isArray(view.teams) ? view.teams : [];
    // A team's open log stays open, and unchanged, across redraws of its card.
    for (const id of [...this.logs.keys()]) if (!teams.some((t) => t?.id === id)) this.logs.delete(id);
    replaceChildren(this.teams, teams.length ? teams.map((t) => this.teamCard(t)) : signedIn && view.loaded ? h("p", { class: "muted" }, T.TEAM_NONE) : null);
    this.renderProjects(Array.isArray(view.projects) ? view.projects : [], teams);
  }

  teamCard(team) {
    const id = text(team.id);
    const line = errorLine();
    const members = Array.isArray(team.members) ? team.members : [];
    const invite = team.invite && typeof team.invite === "object" ? team.invite : null;
    const devices = Array.isArray(team.keyDevices) ? team.keyDevices.filter((d) => d && typeof d === "object") : [];
    const unseen = devices.filter((d) => d.seen !== true);
    const inviteButton = h("button", { type: "button", class: "ghost team-invite" }, T.TEAM_INVITE);
    inviteButton.addEventListener("click", async () => {
      const view = await working(line, inviteButton, T.TEAM_INVITING, [], () => teamAction({ action: "invite", teamId: id }));
      if (view) this.show(view);
    });
    const leave = h("button", { type: "button", class: "ghost danger team-leave" }, T.TEAM_LEAVE);
    leave.addEventListener("click", async () => {
      if (!confirm(T.TEAM_LEAVE_CONFIRM(text(team.name)))) return;
      const view = await working(line, leave, T.TEAM_LEAVING, [], () => teamAction({ action: "leave", teamId: id }));
      if (view) this.show(view);
    });
    const logToggle = h("button", { type: "button", class: "ghost team-log-open", "aria-expanded": String(this.logs.has(id)) }, T.TEAM_LOG);
    const logSlot = h("div", {});
    if (this.logs.has(id)) logSlot.append(this.logs.get(id).el);
    logToggle.addEventListener("click", () => {
      if (this.logs.has(id)) {
        this.logs.delete(id);
        replaceChildren(logSlot);
      } else {
        const log = new TeamLog({ id, name: text(team.name) });
        this.logs.set(id, log);
        replaceChildren(logSlot, log.el);
      }
      logToggle.setAttribute("aria-expanded", String(this.logs.has(id)));
    });
    let inviteLine = null;
    if (invite) {
      const url = text(invite.url);
      const until = dateTime(Number(invite.expiresAt));
      inviteLine = h(
        "div",
        { class: "team-invite-line" },
        url ? h("input", { type: "text", readonly: true, value: url, class: "invite-url", "aria-label": T.TEAM_INVITE_LINK }) : null,
        h("small", { class: "muted" }, url ? T.TEAM_INVITE_UNTIL(until) : T.TEAM_INVITE_ELSEWHERE(until)),
      );
    }
    return h(
      "article",
      { class: "team-card", "data-team": id },
      h(
        "header",
        { class: "team-head" },
        h("h3", {}, text(team.name)),
        h("span", { class: "muted" }, T.TEAM_ROLE[text(team.role)] || text(team.role)),
        team.ready === true ? null : h("span", { class: "state-badge" }, T.TEAM_NOT_READY),
        unseen.length ? h("span", { class: "state-badge warn key-devices-new" }, T.TEAM_NEW_DEVICE) : null,
      ),
      this.keyDevicesNotice(id, unseen, line),
      h(
        "ul",
        { class: "team-members", "aria-label": T.TEAM_MEMBERS },
        members.map((m) =>
          h(
            "li",
            { class: "team-member", "data-member": text(m?.id) },
            avatar(m, "avatar small"),
            h("span", {}, text(m?.name) || text(m?.email), m?.me ? ` (${T.ME})` : ""),
            h("small", { class: "muted" }, [text(m?.email), T.TEAM_ROLE[text(m?.role)] || text(m?.role)].filter(Boolean).join(" · ")),
            team.role === "owner" && !m?.me ? this.memberControls(id, m, line) : null,
          ),
        ),
      ),
      inviteLine,
      this.keyDevicesList(id, devices, unseen.length > 0),
      h("div", { class: "team-actions" }, logToggle, inviteButton, leave),
      line,
      logSlot,
    );
  }

  // Says that this PC sealed the team's key to devices it never sealed it to before, until
  // the user says they saw them.
  keyDevicesNotice(teamId, unseen, line) {
    if (!unseen.length) return null;
    const seen = h("button", { type: "button", class: "ghost key-devices-seen" }, T.TEAM_DEVICES_SEEN);
    seen.addEventListener("click", async () => {
      const publicKeys = unseen.map((d) => text(d.publicKey));
      const view = await working(line, seen, T.LOADING, [], () => teamAction({ action: "devices-seen", teamId, publicKeys }));
      if (view) this.show(view);
    });
    return h("div", { class: "key-devices-notice", role: "status" }, h("p", {}, T.TEAM_NEW_DEVICES(unseen.length)), seen);
  }

  // The devices this PC sealed the team's key to: name, fingerprint and when. Open while some
  // are new, or as the user last left it.
  keyDevicesList(teamId, devices, anyNew) {
    if (!devices.length) return null;
    const list = h(
      "details",
      { class: "key-devices", open: anyNew || this.devicesOpen.get(teamId) === true },
      h("summary", {}, T.TEAM_KEY_DEVICES(devices.length)),
      h("p", { class: "muted" }, T.TEAM_KEY_DEVICES_NOTE),
      h(
        "ul",
        {},
        devices.map((d) => {
          const name = text(d.name);
          const when = dateTime(text(d.sealedAt));
          return h(
            "li",
            { class: "key-device", "data-device": text(d.deviceId), "data-seen": String(d.seen === true) },
            h("span", { class: "key-device-name" }, name || text(d.deviceId), d.thisPC === true ? ` (${T.PC_STATE.this})` : ""),
            d.seen === true ? null : h("span", { class: "state-badge warn" }, T.TEAM_NEW_DEVICE),
            h("span", {}, T.TEAM_FINGERPRINT, " ", h("code", { class: "fingerprint" }, text(d.fingerprint))),
            h("small", { class: "muted" }, [name ? text(d.deviceId) : "", when ? T.TEAM_SEALED_AT(when) : ""].filter(Boolean).join(" · ")),
          );
        }),
      ),
    );
    list.addEventListener("toggle", () => this.devicesOpen.set(teamId, list.open));
    return list;
  }

  // What the team's owner may do with another member: change their role, or remove them.
  memberControls(teamId, m, line) {
    const accountId = text(m?.id);
    const name = text(m?.name) || text(m?.email);
    const role = h(
      "select",
      { class: "member-role", "aria-label": T.TEAM_MEMBER_ROLE(name) },
      Object.entries(T.TEAM_ROLE).map(([value, label]) => h("option", { value }, label)),
    );
    role.value = text(m?.role);
    role.addEventListener("change", async () => {
      const view = await acting(line, [role], () => teamAction({ action: "role", teamId, accountId, role: role.value }));
      if (view) this.show(view);
      else role.value = text(m?.role);
    });
    const remove = h("button", { type: "button", class: "ghost danger small member-remove", "aria-label": T.TEAM_REMOVE_MEMBER(name) }, T.TEAM_REMOVE);
    remove.addEventListener("click", async () => {
      if (!confirm(T.TEAM_REMOVE_CONFIRM(name))) return;
      const view = await working(line, remove, T.TEAM_REMOVING, [role], () => teamAction({ action: "remove", teamId, accountId }));
      if (view) this.show(view);
    });
    return h("span", { class: "member-controls" }, role, remove);
  }

  showPreview(link, info) {
    const members = Array.isArray(info.members) ? info.members.length : Number(info.members) || 0;
    const join = h("button", { type: "button", class: "primary team-join-confirm" }, T.TEAM_JOIN_CONFIRM);
    join.addEventListener("click", async () => {
      const view = await working(this.line, join, T.TEAM_JOINING, [], () => teamAction({ action: "join", link }));
      if (view) {
        this.linkInput.value = "";
        replaceChildren(this.previewBox);
        this.show(view);
      }
    });
    replaceChildren(
      this.previewBox,
      h("p", {}, T.TEAM_PREVIEW_TEXT(text(info.name), members)),
      info.member === true ? h("p", { class: "muted" }, T.TEAM_ALREADY_MEMBER) : join,
    );
  }

  // One row per project folder: the team its work log goes to.
  renderProjects(projects, teams) {
    if (!projects.length || !teams.length) {
      replaceChildren(this.projects);
      return;
    }
    const line = errorLine();
    const rows = projects.map((p, i) => {
      const cwd = text(p?.cwd);
      const select = h(
        "select",
        { class: "project-team", "data-cwd": cwd, "aria-labelledby": `project-${i}` },
        h("option", { value: "" }, T.SHARE_DEFAULT),
        h("option", { value: "none" }, T.SHARE_NONE),
        teams.map((t) => h("option", { value: text(t?.id) }, T.SHARE_WITH_TEAM(text(t?.name)))),
      );
      select.value = text(p?.chosen);
      if (select.value !== text(p?.chosen)) select.value = "";
      select.addEventListener("change", async () => {
        const before = text(p?.chosen);
        const done = await acting(line, [select], () => post("/api/team-sharing", { cwd, team: select.value }));
        if (done) p.chosen = select.value;
        else select.value = before;
      });
      const current = teams.find((t) => t?.id === p?.team);
      const note = p?.choose === true ? T.SHARE_CHOOSE : current ? T.SHARE_GOES_TO(text(current.name)) : T.SHARE_GOES_NOWHERE;
      return h(
        "li",
        { class: "project-row", "data-cwd": cwd },
        h("div", {}, h("span", { id: `project-${i}`, class: "project-name", title: cwd }, text(p?.project) || cwd), h("small", { class: "muted" }, note)),
        select,
      );
    });
    replaceChildren(this.projects, h("h3", {}, T.SHARE_PROJECTS), h("p", { class: "muted" }, T.SHARE_NOTE), h("ul", { class: "project-rows" }, rows), line);
  }

  dispose() {
    replaceChildren(this.el);
  }
}
