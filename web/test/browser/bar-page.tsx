// A page for the progress bar suite: the replay or live bar over the sample race's store (71
// laps, paused at the end), with race-control periods and a yellow added, the seeks it asks for
// kept for the test to read.
import { createRoot } from "react-dom/client";
import type { LiveSessionStore } from "../../src/live/store";
import { loadSampleRace } from "../../src/tables/sample";
import { sampleStore } from "../../src/cards/preview";
import { LiveProgress, ReplayProgress } from "../../src/screen/ProgressBar";
import { TowerHead } from "../../src/screen/parts";
import { partStarts, timedBar } from "../../src/screen/state";
import "../../src/index.css";
import "../../src/screen/screen.css";

export const seeks: [number, string][] = [];
export let store: LiveSessionStore | null = null;

export async function mount(o: { kind: "race" | "timed" | "live" | "head"; total?: number; followed?: string | null; periods?: unknown[]; track?: unknown; yellow?: boolean }): Promise<void> {
  const race = structuredClone(await loadSampleRace());
  const session = race.timing.session as Record<string, any>;
  session.control = { ...session.control, periods: o.periods ?? [] };
  const s = sampleStore(race);
  store = s;
  if (o.yellow) {
    // a yellow as the screen shows it now: the bar keeps it from then on
    s.screen = { ...s.screen, session: { ...session, track: { status: "2", message: "Yellow" } } };
    s.bump();
  }
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;left:0;top:40px;width:900px";
  document.body.append(host);
  document.body.style.margin = "0";
  const timed = o.kind === "timed" ? timedBar(o.track, partStarts(o.track)) : null;
  createRoot(host).render(
    o.kind === "head" ? (
      <div className="screen-tower-top screen-progress">
        <TowerHead store={s} race={true} parts={[]} running={null} starts={null} stoppedAt={null} onPart={() => {}} />
      </div>
    ) : o.kind === "live" ? (
      <LiveProgress store={s} race={true} starts={new Map()} followed={o.followed ?? null} />
    ) : (
      <ReplayProgress store={s} race={o.kind === "race"} total={o.total ?? 71} timed={timed} followed={o.followed ?? null} onSeek={(n, unit) => seeks.push([n, unit])} />
    ),
  );
}
