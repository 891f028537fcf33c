// Engine messages on screen. A plain sentence is shown as it comes; one that names a file, a
// folder or a session path (where the engine read or wrote) gives way to `plain`, which says in
// plain words what failed.
const PATHLIKE = /(?:^|[\s"'(:=])(?:~|\.{0,2})\/[^\s]*|[A-Za-z]:\\|\b\d{4}\/\d{4}-\d\d-\d\d_|\.(?:json|jsonl|parquet|txt|log)\b/;
export function plainMessage(text: string | null | undefined, plain: string): string {
  const t = (text ?? "").trim();
  return t === "" || PATHLIKE.test(t) || t.length > 140 ? plain : t;
}

// The same as a sentence of its own: capitalised, with a full stop.
export function reasonSentence(text: string | null | undefined, plain: string): string {
  const t = plainMessage(text, plain);
  if (t === "") return t;
  const s = t[0].toUpperCase() + t.slice(1);
  return /[.!?]$/.test(s) ? s : s + ".";
}
