// recap: a session's recap document ("v" 7) or its pending state. Tests put documents (or
// { path, state } answers) in engine.state.recaps[path] and send "recap" events with
// engine.emit("recap", { path, state }); web/test/fixtures/recaps holds real-session documents.
// A text from the feed inside a fact stays text.
import { CODES, RpcError, params, sessionPath } from "../rpc.mjs";

export const methods = {
  recap(ctx, p) {
    params(p, ["path"], ["path"]);
    // as the engine: no piece may leave the recaps folder
    if (typeof p.path === "string" && p.path.split("/").some((x) => x === ".." || x === "." || x.includes("\\")))
      throw new RpcError(CODES.BAD_PARAMS, `not a session path: ${JSON.stringify(p.path)}`);
    const path = sessionPath(p);
    const doc = ctx.state.recaps?.[path];
    if (doc) return doc;
    const s = ctx.fixture.answers.sessions.result.find((x) => x.path === path);
    if (!s) return { path, state: "failed", error: `${path} isn't cached` };
    // the engine builds a cached session's recap during the request: its answer as recorded once
    const made = ctx.fixture.answers.recaps?.[path];
    if (made?.result) return made.result;
    if (made?.error) throw new RpcError(made.error.code, made.error.message);
    return { path, state: "queued" };
  },
};
