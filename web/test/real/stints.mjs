// The runs card's runs against the engine's stint table (compound, new or used, first and last
// lap). The card's rule cuts a stint where a pit lap falls inside it (a qualifying car's first
// lap ends at the pit exit, so its lap 2 is a pit-out lap in the same stint): such cuts are
// counted, not listed. A run whose laps carry no tyre at all is not compared. Everything else is
// a difference, one line each.
//   runs:   car → [{ first, to, compound, fresh, tyred (any of its laps has a compound) }]
//   laps:   car → [{ lap, pit_in, pit_out }]
//   stints: the engine's rows { driver, stint, compound, tyre_new, lap_start, lap_end }
export function compareRuns(runs, laps, stints) {
  const byCar = new Map();
  for (const r of stints) {
    const car = String(r.driver);
    if (!byCar.has(car)) byCar.set(car, []);
    byCar.get(car).push(r);
  }
  const fresh = (v) => (v === true ? "new" : v === false ? "used" : "-");
  const diffs = [];
  const cutAt = [];
  let cuts = 0;
  let count = 0;
  for (const car of [...new Set([...byCar.keys(), ...runs.keys()])].sort()) {
    const theirs = (byCar.get(car) ?? []).sort((a, b) => a.lap_start - b.lap_start);
    const mine = runs.get(car) ?? [];
    const lapOf = new Map((laps.get(car) ?? []).map((l) => [l.lap, l]));
    count += mine.length;
    for (const t of theirs) if (!mine.some((r) => r.first === t.lap_start)) diffs.push(`${car} L${t.lap_start}: no run starts with stint ${t.stint}`);
    for (const r of mine) {
      const name = `${car} L${r.first}-L${r.to}`;
      const t = theirs.find((s) => r.first >= s.lap_start && r.first <= s.lap_end);
      if (!t || r.to > t.lap_end) {
        diffs.push(`${name}: not within one stint`);
        continue;
      }
      if (r.first !== t.lap_start) {
        if (lapOf.get(r.first)?.pit_out || lapOf.get(r.first - 1)?.pit_in) cuts++, cutAt.push(`${car} L${r.first}`);
        else diffs.push(`${name}: cut inside stint ${t.stint} away from a pit lap`);
      }
      if (r.compound === null && !r.tyred) continue;
      if (r.compound !== t.compound) diffs.push(`${name}: ${r.compound}, the stint ${t.compound}`);
      else if (r.fresh !== t.tyre_new) diffs.push(`${name}: ${fresh(r.fresh)}, the stint ${fresh(t.tyre_new)}`);
    }
  }
  return { cuts, cutAt, runs: count, cars: byCar.size, diffs: diffs.sort() };
}

// The same shapes from a store's laps (the runs made by `runsOf`).
export function runsShape(history, runsOf) {
  const runs = new Map();
  const laps = new Map();
  for (const [car, h] of history) {
    runs.set(car, runsOf(car, h).map((r) => ({ first: r.laps[0].lap, to: r.to, compound: r.compound, fresh: r.fresh, tyred: r.laps.some((l) => l.compound !== null) })));
    laps.set(car, h.map((l) => ({ lap: l.lap, pit_in: l.pit_in, pit_out: l.pit_out })));
  }
  return { runs, laps };
}
