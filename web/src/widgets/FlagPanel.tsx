// The flag-state panel: the track's flag with its text, a car in the pits, and the GPS warning
// for a car the placement model doubts, stacked. SC and VSC are plates; red and yellow are flag
// shapes, two for a double yellow.
import { flagOf, gpsWarning, pitText, type Control, type FlagKind } from "./flags";
import { Plate } from "./Plate";

const FLAG_COLOUR: Record<FlagKind, string> = { red: "var(--crit)", yellow: "var(--y)", sc: "var(--warn)", vsc: "var(--warn)" };

export function FlagShape({ colour, title }: { colour: string; title?: string }) {
  return (
    <svg className="flag-shape" width={14} height={14} viewBox="0 0 14 14" role={title ? "img" : undefined} aria-label={title} aria-hidden={title ? undefined : true}>
      <path d="M2.5 1v12" stroke="currentColor" strokeWidth={1.2} strokeLinecap="round" />
      <path d="M3.1 1.6h8.4l-1.8 2.9 1.8 2.9H3.1z" fill={colour} />
    </svg>
  );
}

// A location pin crossed out: the map's place for the car is in doubt.
function NoGps() {
  return (
    <svg className="gps-off" width={14} height={14} viewBox="0 0 14 14" aria-hidden="true">
      <path d="M7 12.6s-4-3.9-4-7a4 4 0 0 1 8 0c0 3.1-4 7-4 7z" fill="none" stroke="currentColor" strokeWidth={1.2} />
      <circle cx={7} cy={5.6} r={1.3} fill="currentColor" />
      <path d="M2 2l10 10" stroke="currentColor" strokeWidth={1.4} strokeLinecap="round" />
    </svg>
  );
}

export function FlagMark({ control }: { control: Control | null | undefined }) {
  const flag = flagOf(control);
  if (!flag) return null;
  if (flag.plate) return <Plate text={flag.kind === "sc" ? "SC" : "VSC"} title={flag.text} />;
  const colour = FLAG_COLOUR[flag.kind];
  return (
    <span className="flag-mark" data-kind={flag.kind} style={{ color: "var(--t2)", display: "inline-flex" }}>
      <FlagShape colour={colour} title={flag.text} />
      {flag.double ? <FlagShape colour={colour} /> : null}
    </span>
  );
}

export interface FlagPanelProps {
  // the track status of the timing screen's session
  control?: Control | null;
  // the code of a car in the pits, of a car whose GPS is doubted
  pit?: string | null;
  gps?: string | null;
}

export function FlagPanel({ control, pit = null, gps = null }: FlagPanelProps) {
  const flag = flagOf(control);
  const warning = gps ? gpsWarning(gps) : null;
  if (!flag && !pit && !warning) return null;
  return (
    <div className="ui-flag-panel" style={{ display: "flex", flexDirection: "column", gap: 6 }}>
      {flag ? (
        <div className="flag-state" data-kind={flag.kind} style={{ display: "flex", alignItems: "center", gap: 6 }}>
          <FlagMark control={control} />
          <span>{flag.text}</span>
        </div>
      ) : null}
      {pit ? (
        <div className="flag-pit" style={{ display: "flex", alignItems: "center", gap: 6 }}>
          <Plate text="PIT" />
          <span>{pitText(pit)}</span>
        </div>
      ) : null}
      {warning ? (
        <div className="flag-gps" title={warning.title} style={{ display: "flex", alignItems: "flex-start", gap: 6 }}>
          <NoGps />
          <span>
            <span>{warning.line}</span>
            <small style={{ display: "block", color: "var(--t3)" }}>{warning.small}</small>
          </span>
        </div>
      ) : null}
    </div>
  );
}
