// The recap route's page: a session path shows that session's recap, a year and meeting folder
// the weekend page over the listed sessions of that meeting.
import { RecapPage } from "./RecapPage";
import { WeekendPage } from "./Weekend";
import type { RecapClient } from "./source";

export function RecapScreen({ client, path, sessions, onOpen }: { client: RecapClient; path: string; sessions: readonly { path: string; session: string | null }[]; onOpen: (path: string) => void }) {
  const pieces = path.split("/").filter(Boolean);
  if (pieces.length === 2) {
    const prefix = pieces.join("/") + "/";
    const mine = sessions
      .filter((s) => s.path.startsWith(prefix))
      .map((s) => ({ path: s.path, name: s.session ?? s.path.slice(prefix.length) }))
      .sort((a, b) => a.path.localeCompare(b.path));
    return <WeekendPage client={client} path={path} sessions={mine} onOpen={onOpen} />;
  }
  return <RecapPage client={client} path={path} />;
}
