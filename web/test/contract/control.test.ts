// Every RaceControlMessages stream of the shared data through the race-control card's model:
// the log, kept in step with summaries of the count and the last 8 messages, holds each message
// once and in order; the chips name the cars the session tables' parser finds (its CPython twin,
// tests/oracles/rcm.py); its track-limits rows read "Lap deleted" or "Time deleted" and its
// penalty rows "Penalty" or "Penalty served".
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";
import { ControlLog, parseMessage, type Message } from "../../src/cards/control";
import type { LiveSessionStore } from "../../src/live/store";
import { sharedData } from "../real/data.mjs";

const REPO = join(__dirname, "..", "..", "..");
const DATA = sharedData();
const ORACLE = join(REPO, "tests", "oracles", "rcm.py");

function streams(dir: string): string[] {
  if (!existsSync(dir)) return [];
  const out: string[] = [];
  for (const e of readdirSync(dir)) {
    const p = join(dir, e);
    if (statSync(p).isDirectory()) out.push(...streams(p));
    else if (e === "RaceControlMessages.jsonStream") out.push(p);
  }
  return out.sort();
}
const files = streams(DATA);

// Each line's messages, as the engine hands them on: one list per line, in stream order.
function lines(file: string): Message[][] {
  const out: Message[][] = [];
  for (const raw of readFileSync(file, "utf8").split(/\r?\n/)) {
    const i = raw.indexOf("{");
    if (i < 0) continue;
    const ms = JSON.parse(raw.slice(i)).Messages;
    const items = Array.isArray(ms) ? ms : ms && typeof ms === "object" ? Object.values(ms) : [];
    out.push(
      items.filter((m): m is Record<string, unknown> => !!m && typeof m === "object").map((m) => ({
        utc: typeof m.Utc === "string" ? m.Utc : null, lap: typeof m.Lap === "number" ? m.Lap : null, category: typeof m.Category === "string" ? m.Category : null,
        flag: typeof m.Flag === "string" ? m.Flag : null, scope: typeof m.Scope === "string" ? m.Scope : null, sector: typeof m.Sector === "number" ? m.Sector : null,
        driver: typeof m.RacingNumber === "string" ? m.RacingNumber : null, message: typeof m.Message === "string" ? m.Message.trim() : "",
      })),
    );
  }
  return out;
}

describe.skipIf(files.length === 0)("race control on every stream of the shared data", () => {
  // Summaries after every line, and after every 12th only (a jump beyond the recent 8 then asks
  // the engine for the whole list).
  it.each([1, 12])("the log holds each message once, in order, summaries every %i lines; one live.control per jump", async (every) => {
    let total = 0;
    for (const f of files) {
      const all: Message[] = [];
      let asked = 0;
      const store = {
        runId: 1, screen: { path: "p", session: { control: null as unknown } }, livePath: null, status: {},
        control() {
          return this.screen.session.control;
        },
        ask: async () => (asked++, { run: 1, messages: [...all], start: null, gmt_offset: "+00:00" }),
      };
      const log = new ControlLog(store as unknown as LiveSessionStore);
      let jumps = 0;
      const ls = lines(f);
      for (const [i, batch] of ls.entries()) {
        all.push(...batch);
        if (i % every !== 0 && i !== ls.length - 1) continue;
        if (all.length - log.list.length > 8) jumps++;
        store.screen.session.control = { count: all.length, messages: all.slice(-8) };
        log.sync();
        await new Promise((r) => setTimeout(r, 0));
      }
      expect([relative(DATA, f), log.list.map((m) => m.utc + " " + m.message)]).toEqual([relative(DATA, f), all.map((m) => m.utc + " " + m.message)]);
      expect([relative(DATA, f), asked]).toEqual([relative(DATA, f), jumps]);
      total += jumps;
    }
    if (every > 1) expect(total).toBeGreaterThan(0);
  });

  it("chips name the cars the tables' parser finds; track-limits and penalty rows get their labels", () => {
    const out = execFileSync("python3", [ORACLE, ...files], { maxBuffer: 64 << 20 }).toString().split("\n");
    const rows = new Map<string, [string, string | null][]>();
    for (const line of out) {
      if (line === "" || line.startsWith("# ")) continue;
      const r = JSON.parse(line);
      const k = r[8] as string;
      (rows.get(k) ?? rows.set(k, []).get(k)!).push([r[0], r[1]]);
    }
    const exceptions = new Set<string>();
    let checked = 0;
    for (const f of files)
      for (const batch of lines(f))
        for (const m of batch) {
          const theirs = rows.get(m.message);
          if (!theirs) continue;
          const p = parseMessage({ ...m, driver: null });
          const chips = p.parts.flatMap((x) => (typeof x === "string" ? [] : [x.car]));
          const cars = theirs.map((r) => r[1]).filter((d): d is string => d !== null);
          for (const c of cars) if (!chips.includes(c)) exceptions.add("no chip for " + c + ": " + m.message);
          for (const [kind] of theirs) {
            const want = kind === "track_limits" ? ["Lap deleted", "Time deleted"] : kind === "penalty" ? ["Penalty"] : kind === "penalty_served" ? ["Penalty served"] : null;
            if (want && !want.includes(p.label)) exceptions.add(kind + " read " + p.label + ": " + m.message);
          }
          checked++;
        }
    expect(checked).toBeGreaterThan(1000);
    expect([...exceptions].sort()).toEqual([]);
  });
});
