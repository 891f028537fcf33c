// The standings panels as markup: ties, gaps, the champion, the "All" button, and engine names
// shown as text.
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { asSeason } from "../../../src/home/season";
import { ConstructorStandings, DriverStandings } from "../../../src/home/Standings";

const drivers = (points: number[]) =>
  points.map((p, i) => ({ code: `D${String(i).padStart(2, "0")}`, first: "First", last: `Last${i}`, team: i % 2 ? "mcl" : "rbr", points: p, pos: i + 1 }));
const season = (over: Record<string, unknown>) =>
  asSeason({ year: 2026, run: 10, rounds: 24, teams: { mcl: { name: "McLaren", colour: "#ff8000" } }, drivers: [], constructors: [], ...over })!;

describe("drivers' standings", () => {
  it("ties read = with the first position, gaps titled; no champion mid-season", () => {
    const html = renderToStaticMarkup(<DriverStandings season={season({ drivers: drivers([50, 40, 40, 10]) })} />);
    expect(html.match(/class="pos">[^<]*</g)).toEqual(['class="pos">1<', 'class="pos">=2<', 'class="pos">=2<', 'class="pos">4<']);
    expect(html).toContain('title="Level with the one above">=<');
    expect(html).toContain('title="Points to the one above">−10<');
    expect(html).toContain('aria-label="=2, First Last1, McLaren, 40 points, 10 behind"');
    expect(html).toContain('aria-label="1, First Last0, rbr, 50 points"'); // a team without a name reads its id
    expect(html).not.toContain("Champion");
    expect(html).not.toContain("All ");
  });

  it("a decided leader is champion; more than ten drivers offers them all", () => {
    const html = renderToStaticMarkup(<DriverStandings season={season({ run: 24, drivers: drivers([300, ...Array.from({ length: 21 }, (_, i) => 200 - i)]) })} />);
    expect(html).toContain('<span class="home-champion" title="2026 champion">Champion</span>');
    expect(html.match(/class="home-standings-row"/g)!.length).toBe(10);
    expect(html).toContain(">All 22 drivers<");
  });

  it("names from the engine are text, a broken document shows what it can", () => {
    const html = renderToStaticMarkup(
      <DriverStandings season={season({ drivers: [{ code: "XSS", first: "<img src=x onerror=alert(1)>", last: "<b>bold</b>", team: "<i>", points: "7" }, { nothing: true }] })} />,
    );
    expect(html).not.toContain("<img");
    expect(html).not.toContain("<b>");
    expect(html).toContain("&lt;b&gt;bold&lt;/b&gt;");
    expect(renderToStaticMarkup(<DriverStandings season={asSeason({})!} />)).toContain("<h2>Drivers&#x27; standings</h2>");
  });
});

describe("constructors' standings", () => {
  it("two columns, the champion by the constructors' points left", () => {
    // 2 rounds left with one sprint: constructors can still gain 43 + 43 + 15 = 101.
    const cons = (lead: number) => [{ team: "mcl", points: 500 + lead, pos: 1 }, { team: "rbr", points: 500, pos: 2 }, { team: "fer", points: 10, pos: 3 }];
    const s = (lead: number) => season({ run: 22, calendar: [{ round: 23, sprint: true }], constructors: cons(lead) });
    expect(renderToStaticMarkup(<ConstructorStandings season={s(101)} />)).not.toContain("Champion");
    const html = renderToStaticMarkup(<ConstructorStandings season={s(102)} />);
    expect(html).toContain("Champion");
    expect(html.match(/<ol class="home-standings-col">/g)!.length).toBe(2);
    expect(html).toContain('aria-label="3, fer, fer, 10 points, 592 behind"');
  });
});
