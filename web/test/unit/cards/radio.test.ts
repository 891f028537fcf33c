// Team radio: clips up to the screen's time, transcripts asked again on a fake clock while
// pending or failed (never without a key), tags shared by every view, tagging off without the
// method, and clip audio that forgets a failed load.
import { describe, expect, it } from "vitest";
import { ClipAudio, clipsOf, nextTag, Transcripts, turnTitle, asTranscript, type Timers } from "../../../src/cards/radio";
import { ServiceError } from "../../../src/service/client";

function fakeClock() {
  let now = 0;
  let id = 0;
  const due = new Map<number, { at: number; fn: () => void }>();
  const timers: Timers = { set: (fn, ms) => (due.set(++id, { at: now + ms, fn }), id), clear: (h) => void due.delete(h as number) };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      const next = [...due].filter(([, d]) => d.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!next) break;
      due.delete(next[0]);
      now = next[1].at;
      next[1].fn();
      await flush();
    }
    now = end;
  };
  return { timers, advance, pending: () => due.size };
}
const flush = () => new Promise((r) => setTimeout(r, 0));

describe("clips", () => {
  it("the followed driver's clips up to the screen's time, newest first, odd entries skipped", () => {
    const radio = [{ t: 10, driver: "4", path: "a.mp3", lap: 2 }, { t: 30, driver: 4, path: "b.mp3" }, { t: 50, driver: "4", path: "c.mp3" }, { t: 20, driver: "1", path: "x.mp3" }, null, { driver: "4" }];
    expect(clipsOf(radio, "4", 40).map((c) => c.path)).toEqual(["b.mp3", "a.mp3"]);
    expect(clipsOf(radio, null, 40)).toEqual([]);
    expect(clipsOf("nope", "4", null)).toEqual([]);
  });
});

describe("transcripts", () => {
  it("a pending transcript is asked again every 2,500 ms until it arrives", async () => {
    const clock = fakeClock();
    const answers: unknown[] = [{ pending: 1 }, { pending: 2 }, { turns: [{ from: 0, to: 1, text: "Box", who: "engineer" }], voices: "ready" }];
    const calls: number[] = [];
    const t = new Transcripts(async () => (calls.push(1), answers.shift()), clock.timers);
    t.watch("p", "c");
    await flush();
    expect(t.get("p", "c").kind).toBe("pending");
    await clock.advance(2499);
    expect(calls.length).toBe(1);
    await clock.advance(1);
    expect(calls.length).toBe(2);
    await clock.advance(2500);
    expect(calls.length).toBe(3);
    expect(t.get("p", "c").kind).toBe("ready");
    await clock.advance(100_000);
    expect(calls.length).toBe(3);
  });
  it("after an error every 60,000 ms; never when no key is set", async () => {
    const clock = fakeClock();
    let n = 0;
    const t = new Transcripts(async () => (n++, { error: "the speech-to-text provider is down" }), clock.timers);
    t.watch("p", "c");
    await flush();
    await clock.advance(59_999);
    expect(n).toBe(1);
    await clock.advance(1);
    expect(n).toBe(2);
    const c2 = fakeClock();
    let m = 0;
    const k = new Transcripts(async () => (m++, { error: "no speech-to-text key: add one in Settings", key: false }), c2.timers);
    k.watch("p", "c");
    await flush();
    await c2.advance(600_000);
    expect(m).toBe(1);
    expect(k.get("p", "c").kind).toBe("nokey");
    expect(c2.pending()).toBe(0);
  });
  it("tagging a turn updates every view; -32601 turns tagging off", async () => {
    const clock = fakeClock();
    const ready = { turns: [{ from: 0, to: 1, text: "Box", who: null }] };
    const t = new Transcripts(async (m) => (m === "radio.tag" ? { turns: [{ from: 0, to: 1, text: "Box", who: "driver", by: "you" }] } : ready), clock.timers);
    let told = 0;
    t.on(() => told++);
    t.watch("p", "c");
    t.watch("p", "c");
    await flush();
    await t.tag("p", "c", 0, 1, "driver");
    const got = t.get("p", "c");
    expect(got.kind === "ready" && got.turns[0].who).toBe("driver");
    expect(told).toBe(2);
    const off = new Transcripts(async () => {
      throw new ServiceError(-32601, "radio.tag isn't open to a display");
    }, clock.timers);
    await off.tag("p", "c", 0, 1, "driver");
    expect(off.tagging).toBe(false);
  });
  it("reads a transcript without turns, or with odd turns, without throwing", () => {
    expect(asTranscript({ voices: "ready" })).toEqual({ kind: "error", error: "no turns in the transcript" });
    expect(asTranscript({ turns: [null, { from: 0, to: "x" }, { from: 0, to: 2, text: 5, who: "boss" }] })).toEqual({ kind: "ready", voicesPending: false, turns: [{ from: 0, to: 2, text: "", who: null, by: null, p: null }] });
    expect(asTranscript(null).kind).toBe("error");
  });
  it("tag texts: choosing the own tag again clears it", () => {
    const mine = { from: 0, to: 1, text: "", who: "driver" as const, by: "you", p: null };
    expect(nextTag(mine, "driver")).toBeNull();
    expect(nextTag(mine, "engineer")).toBe("engineer");
    expect(nextTag({ ...mine, by: null }, "driver")).toBe("driver");
    expect(turnTitle(mine)).toBe("Driver \u00b7 tagged by you");
    expect(turnTitle({ ...mine, by: null, who: "engineer", p: 0.914 })).toBe("Engineer \u00b7 guessed from the voice (91%)");
    expect(turnTitle({ ...mine, who: null })).toBe("Who said this? Click to tag");
  });
});

describe("clip audio", () => {
  it("caches a clip's URL; broken base64 fails and is asked again on the next press", async () => {
    const answers = [{ type: "audio/mpeg", data: "%%%not base64%%%" }, { type: "audio/mpeg", data: "//uQZAAAAAA=" }];
    let calls = 0;
    const a = new ClipAudio(async () => (calls++, answers.shift()), () => "blob:1");
    await expect(a.url("p", "c")).rejects.toThrow();
    await flush();
    expect(await a.url("p", "c")).toBe("blob:1");
    expect(await a.url("p", "c")).toBe("blob:1");
    expect(calls).toBe(2);
  });
});
