#!/usr/bin/python3
"""Ingestion end to end: the fake Claude agent writes its output lines as fast as the pipe
takes them, the real brevant-server reads them into the store, and a paired device's state
feed (read as the page reads it) receives them. The figure is lines per second from the
agent's first line to the moment the feed delivered the document holding the last one.

    bench/ingest_bench.py BUILD [--lines 10000,50000] [--deadline 90] [--rows A,C,B,S]

BUILD is a build folder with brevant-server and stream_bench (a release build for figures:
`cmake --build build/rel --target brevant-server stream_bench`). The rows:

  A  each line a new assistant message of ~200 bytes, into a fresh conversation
  C  the same into a conversation that already holds 20,000 such messages (written minutes
     ago, so the watchers of recent work see all of them), at the first of --lines; C/A
  B  turns of 16 lines (a message's start, its text block, 13 text deltas and the whole
     assistant line, ~1.4 KB a line), into a fresh conversation; A/B
  S  B beside a store of 200 conversations x 1,000 messages (stream_bench write-state), at
     the last of --lines; S/B

Every figure is printed beside its goal. A run that has not delivered its last line by the
deadline (seconds after the first line) is cut: its figure is the lines delivered until
then, marked "cut". Each line's text carries its number as "[#n]", which is how the feed
client knows how far the server got.
"""

import argparse
import json
import os
import shutil
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402

WORDS = ("the agent reads src/main.cpp and changes the parser so that 한국어 텍스트도 잘 "
         "보이도록 고칩니다; tests pass after the fix <ok> & done.").split(" ")


def filler(size, seed):
    """About size bytes of English and Korean words, starting at a word chosen by seed."""
    out = []
    n = 0
    i = seed % len(WORDS)
    while n < size:
        word = WORDS[i]
        out.append(word)
        n += len(word.encode("utf-8")) + 1
        i = (i + 1) % len(WORDS)
    return " ".join(out)


def line(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")) + "\n"


def event(body):
    return line({"type": "stream_event", "event": body})


def assistant(mid, text):
    return line({"type": "assistant", "message": {"id": mid, "model": "fake-model",
                                                  "content": [{"type": "text", "text": text}]}})


def one_line_messages(count):
    """Each line a new assistant message; line i's text ends with its mark."""
    return "".join(assistant("flood_%d" % i, "%s [#%d]" % (filler(200, i), i))
                   for i in range(count))


def turns(count):
    """Turns of 16 lines, count rounded up to whole turns; every delta and every whole
    assistant line carries its line's mark."""
    out = []
    n = 0
    turn = 0
    while n < count:
        mid = "flood_%d" % turn
        out.append(event({"type": "message_start",
                          "message": {"id": mid, "model": "fake-model",
                                      "usage": {"input_tokens": 5}}}))
        out.append(event({"type": "content_block_start", "index": 0,
                          "content_block": {"type": "text", "text": ""}}))
        n += 2
        for d in range(13):
            out.append(event({"type": "content_block_delta", "index": 0,
                              "delta": {"type": "text_delta",
                                        "text": "%s [#%d] " % (filler(1300, turn * 13 + d), n)}}))
            n += 1
        out.append(assistant(mid, "%s [#%d]" % (filler(1300, turn), n)))
        n += 1
        turn += 1
    return "".join(out), n


def scenario(lines_file):
    """The fake agent's turn for the message "[[turn:flood]]": the lines, then the result."""
    return {"marked": {"flood": [
        {"flood": lines_file},
        {"emit": {"type": "result", "subtype": "success", "is_error": False,
                  "result": "done", "uuid": "r-flood"}},
    ]}}


def held_conversation(count):
    """(the state maker for LiveServer, the conversation's id): one idle Claude conversation
    in the project folder holding count one-line assistant messages of the last minutes."""
    cid = "b0000000-0000-4000-8000-000000000001"
    now = datetime.now(timezone.utc)
    messages = []
    for i in range(count):
        at = (now - timedelta(seconds=(count - i) * 0.01 + 60)).isoformat(
            timespec="milliseconds").replace("+00:00", "Z")
        messages.append({"id": "claude:held_%d" % i, "at": at, "role": "assistant",
                         "text": filler(200, i)})
    created = messages[0]["at"] if messages else now.isoformat()

    def state(project):
        return {"version": 1, "devices": [], "sessions": [{
            "id": cid, "kind": "conversation", "provider": "claude", "title": "held",
            "status": "idle", "cwd": project, "messages": messages, "approvals": [],
            "settings": {"model": "", "effort": "", "permission": "bypassPermissions"},
            "createdAt": created, "updatedAt": messages[-1]["at"] if messages else created,
        }]}
    return state, cid


class Figure:
    def __init__(self, rate, delivered, total, seconds, cut):
        self.rate, self.delivered, self.total = rate, delivered, total
        self.seconds, self.cut = seconds, cut

    def text(self):
        note = "" if not self.cut else "  cut at %.0f s after %d of %d lines" % (
            self.seconds, self.delivered, self.total)
        return "%10.0f lines/s%s" % (self.rate, note)


def ingest(server, lines_text, last, deadline, state=None, held=None):
    """One run on a fresh server: the agent writes lines_text; the feed waits for mark
    `last`. held: the conversation of the state to write into, else a new one."""
    work = tempfile.mkdtemp(prefix="brevant-ingest-")
    lines_file = os.path.join(work, "lines.jsonl")
    with open(lines_file, "w", encoding="utf-8") as f:
        f.write(lines_text)
    live = live_server.LiveServer(server, state=state, scenario=scenario(lines_file))
    try:
        live.pair()
        feed = live.feed()
        try:
            cid = held
            if cid is None:
                cid = live.new_conversation()
            live.send(cid, "[[turn:flood]]")
            start = None
            until = time.monotonic() + 120
            while start is None and time.monotonic() < until:
                got = live.agent_events("flood")
                if got:
                    start = got[0]["start"]
                else:
                    time.sleep(0.05)
            if start is None:
                raise RuntimeError("the agent never began; server:\n" + live.server.errors())
            highest, at = feed.wait_for(last, start + deadline)
            if highest < 0:
                raise RuntimeError("no line reached the feed (%s); server:\n%s"
                                   % (feed.ended, live.server.errors()[-2000:]))
            if highest < last:
                # Cut: the lines delivered by the deadline.
                now = time.monotonic()
                return Figure((highest + 1) / (now - start), highest + 1, last + 1,
                              now - start, True)
            return Figure((last + 1) / (at - start), last + 1, last + 1, at - start, False)
        finally:
            feed.close()
    finally:
        live.close()
        shutil.rmtree(work, ignore_errors=True)


def ratio_line(what, value, goal):
    print("%-52s %10.2f          goal %s" % (what, value, goal))


def figure_line(what, fig, goal=""):
    print("%-52s %s   %s" % (what, fig.text(), "goal " + goal if goal else ""), flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("build")
    ap.add_argument("--lines", default="10000,50000",
                    help="line counts of rows A and B (C at the first, S at the last)")
    ap.add_argument("--deadline", type=float, default=90.0,
                    help="seconds after the first line after which a run is cut")
    ap.add_argument("--rows", default="A,C,B,S")
    ap.add_argument("--held", type=int, default=20000,
                    help="messages the conversation of row C holds before")
    args = ap.parse_args()
    server, stream_bench = live_server.programs(args.build)
    counts = [int(n) for n in args.lines.split(",")]
    rows = set(args.rows.split(","))
    a, b = {}, {}

    if "A" in rows:
        for n in counts:
            a[n] = ingest(server, one_line_messages(n), n - 1, args.deadline)
            figure_line("A  %s lines, each a new message" % format(n, ","), a[n], ">= 50,000")
    if "C" in rows:
        n = counts[0]
        state, cid = held_conversation(args.held)
        c = ingest(server, one_line_messages(n), n - 1, args.deadline, state=state, held=cid)
        figure_line("C  the same into a conversation of %s messages" % format(args.held, ","),
                    c)
        if n in a:
            ratio_line("   C/A at %s lines" % format(n, ","), c.rate / a[n].rate, ">= 0.8")
    if "B" in rows:
        for n in counts:
            text, total = turns(n)
            b[n] = ingest(server, text, total - 1, args.deadline)
            figure_line("B  %s lines in turns of 16" % format(total, ","), b[n], ">= 50,000")
            if n in a:
                ratio_line("   A/B at %s lines" % format(n, ","), a[n].rate / b[n].rate, ">= 0.5")
    if "S" in rows:
        n = counts[-1]
        folder = tempfile.mkdtemp(prefix="brevant-ingest-store-")
        try:
            state = live_server.large_state(stream_bench, folder)
            text, total = turns(n)
            s = ingest(server, text, total - 1, args.deadline, state=state)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        figure_line("S  B beside a 200x1,000 store, %s lines" % format(total, ","), s,
                    ">= 50,000")
        if n in b:
            ratio_line("   S/B (beside the store / alone)", s.rate / b[n].rate, ">= 0.8")


if __name__ == "__main__":
    main()
