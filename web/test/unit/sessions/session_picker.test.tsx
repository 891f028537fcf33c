// The telemetry bar's session menu groups and the download card's states as markup; the
// sessions screen's side list and picker on a small season.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import type { DownloadState } from "../../../src/app/downloads";
import { DownloadCard, menuGroups } from "../../../src/sessions/SessionPicker";
import { SessionsScreen } from "../../../src/sessions/SessionsScreen";

const AUS = "2026/2026-03-08_Australian_Grand_Prix";
const CHN = "2026/2026-03-15_Chinese_Grand_Prix";
const queue = (over: Partial<DownloadState> = {}): DownloadState => ({
  active: null, queued: 0, queue: [], waiting: [], failed: [], done: 0, total: 0, paused: false, error: null, ...over,
});
const entry = (path: string, start: string, state: string | null = null) => ({ path, meeting: null, session: null, start, state });
const done = (path: string) => ({ path, year: 2026, date: path.split("/")[2]!.slice(0, 10), meeting: null, session: null, metrics: true });

describe("the session menu", () => {
  it("groups by meeting, newest first; items by time; future sessions left out; states of the rest", () => {
    const archive = [
      entry(`${AUS}/2026-03-06_Practice_1`, "2026-03-06T12:30:00"),
      entry(`${AUS}/2026-03-08_Race`, "2026-03-08T15:00:00"),
      entry(`${CHN}/2026-03-13_Practice_1`, "2026-03-13T11:30:00", "failed"),
      entry(`${CHN}/2026-03-14_Sprint`, "2026-03-14T11:00:00"),
      entry(`${CHN}/2026-03-15_Race`, "2026-03-15T15:00:00"),
    ];
    const g = menuGroups([done(`${AUS}/2026-03-08_Race`)], archive, queue({ queue: [`${CHN}/2026-03-14_Sprint`] }), Date.parse("2026-03-14T20:00:00Z"));
    expect(g.map((x) => [x.meeting, x.items.map((i) => [i.session, i.downloaded, i.get])])).toEqual([
      ["Chinese Grand Prix", [["Practice 1", false, "download"], ["Sprint", false, "queued"]]],
      ["Australian Grand Prix", [["Practice 1", false, "download"], ["Race", true, "none"]]],
    ]);
  });
});

describe("the download card", () => {
  const path = `${CHN}/2026-03-14_Sprint`;
  const card = (archive: ReturnType<typeof entry>[], d: DownloadState | null, now = "2026-03-20T00:00:00Z") =>
    renderToStaticMarkup(<DownloadCard path={path} archive={archive} download={d} pull={() => {}} now={() => Date.parse(now)} />);
  it.each([
    ["unknown to the archive", [], null, "Not in F1&#x27;s archive yet.", null],
    ["before it starts", [entry(path, "2026-03-14T11:00:00")], null, "It hasn&#x27;t run yet.", null, "2026-03-13T00:00:00Z"],
    ["downloadable", [entry(path, "2026-03-14T11:00:00")], null, "Download it to read its telemetry.", "Download"],
    ["failed", [entry(path, "2026-03-14T11:00:00")], queue({ failed: [{ path, error: "500" }] }), "The download failed.", "Try again"],
    ["queued", [entry(path, "2026-03-14T11:00:00")], queue({ queue: [path] }), "Queued: it downloads after the ones before it", null],
    ["downloading", [entry(path, "2026-03-14T11:00:00")], queue({ active: { path, meeting: null, session: null, stage: "pull", topics: 9, of: 18, bytes: 1 } }), "Downloading, 50%", null],
  ] as [string, ReturnType<typeof entry>[], DownloadState | null, string, string | null, string?][])("%s", (_, archive, d, status, action, now = "2026-03-20T00:00:00Z") => {
    const html = card([...archive], d, now);
    expect(html).toContain(`<p role="status">${status}</p>`);
    if (action) expect(html).toContain(`>${action}</button>`);
    else expect(html).not.toMatch(/class="app-primary"/);
    expect(html).toContain("Chinese Grand Prix · Sprint");
  });
});

describe("the sessions screen", () => {
  const render = (over: Partial<Parameters<typeof SessionsScreen>[0]> = {}) =>
    renderToStaticMarkup(
      <SessionsScreen
        client={{ call: () => new Promise<never>(() => {}), on: () => () => {} } as never}
        route={{ kind: "sessions", path: null }}
        navigate={() => {}}
        lastSession={null}
        year={2026}
        sessions={[done(`${AUS}/2026-03-08_Race`)]}
        calendar={[entry(`${AUS}/2026-03-08_Race`, "2026-03-08T15:00:00"), entry(`${CHN}/2026-03-14_Sprint`, "2026-03-14T11:00:00", "waiting")]}
        season={[{ round: 1, name: "Australian", date: "2026-03-08", circuit: "Albert Park" }]}
        download={null}
        recording={null}
        canFollow
        pull={() => {}}
        now={() => Date.parse("2026-03-20T00:00:00Z")}
        {...over}
      />,
    );
  it("lists weekends newest first with their flags and whens; the newest that ran is chosen with its picker", () => {
    const html = render();
    expect([...html.matchAll(/data-key="([^"]+)"/g)].map((m) => m[1])).toEqual(["2026-03-15", "2026-03-08"]);
    expect(html).toMatch(/data-key="2026-03-08" aria-current="true"/);
    expect(html).toContain('aria-label="Australian GP: the weekend and its sessions"');
    // the Chinese weekend has only a session waiting for the archive: dimmed
    expect(html).toMatch(/data-key="2026-03-15" class="home-dim"/);
  });

  it("one year, no year buttons; a later UTC year brings both bounds' buttons", () => {
    expect(render()).not.toContain('aria-label="2025 season"');
    const later = render({ now: () => Date.parse("2027-02-01T00:00:00Z") });
    expect(later).toContain('title="2027" aria-label="2027 season"');
    expect(later).not.toContain('aria-label="2025 season"');
  });
});
