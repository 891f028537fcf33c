// Card previews: the sample store (its engine answers live.metrics from the sample's tables and
// rejects everything else), sketches identical on every draw, and every card drawn on the sample
// race without an exception, at the face's size and at small sizes.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { sampleRace } from "../../../data/sampleRace";
import { CARD } from "../../../src/board/registry";
import type { CardProps } from "../../../src/board/cardProps";
import { CardFace, actionLabel } from "../../../src/cards/CardPreview";
import { cardIds, renderCard } from "../../../src/cards";
import { loadSampleStore, officialGapLines, rand, sampleClient, sampleStore, sketch, SKETCHED } from "../../../src/cards/preview";
import { ringNow } from "../../../src/cards/ring";
import { ServiceError } from "../../../src/service/client";
import { trapsView } from "../../../src/cards/TrapsCard";

const store = sampleStore(sampleRace);
const props = (id: string, width: number, height: number, o: Partial<CardProps> = {}): CardProps => {
  const order = store.order();
  const def = CARD.get(id)!;
  return {
    store, kind: "race", profile: store.profile(), order, followed: null, setFollowed: () => {}, focused: null, setFocused: () => {}, opts: {},
    picked: def.picks ? order.slice(0, def.one ? 1 : 3) : [], only: [], fit: { width, height }, openFull: () => {}, widget: false, ...o,
  };
};

describe("the sample store", () => {
  it("answers live.metrics by level (driver by default) and rejects other calls with \"no \" + method + \" in a sample\"", async () => {
    const c = sampleClient(sampleRace);
    expect(((await c.call("live.metrics", { level: "lap", columns: [] })) as { level: string }).level).toBe("lap");
    expect(((await c.call("live.metrics", {})) as { level: string }).level).toBe("driver");
    const e = await c.call("radio.clip", {}).catch((x) => x);
    expect(e).toBeInstanceOf(ServiceError);
    expect(e.message).toBe("no radio.clip in a sample");
    await expect(c.call("live.metrics", { level: "nope" })).rejects.toThrow("no live.metrics in a sample");
  });
  it("is loaded once for every preview", async () => {
    expect(await loadSampleStore()).toBe(await loadSampleStore());
  });
  it("holds the race: 20 drivers, laps, run 0, paused at the newest sample, gap lines from the official gaps", () => {
    expect(store.drivers.size).toBe(20);
    expect(store.runId).toBe(0);
    expect(store.paused).toBe(true);
    expect(store.time).toBe(store.newest);
    expect(store.leaderLap()).toBe(71);
    const lines = officialGapLines([{ driver: "1", lap: 3, lap_time: 80, gap_leader_s: 8 }, { driver: "4", lap: 3, lap_time: 79, position: 1 }, { driver: "2", lap: 3, gap_leader_laps: 1, gap_leader_s: 5 }]);
    expect(lines.get("1")).toEqual([[3.1, 8]]);
    expect(lines.get("4")).toEqual([[3, 0]]);
    expect(lines.has("2")).toBe(false);
  });
});

describe("sketches", () => {
  it("are identical on every draw, from the fixed sequence", () => {
    const v = Math.sin(12.9898 + 78.233) * 43758.5453;
    expect(rand(1)).toBe(v - Math.floor(v));
    for (const k of SKETCHED) {
      expect(sketch(k)).toEqual(sketch(k));
      expect(sketch(k).length).toBeGreaterThan(0);
      expect(renderToStaticMarkup(<CardFace id={k} store={null} />)).toBe(renderToStaticMarkup(<CardFace id={k} store={null} />));
    }
  });
  it("action labels", () => {
    const c = CARD.get("pace")!;
    expect(actionLabel(c, { replacing: "laps", onBoard: true, waiting: null })).toBe("Pace · s: swap places with Lap times");
    expect(actionLabel(c, { replacing: "laps", onBoard: false, waiting: null })).toBe("Pace · s: put it in place of Lap times");
    expect(actionLabel(c, { replacing: null, onBoard: true, waiting: "Fills after a long run, five clean laps on one set" })).toBe("Pace · s: show it on the board · Fills after a long run, five clean laps on one set");
    expect(actionLabel(c, { replacing: null, onBoard: false, waiting: null })).toBe("Pace · s: drag it onto the board, or click to put it where it fits");
  });
});

describe("every card on the sample race", () => {
  it.each(cardIds.flatMap((id) => [[id, 360, 216], [id, 900, 520], [id, 140, 90]] as [string, number, number][]))("%s at %i × %i draws without an exception", (id, w, h) => {
    const html = renderToStaticMarkup(<>{renderCard(id, props(id, w, h))}</>);
    expect(html.length).toBeGreaterThan(0);
  });
  it.each([
    [400, []],
    [420, ["Finish", "I1", "I2"]],
  ])("top speeds %i px wide: extra columns %j", (w, heads) => {
    expect(trapsView({ store, opts: {}, fit: { width: w, height: 400 } }).others.map((o) => o[1])).toEqual(heads);
    const html = renderToStaticMarkup(<>{renderCard("traps", props("traps", w, 600))}</>);
    for (const h of ["Finish", "I1", "I2"]) expect(html.includes(">" + h + "<")).toBe(heads.length > 0);
  });
  it("texts with markup show literally", () => {
    const bad = sampleStore(sampleRace);
    const ctl = (bad.screen!.session as { control: { messages: unknown[]; count: number } }).control;
    ctl.messages = [...ctl.messages.slice(-7), { utc: "2025-10-26T21:00:00", lap: 70, category: "Other", flag: null, message: "<img src=x onerror=alert(1)> CAR 4 (NOR) NOTED" }];
    ctl.count = ctl.messages.length;
    const html = renderToStaticMarkup(<>{renderCard("control", { ...props("control", 400, 600), store: bad })}</>);
    expect(html).not.toContain("<img");
    expect(html).toContain("&lt;img");
  });
  it.each(cardIds)("%s draws what it can from rows with text, NaN and missing fields, and a bad offset", (id) => {
    const odd = (i: number) => [Number.NaN, "x", null, undefined, "<b>7</b>", -1][i % 6];
    const laps = sampleRace.laps.map((l, i) => (i % 7 === 0 ? { ...l, lap_time: odd(i), s1: odd(i + 1), gap_leader_s: odd(i + 2), compound: odd(i + 3), position: odd(i + 4), speed_st: odd(i + 5) } : l));
    const timing = { ...sampleRace.timing, lines: sampleRace.timing.lines.map((l, i) => (i % 3 === 0 ? { ...l, gap_s: "x", interval_s: Number.NaN, position: null } : l)) };
    const session = timing.session as { control?: { messages?: unknown[] }; weather?: unknown };
    timing.session = { ...session, gmt_offset: "soon", weather: { track_temp: "hot", air_temp: Number.NaN, wind_dir: "x" }, control: { ...session.control, messages: [...(session.control?.messages ?? []), { message: null }, { utc: "never", lap: "x" }] } };
    const bad = sampleStore({ ...sampleRace, laps, timing });
    const html = renderToStaticMarkup(<>{renderCard(id, { ...props(id, 480, 360), store: bad, picked: CARD.get(id)!.picks ? ["4"] : [] })}</>);
    expect(html.length).toBeGreaterThan(0);
    expect(html).not.toContain("<b>7</b>");
  });
  it("the race's cards say what they wait for", () => {
    const empty = sampleStore({ ...sampleRace, laps: [], positions: [], timing: { ...sampleRace.timing, session: {}, lines: [] } });
    const text = (id: string) => renderToStaticMarkup(<>{renderCard(id, { ...props(id, 400, 300), store: empty, picked: id === "laplist" || id === "radio" ? ["4"] : [] })}</>);
    expect(text("circle")).toContain("The ring draws from the second lap");
    expect(text("gaps")).toContain("The gaps draw from the second lap");
    expect(text("laps")).toContain("No timed laps yet");
    expect(text("laplist")).toContain("No laps yet");
    expect(text("sectors")).toContain("No timed laps yet");
    expect(text("radio")).toContain("No radio yet");
    expect(text("control")).toContain("No messages yet");
    expect(text("traps")).toContain("No speeds yet");
    expect(text("tyres")).toContain("No laps yet");
    // one car on the ring is not yet a ring
    const one = sampleStore({ ...sampleRace, laps: sampleRace.laps.filter((l) => String(l.driver) === "4"), timing: { ...sampleRace.timing, lines: [] } });
    expect(ringNow(one).entries.length).toBe(1);
    expect(renderToStaticMarkup(<>{renderCard("circle", { ...props("circle", 400, 300), store: one })}</>)).toContain("The ring draws from the second lap");
  });
  it("the lap times ring the fastest lap shown, once", () => {
    const html = renderToStaticMarkup(<>{renderCard("laps", props("laps", 600, 400))}</>);
    expect(html.match(/class="card-fastest"/g)).toHaveLength(1);
  });
});
