"""The one-shot modes of the fake agent programs (standard library only).

The server asks an agent program a single question without a conversation: the fake
Claude program with "--print" (the answer on standard output), the fake Codex program with
"exec" (the answer in the file named after "-o"). Both read standard input to its end, log
their start and the whole input, and then answer as a rule says. The rules come from an
environment variable (FAKE_CLAUDE_PRINT or FAKE_CODEX_EXEC): a JSON value, or the path of a
file holding one; either one rule object or a list of them. The first rule whose "when"
text occurs in the question's system prompt (for Codex: in the whole input) is used; a rule
without "when" matches every question. Without rules the answer is "fake answer".

Rule keys (all optional):
  when        see above
  answer      the answer text; "{input}" in it stands for the standard input
  repeat      the answer is given this many times over (a large answer)
  exit        the exit code (default 0)
  stderr      a text written on standard error
  hang        true: after answering, never end (until killed)
  gate        a file whose appearance the answer waits for (at most 60 s), after the
              input was read and logged
  grandchild  true: first start a child in the same process group that sleeps for 5
              minutes, and log {"event": "grandchild", "pid"}
  noFile      (Codex) true: write no answer file
  link        (Codex) a path: the answer file is made a symbolic link to it instead

Log lines (to the log file the program's own variable names): {"event": "start", "mode",
"args", "cwd", "env", "pid"}, {"event": "stdin", "text", "pid"}, {"event": "answered", "pid"}
once the answer is out (written to standard output, or the answer file is in place) and
{"event": "exit", "code"}.
"""

import json
import os
import subprocess
import sys
import time


def rules(variable):
    text = os.environ.get(variable, "").strip()
    if not text:
        return []
    if not text.startswith(("{", "[")):
        with open(text, encoding="utf-8") as f:
            text = f.read()
    value = json.loads(text)
    return value if isinstance(value, list) else [value]


def choose(variable, question):
    for rule in rules(variable):
        if rule.get("when", "") in question:
            return rule
    return {}


def wait_for_gate(gate_variable):
    gate = os.environ.get(gate_variable)
    if not gate:
        return
    until = time.monotonic() + 60
    while not os.path.exists(gate) and time.monotonic() < until:
        time.sleep(0.01)


class Run:
    def __init__(self, mode, log_variable, gate_variable):
        self.log_path = os.environ.get(log_variable)
        self.log({
            "event": "start",
            "mode": mode,
            "args": sys.argv[1:],
            "cwd": os.getcwd(),
            "env": dict(os.environ),
            "pid": os.getpid(),
        })
        self.input = sys.stdin.buffer.read().decode("utf-8", errors="replace")
        self.log({"event": "stdin", "text": self.input, "pid": os.getpid()})
        wait_for_gate(gate_variable)

    def log(self, entry):
        if not self.log_path:
            return
        with open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def prepare(self, rule):
        """The rule's side effects before the answer; returns the answer text."""
        if rule.get("gate"):
            until = time.monotonic() + 60
            while not os.path.exists(rule["gate"]) and time.monotonic() < until:
                time.sleep(0.01)
        if rule.get("grandchild"):
            child = subprocess.Popen(["sleep", "300"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.log({"event": "grandchild", "pid": child.pid})
        if rule.get("stderr"):
            sys.stderr.write(rule["stderr"])
            sys.stderr.flush()
        answer = rule.get("answer", "fake answer").replace("{input}", self.input)
        return answer * int(rule.get("repeat", 1))

    def finish(self, rule):
        self.log({"event": "answered", "pid": os.getpid()})
        if rule.get("hang"):
            while True:
                time.sleep(3600)
        code = int(rule.get("exit", 0))
        self.log({"event": "exit", "code": code})
        sys.exit(code)


def claude_print():
    """The fake Claude program's "--print" run: the answer on standard output."""
    run = Run("print", "FAKE_CLAUDE_LOG", "FAKE_CLAUDE_GATE")
    args = sys.argv[1:]
    system = args[args.index("--system-prompt") + 1] if "--system-prompt" in args else ""
    rule = choose("FAKE_CLAUDE_PRINT", system)
    answer = run.prepare(rule)
    out = sys.stdout.buffer
    data = answer.encode("utf-8")
    for i in range(0, len(data), 1 << 16):
        out.write(data[i:i + (1 << 16)])
    out.flush()
    run.finish(rule)


def codex_exec():
    """The fake Codex program's "exec" run: the answer in the file named after "-o"."""
    run = Run("exec", "FAKE_CODEX_LOG", "FAKE_CODEX_GATE")
    args = sys.argv[1:]
    target = args[args.index("-o") + 1] if "-o" in args else ""
    rule = choose("FAKE_CODEX_EXEC", run.input)
    answer = run.prepare(rule)
    if target and rule.get("link"):
        os.symlink(rule["link"], target)
    elif target and not rule.get("noFile"):
        with open(target, "w", encoding="utf-8") as f:
            f.write(answer)
    sys.stdout.write("codex exec finished\n")
    sys.stdout.flush()
    run.finish(rule)
