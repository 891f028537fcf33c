// The radio card's reading of the real engine: `kvt-engine serve` on a data root of its own
// holding two of the 2025 Mexico City Qualifying's clips of car 23 (their names as the engine's
// own timing screen lists them), spoken at test time with espeak-ng and lame from two of car 23's
// human transcripts in the shared data, one with its transcript kept beside it as the engine
// keeps one (a piece per sentence). No key is stored at first (a private secrets folder): the
// other clip's transcript reads "no key" and is never asked again; once a key is set, a local
// stand-in for the speech-to-text service transcribes it (pending, then its turns). The clip's
// bytes, the turns, a tag and its clearing go through the card's own audio and transcript models.
import { execFileSync } from "node:child_process";
import { createServer, type Server } from "node:http";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import WebSocket from "ws";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ServiceClient, type ClientEnv } from "../../src/service/client";
import { ClipAudio, clipsOf, nextTag, Transcripts, turnTitle, type Timers } from "../../src/cards/radio";
import { startEngine as start } from "../../scripts/serve.mjs";
import { sharedData } from "../real/data.mjs";
import { realFixtures } from "../real/engine.mjs";
import { rpcSocket } from "../real/rpc.mjs";
import { startDisplays } from "../browser/gateway.mjs";

// the script's own options, as it reads them
const startEngine = start as unknown as (o: { engine: string; args: string[]; env: NodeJS.ProcessEnv }) => { ready: Promise<{ port: number }>; stop(): Promise<void> };
const fx = realFixtures();
const SLUG = "mexico-2025-q";
const HUMAN = join(sharedData(), "team-radio-transcripts", "dlundgaard-F1-Radio-CBASR", "data", "with_human_reference.json");
// car 23's transcripts with at least two sentences
const said = (JSON.parse(readFileSync(HUMAN, "utf8")) as { identifier: string; human_transcription: string }[])
  .filter((e) => /^[A-Z]{6}\d\d_23_/.test(e.identifier) && (e.human_transcription.match(/[.?!]/g) ?? []).length >= 2)
  .map((e) => e.human_transcription.trim());
const sentences = (text: string) => text.match(/[^.?!]+[.?!]+/g)!.map((x) => x.trim());
// pieces 1.4 s apart: unguessed pieces more than 0.6 s apart are turns of their own
const PIECES = sentences(said[0] ?? "").map((text, i) => ({ from: i * 3 + 0.2, to: i * 3 + 1.8, text }));
const SPOKEN = sentences(said[1] ?? "").map((text, i) => ({ from: i * 3 + 0.5, to: i * 3 + 2, text }));
const KEY = "gsk_contract_key";

// The speech-to-text service's two routes the engine uses, on 127.0.0.1: the key check and the
// upload, answered in verbose_json (a segment per sentence of the second clip's transcript).
function sttStandIn(): Promise<{ server: Server; origin: string; uploads: string[] }> {
  const uploads: string[] = [];
  const server = createServer((req, res) => {
    const body: Buffer[] = [];
    req.on("data", (b) => body.push(b));
    req.on("end", () => {
      const send = (status: number, v: unknown) => res.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(v));
      if (req.headers.authorization !== "Bearer " + KEY) return send(401, { error: { message: "Invalid API Key" } });
      if (req.method === "GET" && req.url === "/openai/v1/models") return send(200, { object: "list", data: [] });
      if (req.method !== "POST" || req.url !== "/openai/v1/audio/transcriptions") return send(404, { error: { message: "no such route" } });
      const name = /filename="([^"]+)"/.exec(Buffer.concat(body).toString("latin1"))?.[1] ?? "";
      uploads.push(name);
      const segments = SPOKEN.map((p, id) => ({ id, start: p.from, end: p.to, text: " " + p.text, avg_logprob: -0.2, no_speech_prob: 0.01 }));
      send(200, { task: "transcribe", language: "English", duration: SPOKEN.length * 3, text: " " + said[1], segments });
    });
  });
  return new Promise((ok) => server.listen(0, "127.0.0.1", () => ok({ server, origin: "http://127.0.0.1:" + (server.address() as { port: number }).port, uploads })));
}

describe.skipIf(!fx)("team radio on the real engine", () => {
  let dir: string;
  let eng: { ready: Promise<{ port: number }>; stop(): Promise<void> } | null = null;
  let svc: ServiceClient;
  let mp3: Buffer;
  let path: string;
  let clips: ReturnType<typeof clipsOf>;
  let stt: Awaited<ReturnType<typeof sttStandIn>>;
  beforeAll(async () => {
    stt = await sttStandIn();
    const session = fx!.sessions.find((s: { slug: string }) => s.slug === SLUG);
    path = String(session.path).replace(/\/$/, "");
    // the clips of car 23 the engine listed in its last timing screen of the run
    const timing = fx!.capture(SLUG).events.filter((e: { method: string; params: { session?: { radio?: unknown[] } } }) => e.method === "timing" && e.params.session?.radio?.length);
    clips = clipsOf(timing.at(-1).params.session.radio, "23", null);
    dir = mkdtempSync(join(tmpdir(), "trelvane-radio-contract-"));
    const speak = (text: string, name: string) => {
      execFileSync("lame", ["--quiet", "-", join(dir, name)], { input: execFileSync("espeak-ng", ["--stdout", text]) });
      return readFileSync(join(dir, name));
    };
    mp3 = speak(said[0], "first.mp3");
    const second = speak(said[1], "second.mp3");
    clips.slice(0, 2).forEach((c, i) => {
      const file = join(dir, "root", path, c.path);
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, i === 0 ? mp3 : second);
    });
    const kept = join(dir, "root", path, clips[0].path.replace(/\.mp3$/, ".json"));
    writeFileSync(kept, JSON.stringify({ v: 2, model: "whisper-large-v3-turbo", at: "2025-10-25T21:30:00Z", duration: 3.5, text: PIECES.map((p) => p.text).join(" "), pieces: PIECES }));
    const e = startEngine({
      engine: fx!.engine,
      args: ["--root", join(dir, "root"), "--recordings", join(dir, "recordings")],
      // nothing outside answers: no key in a secrets folder of its own, the stand-in for the
      // speech-to-text service, no voiceprint net to fetch
      env: { ...process.env, KVT_SECRETS: "file", XDG_STATE_HOME: join(dir, "state"), KVT_STT_URL: stt.origin, KVT_MODEL_HUB_URL: "http://127.0.0.1:9" },
    });
    eng = e;
    const ready = await e.ready;
    svc = await ServiceClient.connect({
      WebSocket: WebSocket as unknown as ClientEnv["WebSocket"],
      inShell: () => false,
      fetch: async () => ({ ok: true, status: 200, text: async () => JSON.stringify(ready) }),
    });
  }, 60000);
  afterAll(async () => {
    await eng?.stop();
    stt?.server.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  const ask = (m: string, p: object) => svc.call(m, p as Record<string, unknown>);
  // timers that run only when the test says so
  const manual = () => {
    const due: { fn: () => void; ms: number }[] = [];
    const timers: Timers = { set: (fn, ms) => (due.push({ fn, ms }), due.length - 1), clear: (h) => void (due[h as number] = { fn: () => {}, ms: -1 }) };
    return { timers, due };
  };
  const settle = () => new Promise((r) => setTimeout(r, 200));
  // Runs the 2.5 s timers the model sets while the transcript or its voices are pending; how many ran.
  async function untilSettled(t: Transcripts, clip: string, due: { fn: () => void; ms: number }[]): Promise<number> {
    let ran = 0;
    for (let i = 0; i < 100; i++) {
      const x = t.get(path, clip);
      if ((x.kind === "ready" && !x.voicesPending) || x.kind === "error" || x.kind === "nokey") break;
      const next = due.findIndex((d) => d.ms === 2500);
      if (next >= 0) {
        const d = due[next];
        due[next] = { fn: () => {}, ms: -1 };
        d.fn();
        ran++;
      }
      await settle();
    }
    return ran;
  }

  it("the timing screen's clips read newest first with their laps and local times", () => {
    expect(said.length).toBeGreaterThanOrEqual(2);
    expect(PIECES.length).toBeGreaterThanOrEqual(2);
    expect(clips.length).toBeGreaterThanOrEqual(2);
    for (let i = 1; i < clips.length; i++) expect(clips[i - 1].t!).toBeGreaterThanOrEqual(clips[i].t!);
    expect(clips.every((c) => c.driver === "23" && /^TeamRadio\/[^/]+\.mp3$/.test(c.path) && /^\d{2}:\d{2}:\d{2}$/.test(c.local ?? ""))).toBe(true);
  });

  it("radio.clip's answer decodes to the clip's own bytes", async () => {
    let blob: Blob | null = null;
    const audio = new ClipAudio(ask, (b) => ((blob = b), "blob:clip"));
    expect(await audio.url(path, clips[0].path)).toBe("blob:clip");
    expect(Buffer.from(await blob!.arrayBuffer()).equals(mp3)).toBe(true);
    expect(blob!.type).toBe("audio/mpeg");
  });

  it("the kept transcript reads as turns; without a key the other clip says so and is not asked again", async () => {
    const { timers, due } = manual();
    const t = new Transcripts(ask, timers);
    const stop = [t.watch(path, clips[0].path), t.watch(path, clips[1].path)];
    await expect.poll(() => t.get(path, clips[1].path).kind).toBe("nokey");
    await expect.poll(() => t.get(path, clips[0].path).kind).toBe("ready");
    // the voices may be worked out after the turns: asked again every 2.5 s while they are
    await untilSettled(t, clips[0].path, due);
    const got = t.get(path, clips[0].path);
    expect(got.kind === "ready" && got.turns.map((u) => [u.from, u.to, u.text])).toEqual(PIECES.map((p) => [p.from, p.to, p.text]));
    // "no key" sets no timer: never asked again
    expect(due.filter((d) => d.ms === 60_000)).toEqual([]);
    for (const s of stop) s();
    t.dispose();
  }, 60000);

  it("a tag comes back in the transcript every view reads; the same tag again clears it", async () => {
    const { timers } = manual();
    const t = new Transcripts(ask, timers);
    const stop = t.watch(path, clips[0].path);
    await expect.poll(() => t.get(path, clips[0].path).kind).toBe("ready");
    const turn = () => {
      const x = t.get(path, clips[0].path);
      return x.kind === "ready" ? x.turns[0] : null;
    };
    let seen = 0;
    t.on(() => seen++);
    await t.tag(path, clips[0].path, turn()!.from, turn()!.to, nextTag(turn()!, "driver"));
    expect(t.tagging).toBe(true);
    expect(turnTitle(turn()!)).toBe("Driver \u00b7 tagged by you");
    expect(seen).toBeGreaterThan(0);
    await t.tag(path, clips[0].path, turn()!.from, turn()!.to, nextTag(turn()!, "driver"));
    expect(turn()!.by).not.toBe("you");
    stop();
    t.dispose();
  }, 60000);

  it("with a key set, the stand-in transcribes the other clip: pending, asked again every 2.5 s, then its turns", async () => {
    expect(await ask("radio.key", { set: KEY })).toMatchObject({ key: true });
    const { timers, due } = manual();
    const t = new Transcripts(ask, timers);
    const stop = t.watch(path, clips[1].path);
    await expect.poll(() => t.get(path, clips[1].path).kind).not.toBe("loading");
    expect(t.get(path, clips[1].path).kind).toBe("pending");
    expect(await untilSettled(t, clips[1].path, due)).toBeGreaterThan(0);
    const got = t.get(path, clips[1].path);
    expect(got.kind === "ready" && got.turns.map((u) => [u.from, u.to, u.text])).toEqual(SPOKEN.map((p) => [p.from, p.to, p.text]));
    // the clip's own file went up once
    expect(stt.uploads).toEqual([clips[1].path.split("/").at(-1)]);
    stop();
    t.dispose();
  }, 60000);
});

// A screen paired on the real display gateway: radio.tag is not open to displays, and the card's
// transcripts turn tagging off on that answer as on an engine without the method.
describe.skipIf(!fx)("tagging from a display", () => {
  it("radio.tag answers -32601 \"radio.tag isn't open to a display\"; tagging turns off", async () => {
    const scratch = mkdtempSync(join(tmpdir(), "trelvane-radio-display-"));
    const eng = await startDisplays(scratch, "radio", null, fx!.engine);
    const socks: { close(): void }[] = [];
    try {
      const desk = await rpcSocket(eng.ready.url + "/?token=" + encodeURIComponent(eng.ready.token));
      socks.push(desk);
      const { pairing } = await desk.call("displays.pair");
      // as the display's page opens it, from the gateway's own origin
      const screen = await rpcSocket(eng.url.replace(/^http/, "ws") + "/display/ws", { origin: eng.url });
      socks.push(screen);
      await screen.call("display.pair", { code: pairing.code, name: "Pit wall" });
      const ask = (m: string, p: object) => screen.call(m, p);
      const e = await ask("radio.tag", { path: "2025/x", clip: "TeamRadio/a.mp3", from: 0, to: 1, who: "driver" }).catch((x: unknown) => x);
      expect([e.code, e.message]).toEqual([-32601, "radio.tag isn't open to a display"]);
      const t = new Transcripts(ask, { set: () => 0, clear: () => {} });
      let told = 0;
      t.on(() => told++);
      await t.tag("2025/x", "TeamRadio/a.mp3", 0, 1, "driver");
      expect([t.tagging, told]).toEqual([false, 1]);
      t.dispose();
    } finally {
      for (const s of socks) s.close();
      await eng.stop();
      rmSync(scratch, { recursive: true, force: true });
    }
  }, 60000);
});
