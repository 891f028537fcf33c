// The board's cards by registry id: what the board draws in a tile (its `renderCard`). The map and
// the tower are drawn by their own screens.
import type { ReactNode } from "react";
import type { CardProps } from "../board/cardProps";
import { DeltaCard } from "../track/DeltaCard";
import { CircleCard } from "./CircleCard";
import { ConditionsCard } from "./ConditionsCard";
import { ControlCard } from "./ControlCard";
import { GapsCard } from "./GapsCard";
import { LaplistCard } from "./LaplistCard";
import { LapsCard } from "./LapsCard";
import { PaceCard } from "./PaceCard";
import { RadioCard } from "./RadioCard";
import { SectorsCard } from "./SectorsCard";
import { TrapsCard } from "./TrapsCard";
import { TyresCard } from "./TyresCard";
import { PillCard } from "../pill";

const CARDS: Record<string, (p: CardProps) => ReactNode> = {
  circle: CircleCard,
  pace: PaceCard,
  gaps: GapsCard,
  laps: LapsCard,
  laplist: LaplistCard,
  sectors: SectorsCard,
  conditions: ConditionsCard,
  radio: RadioCard,
  control: ControlCard,
  traps: TrapsCard,
  tyres: TyresCard,
  pill: (p) => <PillCard store={p.store} followed={p.followed} fit={p.fit} />,
  delta: (p) => <DeltaCard store={p.store} car={p.picked[0] ?? null} compact={p.widget} />,
};

export const cardIds = Object.keys(CARDS);

export function renderCard(id: string, props: CardProps): ReactNode {
  const C = CARDS[id];
  return C ? <C key={id} {...props} /> : null;
}
