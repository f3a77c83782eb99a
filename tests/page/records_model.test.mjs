// What the record screens read off the server's answers, on their own: the work log's days
// and outcome words, times on the twelve-hour clock, the time left of a code and the
// server's push key as bytes.
import assert from "node:assert/strict";
import { test } from "node:test";

process.env.TZ = "Asia/Seoul";
const { countdown, koreanTime } = await import("../../page/src/panels.js");
const { daysOf, outcomeText } = await import("../../page/src/worklog.js");
const { base64urlBytes } = await import("../../page/src/push.js");

test("times are written on the twelve-hour clock, noon and midnight as 12", () => {
  const cases = [
    ["2026-03-04T15:05:00Z", "오전 12:05"],
    ["2026-03-05T03:30:00.000Z", "오후 12:30"],
    ["2026-03-05T06:07:00Z", "오후 03:07"],
    ["2026-03-05T02:59:59Z", "오전 11:59"],
    ["not a time", ""],
    [null, ""],
  ];
  for (const [iso, want] of cases) assert.equal(koreanTime(iso), want, String(iso));
});

test("the work log's days come latest first, each with its own entries in the log's order", () => {
  const entries = [
    { id: "b:2026-03-05", day: "2026-03-05" },
    { id: "a:2026-03-04", day: "2026-03-04" },
    { id: "a:2026-03-05", day: "2026-03-05" },
    { id: "x", day: "" },
    { id: "c:2026-03-10", day: "2026-03-10" },
  ];
  assert.deepEqual(
    daysOf(entries).map((d) => [d.day, d.entries.map((e) => e.id)]),
    [
      ["2026-03-10", ["c:2026-03-10"]],
      ["2026-03-05", ["b:2026-03-05", "a:2026-03-05"]],
      ["2026-03-04", ["a:2026-03-04"]],
    ],
  );
});

test("outcomes are named in byte order, unknown words as they are", () => {
  assert.equal(outcomeText({ interrupted: 1, completed: 2, failed: 1, timeout: 3 }), "완료 2 · 오류 1 · 중단 1 · timeout 3");
  assert.equal(outcomeText(null), "");
});

test("the time left never goes below zero and rounds up to the second", () => {
  const cases = [
    [299_001, "5:00"],
    [61_000, "1:01"],
    [500, "0:01"],
    [0, "0:00"],
    [-5_000, "0:00"],
  ];
  for (const [ms, want] of cases) assert.equal(countdown(ms), want, String(ms));
});

test("the server's push key becomes the 65 bytes of its point", () => {
  const bytes = new Uint8Array(65).map((_, i) => (i * 37 + 4) % 256);
  bytes[0] = 4;
  const key = Buffer.from(bytes).toString("base64url");
  assert.deepEqual(base64urlBytes(key), bytes);
});
