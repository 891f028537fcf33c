// What the board hands each card it shows: the session, the followed and focused drivers, the
// card's options and the driver filter, the room it has, and the way to open it full size. Its
// own module so the board and the cards both import it and neither imports the other for it.
import type { LiveSessionStore } from "../live/store";
import type { Profile } from "../live/profile";
import type { Kind } from "./setups";

export interface CardProps {
  store: LiveSessionStore;
  kind: Kind;
  profile: Profile;
  order: string[];
  followed: string | null;
  setFollowed(d: string | null): void;
  focused: string | null;
  setFocused(d: string | null): void;
  opts: Record<string, string>;
  picked: string[];
  only: string[];
  fit: { width: number; height: number };
  openFull(): void;
  widget: boolean;
}
