// The navigation bar: marks, titles, the Telemetry target from the route or the last session,
// and plain against modified clicks.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { Route } from "../../../src/app/routes";
import { NavBar, telemetryRoute } from "../../../src/sessions/NavBar";

const W = "2026/2026-03-08_Australian_Grand_Prix";
const list = [{ path: `${W}/2026-03-08_Race`, session: "Race" }];
const noGo = () => {};

describe("the navigation bar", () => {
  it.each([
    ["home", { kind: "home", path: null }, "Home"],
    ["sessions", { kind: "sessions", path: null }, "Sessions"],
    ["a recap", { kind: "recap", path: W }, "Sessions"],
    ["a replay", { kind: "replay", path: `${W}/2026-03-08_Race` }, "Sessions"],
    ["telemetry", { kind: "telemetry", path: null }, "Telemetry"],
    ["live", { kind: "live", path: null }, null],
  ] as const)("on %s marks %s", (_, route, marked) => {
    const html = renderToStaticMarkup(<NavBar route={route as Route} lastSession={null} sessions={list} go={noGo} />);
    const on = [...html.matchAll(/aria-current="page"[^>]*>([^<]+)</g)].map((m) => m[1]);
    expect(on).toEqual(marked ? [marked] : []);
    expect(html).toContain('aria-label="Trelvane"');
    expect(html).toContain('title="Every session: its recap, its replay"');
    expect(html).toContain('title="Telemetry: any session&#x27;s laps, driver against driver"');
  });

  it.each([
    ["a weekend recap: its Race", { kind: "recap", path: W }, null, `${W}/2026-03-08_Race`],
    ["home with a last session", { kind: "home", path: null }, `${W}/2026-03-07_Qualifying`, `${W}/2026-03-07_Qualifying`],
    ["home without one", { kind: "home", path: null }, null, null],
    ["the route wins over the last session", { kind: "replay", path: `${W}/2026-03-08_Race` }, "2026/x/y", `${W}/2026-03-08_Race`],
  ] as const)("Telemetry from %s", (_, route, last, path) => expect(telemetryRoute(route as Route, last, list)).toEqual({ kind: "telemetry", path }));

  it("the link's address is the target's", () => {
    const html = renderToStaticMarkup(<NavBar route={{ kind: "recap", path: W }} lastSession={null} sessions={list} go={noGo} />);
    expect(html).toContain('href="/telemetry/2026/2026-03-08_Australian_Grand_Prix/2026-03-08_Race"');
  });

  it("plain clicks navigate inside, modified ones follow the link", () => {
    const went: Route[] = [];
    const el = NavBar({ route: { kind: "home", path: null }, lastSession: null, sessions: list, go: (r) => went.push(r) });
    const sessions = (el.props.children as { props: { onClick: (e: unknown) => void } }[])[1]!;
    const click = (over: Record<string, unknown>) => {
      let prevented = false;
      sessions.props.onClick({ button: 0, metaKey: false, ctrlKey: false, shiftKey: false, altKey: false, preventDefault: () => (prevented = true), ...over });
      return prevented;
    };
    expect([click({}), click({ ctrlKey: true }), click({ metaKey: true }), click({ shiftKey: true }), click({ button: 1 })]).toEqual([true, false, false, false, false]);
    expect(went).toEqual([{ kind: "sessions", path: null }]);
  });
});
