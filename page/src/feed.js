// The state feed: one websocket to /ws. The first document is "state"; "delta", "worklog"
// and "error" follow. When the socket closes the feed reconnects with a growing pause,
// except after 1008 (the device was revoked or replaced): then it stops for good.
//
// The page asks for the list first (/ws?list=1): the "state" then carries the conversations
// without their messages, so the list is usable before every message has arrived, and the
// messages of the conversations the page shows (`show`) are asked for one conversation at a
// time and come in "messages" documents. The page's reports that the user looked at a
// conversation go the same way ("seen"). A server that sends the whole state anyway (one
// reached through another PC) is taken as it is.
import { applyDelta, applyMessages, fromState, isLoaded } from "./state.js";

const FIRST_PAUSE = 500; // ms
const LONGEST_PAUSE = 15000;
const POLICY_CLOSE = 1008;
const RESYNC_CLOSE = 4000; // our own code: a version was skipped, fetch the state again

export class Feed {
  constructor(handlers) {
    this.handlers = handlers; // onModel(model), onStatus(text), onRevoked(reason), onLost(), onError(text), onWorklog()
    this.model = null;
    this.socket = null;
    this.failures = 0;
    this.timer = null;
    this.stopped = false;
    this.resync = false;
    this.shown = []; // the ids of the conversations whose messages the page shows
    this.asking = null; // the conversation whose messages were asked for and have not come
    this.refresh = new Set(); // shown conversations kept from before a reconnection, to ask for again
  }

  // The conversations the page shows now; their messages are asked for when missing.
  show(ids) {
    this.shown = ids.filter((id) => typeof id === "string" && id);
    this.ask();
  }

  // Reports that the user looked at the conversation, as a page message of a list-first
  // feed; false when the feed cannot take it (not open, or not list-first).
  seen(id) {
    const socket = this.socket;
    if (!this.model?.listFirst || !socket || socket.readyState !== WebSocket.OPEN) return false;
    socket.send(JSON.stringify({ type: "seen", id }));
    return true;
  }

  ask() {
    const model = this.model;
    const socket = this.socket;
    if (!model || !model.listFirst || this.asking !== null || !socket || socket.readyState !== WebSocket.OPEN) return;
    const id = this.shown.find((x) => model.sessions.has(x) && (!isLoaded(model, x) || this.refresh.has(x)));
    if (id === undefined) return;
    this.asking = id;
    socket.send(JSON.stringify({ type: "messages", id }));
  }

  start() {
    this.stopped = false;
    this.connect();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.socket) {
      const s = this.socket;
      this.socket = null;
      try {
        s.close(1000);
      } catch {
        /* already closed */
      }
    }
  }

  connect() {
    if (this.stopped) return;
    this.handlers.onStatus?.("connecting");
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    let socket;
    try {
      socket = new WebSocket(`${scheme}//${location.host}/ws?list=1`);
    } catch {
      this.retry();
      return;
    }
    this.socket = socket;
    socket.onmessage = (ev) => this.receive(socket, ev.data);
    socket.onclose = (ev) => this.closed(socket, ev.code, ev.reason);
  }

  receive(socket, text) {
    if (socket !== this.socket) return;
    let doc;
    try {
      doc = JSON.parse(text);
    } catch {
      return;
    }
    if (!doc || typeof doc !== "object") return;
    switch (doc.type) {
      case "state": {
        const before = this.model;
        this.model = fromState(doc);
        this.asking = null;
        this.refresh.clear();
        // What the page shows stays in view while it is asked for again.
        if (before && this.model.listFirst) {
          for (const id of this.shown) {
            const was = before.sessions.get(id);
            const now = this.model.sessions.get(id);
            if (!was || !now || !isLoaded(before, id)) continue;
            now.messages = was.messages;
            this.model.loaded.add(id);
            this.refresh.add(id);
          }
        }
        this.failures = 0;
        this.handlers.onStatus?.("live");
        this.handlers.onModel?.(this.model);
        this.ask();
        break;
      }
      case "messages":
        if (!this.model) return;
        if (doc.id === this.asking) this.asking = null;
        // One that does not fit the model is asked for again at the next showing, not at once.
        if (applyMessages(this.model, doc)) {
          this.refresh.delete(doc.id);
          this.handlers.onModel?.(this.model);
          this.ask();
        }
        break;
      case "delta": {
        if (!this.model) return;
        // A conversation whose text missed a step is asked for again, its messages kept in
        // view meanwhile.
        const result = applyDelta(this.model, doc, this.refresh);
        if (result === "applied") {
          this.handlers.onModel?.(this.model);
          if (this.refresh.size) this.ask();
        } else if (result === "gap") {
          this.resync = true;
          socket.close(RESYNC_CLOSE, "resync");
        }
        break;
      }
      case "worklog":
        this.handlers.onWorklog?.();
        break;
      case "error":
        this.handlers.onError?.(typeof doc.error === "string" ? doc.error : "");
        break;
      default:
        break;
    }
  }

  closed(socket, code, reason) {
    if (socket !== this.socket) return;
    this.socket = null;
    if (this.stopped) return;
    if (code === POLICY_CLOSE) {
      this.stopped = true;
      this.handlers.onRevoked?.(reason || "");
      return;
    }
    if (this.resync || code === RESYNC_CLOSE) {
      this.resync = false;
      this.connect();
      return;
    }
    this.retry();
  }

  retry() {
    this.handlers.onStatus?.("retrying");
    const pause = Math.min(LONGEST_PAUSE, FIRST_PAUSE * 2 ** this.failures);
    this.failures += 1;
    clearTimeout(this.timer);
    // A refused upgrade (device gone) looks like any other close: let the page ask
    // whether it is still paired before trying again.
    this.timer = setTimeout(async () => {
      this.timer = null;
      if (this.stopped) return;
      const goOn = this.handlers.onLost ? await this.handlers.onLost() : true;
      if (goOn && !this.stopped) this.connect();
    }, pause * (0.8 + Math.random() * 0.4));
  }
}
