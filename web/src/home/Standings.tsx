// The drivers' and constructors' standings panels: two columns of five, the tie and gap labels,
// and the leader's "Champion" once the title is decided. Names from the engine are text only.
import { TeamBadge } from "../widgets/TeamBadge";
import {
  championDecided, CONSTRUCTOR_POINTS, DRIVER_POINTS, gapsAbove, standingLabels, teamColour, teamName, type Season,
} from "./season";

interface Row { key: string; label: string; name: string; full: string; team: string; teamId: string; points: number; gap: string | null; behind: number }

function Column({ rows, champion, year, onOpen }: { rows: Row[]; champion: boolean; year: number | null; onOpen?: (key: string) => void }) {
  return (
    <ol className="home-standings-col">
      {rows.map((r) => (
        <li key={r.key}>
          <button
            type="button"
            className="home-standings-row"
            aria-label={`${r.label}, ${r.full}, ${r.team}, ${r.points} points${r.behind > 0 ? `, ${r.behind} behind` : ""}`}
            onClick={() => onOpen?.(r.key)}
          >
            <span className="pos">{r.label}</span>
            <TeamBadge team={r.teamId} size={14} />
            <span className="name" title={r.full}>
              {r.name}
              {r.team !== r.name && <small className="home-sub">{r.team}</small>}
            </span>
            <span className="pts">{r.points}</span>
            {r.gap !== null && (
              <span className="home-standings-gap" title={r.gap === "=" ? "Level with the one above" : "Points to the one above"}>
                {r.gap}
              </span>
            )}
            {champion && r === rows[0] && (
              <span className="home-champion" title={`${year ?? ""} champion`.trim()}>
                Champion
              </span>
            )}
          </button>
        </li>
      ))}
    </ol>
  );
}

function rowsOf(s: Season, list: { points: number; pos: number | null }[], make: (i: number) => Omit<Row, "label" | "gap" | "behind">): Row[] {
  const labels = standingLabels(list);
  const gaps = gapsAbove(list);
  const lead = list[0]?.points ?? 0;
  return list.map((x, i) => ({ ...make(i), label: labels[i]!, gap: gaps[i]!, behind: lead - x.points }));
}

export function DriverStandings({ season: s, onOpen, onAll }: { season: Season; onOpen?: (code: string) => void; onAll?: () => void }) {
  const rows = rowsOf(s, s.drivers, (i) => {
    const d = s.drivers[i]!;
    const full = `${d.first} ${d.last}`.trim() || d.code;
    return { key: d.code, name: d.last || d.code, full, team: teamName(s, d.team), teamId: d.team, points: d.points };
  });
  const champion = championDecided(s, s.drivers, DRIVER_POINTS);
  const top = rows.slice(0, 10);
  return (
    <section className="standings" aria-label="Drivers' standings">
      <h2>Drivers' standings</h2>
      <div className="home-standings-head" aria-hidden="true">
        <span>Pos</span>
        <span>Driver</span>
        <span>Pts</span>
      </div>
      <div className="home-standings-cols">
        <Column rows={top.slice(0, 5)} champion={champion} year={s.year} onOpen={onOpen} />
        <Column rows={top.slice(5, 10)} champion={false} year={s.year} onOpen={onOpen} />
      </div>
      {rows.length > 10 && (
        <button type="button" className="standings-all" onClick={onAll}>
          {`All ${rows.length} drivers`}
        </button>
      )}
    </section>
  );
}

export function ConstructorStandings({ season: s, onOpen }: { season: Season; onOpen?: (team: string) => void }) {
  const rows = rowsOf(s, s.constructors, (i) => {
    const c = s.constructors[i]!;
    const name = teamName(s, c.team);
    return { key: c.team, name, full: name, team: name, teamId: c.team, points: c.points };
  });
  const champion = championDecided(s, s.constructors, CONSTRUCTOR_POINTS);
  const half = Math.ceil(rows.length / 2);
  return (
    <section className="standings" aria-label="Constructors' standings" style={{ ["--lead" as string]: rows[0] ? teamColour(s, rows[0].teamId) : undefined }}>
      <h2>Constructors' standings</h2>
      <div className="home-standings-head" aria-hidden="true">
        <span>Pos</span>
        <span>Team</span>
        <span>Pts</span>
      </div>
      <div className="home-standings-cols">
        <Column rows={rows.slice(0, half)} champion={champion} year={s.year} onOpen={onOpen} />
        <Column rows={rows.slice(half)} champion={false} year={s.year} onOpen={onOpen} />
      </div>
    </section>
  );
}
