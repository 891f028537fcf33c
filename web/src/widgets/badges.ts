// Team names to logo keys: the key itself first, else the first pattern that matches. Order
// matters: the Racing Bulls' names also contain "rb" or "red bull" later on.
import { teamLogos } from "../../data/teamLogos";

const PATTERNS: [RegExp, string][] = [
  [/racing bulls|^rb\b|visa cash app|alphatauri/i, "rb"],
  [/red bull/i, "red_bull"],
  [/aston/i, "aston_martin"],
  [/sauber|audi/i, "audi"],
  [/haas/i, "haas"],
  [/mercedes/i, "mercedes"],
  [/ferrari/i, "ferrari"],
  [/mclaren/i, "mclaren"],
  [/williams/i, "williams"],
  [/alpine/i, "alpine"],
  [/cadillac/i, "cadillac"],
];

export function teamKey(team: unknown, logos: Record<string, string> = teamLogos): string | null {
  if (typeof team !== "string" || team === "") return null;
  if (Object.prototype.hasOwnProperty.call(logos, team)) return team;
  for (const [re, key] of PATTERNS) if (re.test(team)) return key;
  return null;
}
