// A small outlined label ("SC", "VSC", "PIT") drawn as vector text, its width from the letter
// table so it needs no measuring.
import { PLATE_HEIGHT, plateWidth } from "./plate";

export function Plate({ text, title }: { text: string; title?: string }) {
  const w = plateWidth(text);
  return (
    <svg className="plate" width={w} height={PLATE_HEIGHT} viewBox={`0 0 ${w} ${PLATE_HEIGHT}`} role="img" aria-label={title ?? text}>
      <rect x={0.5} y={0.5} width={w - 1} height={PLATE_HEIGHT - 1} rx={3} fill="none" stroke="currentColor" />
      <text x={w / 2} y={10.5} textAnchor="middle" fontSize={9} fontWeight={700} letterSpacing="0.04em" fill="currentColor">
        {text}
      </text>
    </svg>
  );
}
