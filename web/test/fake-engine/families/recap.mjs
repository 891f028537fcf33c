// recap: a session's recap document ("v" 7) or its pending state. Tests put documents in
// engine.state.recaps[path]; a text from the feed inside a fact stays text.
import { params, sessionPath } from "../rpc.mjs";

export const methods = {
  recap(ctx, p) {
    params(p, ["path"], ["path"]);
    const path = sessionPath(p);
    const doc = ctx.state.recaps?.[path];
    if (doc) return doc;
    const s = ctx.fixture.answers.sessions.result.find((x) => x.path === path);
    if (!s) return { path, state: "failed", error: `${path} isn't cached` };
    return { path, state: "queued" };
  },
};
