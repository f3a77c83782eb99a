"""The control-session mode of the fake Claude agent (standard library only).

The server asks a throw-away Claude process for facts only a running program knows (its
models and effort levels, the slash commands of a folder, the subscription usage). Such a
process is started with "--no-session-persistence" and speaks stream-json: it reads
control requests, one JSON object per line on standard input,

    {"type": "control_request", "request_id": ID, "request": {"subtype": ..., ...}}

and answers each on standard output with

    {"type": "control_response",
     "response": {"subtype": "success", "request_id": ID, "response": {...}}}

or, for a refusal, {"subtype": "error", "request_id": ID, "error": text}. This module plays
that process; `main(argv)` is its entry point (the fake agent program dispatches to it).

What it does comes from the environment:

  FAKE_CLAUDE_LOG       a file to which the run appends JSON lines: {"event": "start",
                        "mode": "control", "args", "cwd", "env", "pid"}, then one
                        {"event": "input", "line"} per line read, then {"event": "exit",
                        "code"} when it ends on its own.
  FAKE_CLAUDE_CONTROL   how each request is answered: a JSON object (or the path of a file
                        holding one) mapping a request subtype ("initialize", "get_usage",
                        ...) to a plan:
          do          "answer" (default): a success whose response is `response`;
                      "error": a refusal carrying `error` (when given);
                      "hang": stop everything (input is no longer read, no answer);
                      "exit": exit with `code` (default 1) without answering
          response    the response value (any JSON); by default the built-in answer of
                      the subtype below, {} for other subtypes
          before      raw text lines written before the plan runs; in them "{id}" is the
                      request's id and "{initId}" the initialize request's id (for stale
                      or foreign answers, garbage, lines of other types)
          closeInput  true: close standard input before the plan runs (the server's next
                      write then fails)
          then        what follows an answer: "read" (default, the next request),
                      "hang" or "exit" (code 0)
          sequence    responses for the successive requests of the subtype, in turn (the
                      last one repeats); it takes the place of `response`
  FAKE_CLAUDE_GATE      a file whose appearance the run waits for (at most 60 s) after it
                        logged its start, so that a test can hold it.

Built-in answers: initialize gives `INITIALIZE` (commands, models with their effort levels,
and keys the server does not read); get_usage gives `USAGE` (rate limits available).
"""

import json
import os
import sys
import time

INITIALIZE = {
    "commands": [
        {"name": "compact", "description": "Summarise the conversation so far",
         "argumentHint": "<instructions>", "builtin": True},
        {"name": "review", "description": "Review the current changes (project)",
         "argumentHint": "", "aliases": ["rv"]},
    ],
    "models": [
        {"value": "default", "displayName": "Default (recommended)",
         "description": "The most capable model for everyday work",
         "resolvedModel": "fake-large-2", "supportedEffortLevels": ["low", "medium", "high"]},
        {"value": "fast", "displayName": "Fast",
         "description": "Quick answers for small tasks",
         "resolvedModel": "fake-small-2"},
    ],
    "output_style": "default",
    "available_output_styles": ["default", "Explanatory"],
    "account": {"subscriptionType": "max"},
}

USAGE = {
    "rate_limits_available": True,
    "rate_limits": {
        "five_hour": {"utilization": 37.25, "resets_at": "2026-12-14T20:00:00+09:00"},
        "seven_day": {"utilization": 12, "resets_at": "2026-12-20T00:00:00Z"},
    },
    "behaviors": [],
}

DEFAULTS = {"initialize": INITIALIZE, "get_usage": USAGE}


def log(entry):
    path = os.environ.get("FAKE_CLAUDE_LOG")
    if not path:
        return
    with open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(entry, ensure_ascii=False) + "\n")


def hang():
    sys.stdout.flush()
    while True:
        time.sleep(3600)


def wait_for_gate():
    gate = os.environ.get("FAKE_CLAUDE_GATE")
    if not gate:
        return
    until = time.monotonic() + 60
    while not os.path.exists(gate) and time.monotonic() < until:
        time.sleep(0.01)


def load_plans():
    text = os.environ.get("FAKE_CLAUDE_CONTROL", "").strip()
    if not text:
        return {}
    if not text.startswith("{"):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    plans = json.loads(text)
    return plans if isinstance(plans, dict) else {}


def write_line(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Session:
    def __init__(self, plans):
        self.plans = plans
        self.init_id = ""
        self.asked = {}  # subtype -> how many of its requests a sequence answered

    def planned_response(self, subtype, plan):
        sequence = plan.get("sequence")
        if isinstance(sequence, list) and sequence:
            turn = self.asked.get(subtype, 0)
            self.asked[subtype] = turn + 1
            return sequence[min(turn, len(sequence) - 1)]
        return plan.get("response", DEFAULTS.get(subtype, {}))

    def answer(self, rid, subtype, plan):
        """Runs the plan of one request; returns what follows ("read", "hang", "exit")."""
        for line in plan.get("before", []):
            write_line(line.replace("{id}", rid).replace("{initId}", self.init_id))
        if plan.get("closeInput"):
            os.close(0)
        do = plan.get("do", "answer")
        if do == "hang":
            return "hang"
        if do == "exit":
            return int(plan.get("code", 1))
        if do == "error":
            response = {"subtype": "error", "request_id": rid}
            if "error" in plan:
                response["error"] = plan["error"]
        else:
            response = {"subtype": "success", "request_id": rid,
                        "response": self.planned_response(subtype, plan)}
        write_line(json.dumps({"type": "control_response", "response": response},
                              ensure_ascii=False))
        return plan.get("then", "read")

    def run(self):
        while True:
            try:
                raw = sys.stdin.buffer.readline()
            except (OSError, ValueError):
                raw = b""
            if not raw:
                return 0
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            log({"event": "input", "line": line})
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if not isinstance(msg, dict) or msg.get("type") != "control_request":
                continue
            rid = msg.get("request_id")
            rid = rid if isinstance(rid, str) else ""
            request = msg.get("request")
            subtype = request.get("subtype") if isinstance(request, dict) else None
            if subtype == "initialize":
                self.init_id = rid
            plan = self.plans.get(subtype)
            after = self.answer(rid, subtype, plan if isinstance(plan, dict) else {})
            if after == "hang":
                hang()
            if after == "exit":
                return 0
            if isinstance(after, int):
                return after


def main(argv):
    """Runs one control session for the command line argv (argv[0] the program)."""
    log({
        "event": "start",
        "mode": "control",
        "args": list(argv[1:]),
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "pid": os.getpid(),
    })
    wait_for_gate()
    code = Session(load_plans()).run()
    log({"event": "exit", "code": code})
    sys.stdout.flush()
    return code
