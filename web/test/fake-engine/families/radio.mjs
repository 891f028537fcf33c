// radio.*: clip audio, transcripts with speaker turns, the user's tags and the speech-to-text key.
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";

function clipOf(p) {
  if (typeof p.clip !== "string" || p.clip === "") throw new RpcError(CODES.BAD_PARAMS, "clip must be a clip path");
  return p.clip;
}

function transcript(ctx, path, clip) {
  const key = path + "|" + clip;
  const all = (ctx.state.transcripts ??= {});
  return (all[key] ??= {
    turns: [
      { from: 0, to: 2.1, text: "Box, box.", who: "engineer", by: null, p: 0.91 },
      { from: 2.3, to: 3.4, text: "Copy.", who: "driver", by: null, p: 0.88 },
    ],
    voices: "ready",
  });
}

export const methods = {
  "radio.clip"(ctx, p) {
    params(p, ["path", "clip"], ["path", "clip"]);
    sessionPath(p);
    clipOf(p);
    // one silent MPEG-1 Layer III frame header, enough for a player to accept the type
    return { type: "audio/mpeg", data: Buffer.from([0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0]).toString("base64") };
  },
  "radio.transcript"(ctx, p) {
    params(p, ["path", "clip"], ["path", "clip"]);
    const path = sessionPath(p);
    const clip = clipOf(p);
    if (!ctx.state.radioKey) return { error: "no speech-to-text key: add one in Settings", key: false };
    return transcript(ctx, path, clip);
  },
  "radio.tag"(ctx, p) {
    params(p, ["path", "clip", "from", "to", "who"], ["path", "clip", "from", "to", "who"]);
    const t = transcript(ctx, sessionPath(p), clipOf(p));
    if (![null, "driver", "engineer"].includes(p.who)) throw new RpcError(CODES.BAD_PARAMS, "who is driver, engineer or null");
    for (const turn of t.turns)
      if (turn.from >= p.from && turn.to <= p.to) {
        turn.who = p.who;
        turn.by = p.who === null ? null : "you";
      }
    return t;
  },
  "radio.key"(ctx, p) {
    params(p, ["set", "clear"]);
    if (p.clear) ctx.state.radioKey = null;
    else if (typeof p.set === "string") {
      if (p.set.trim() === "") throw new RpcError(CODES.BAD_PARAMS, "the key is empty");
      ctx.state.radioKey = p.set;
    }
    return { key: Boolean(ctx.state.radioKey), model: "whisper-1" };
  },
};
