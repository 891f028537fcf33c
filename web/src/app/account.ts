// The F1 TV account as `auth.status`, `auth.signin` and the "auth" events describe it, and what
// the shell and the sign-in screen make of it.
export interface AccountStatus {
  signed_in: boolean;
  signing_in: boolean;
  chrome: boolean;
  product: string | null;
  subscription: string | null;
  // epoch seconds; the engine sends ISO texts, which are read as such
  expires: number | null;
  session_expires: number | null;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// A status, or undefined when it does not say whether the account is signed in.
export function readStatus(v: unknown): AccountStatus | undefined {
  if (!isObject(v) || typeof v.signed_in !== "boolean") return undefined;
  const num = (x: unknown) => {
    if (typeof x === "number" && Number.isFinite(x)) return x;
    const ms = typeof x === "string" ? Date.parse(x) : NaN;
    return Number.isFinite(ms) ? ms / 1000 : null;
  };
  return {
    signed_in: v.signed_in,
    signing_in: v.signing_in === true,
    chrome: v.chrome !== false,
    product: typeof v.product === "string" ? v.product : null,
    subscription: typeof v.subscription === "string" ? v.subscription : null,
    expires: num(v.expires),
    session_expires: num(v.session_expires),
  };
}

export interface AuthEvent {
  state: string;
  status: AccountStatus;
  message: string | null;
}

export function readAuthEvent(v: unknown): AuthEvent | undefined {
  if (!isObject(v) || typeof v.state !== "string") return undefined;
  const status = readStatus(v.status);
  if (!status) return undefined;
  return { state: v.state, status, message: typeof v.message === "string" ? v.message : null };
}

export function subscribed(s: AccountStatus): boolean {
  return s.subscription === null || s.subscription.toLowerCase() === "active";
}

// The expiry notice's flag after an "auth" event.
export function expiryAfter(raised: boolean, e: AuthEvent): boolean {
  if (e.state === "expired" || (e.state === "signed_out" && !e.status.signed_in)) return true;
  if (e.state === "signed_in" || e.state === "renewed") return false;
  return raised;
}

export const BROWSER_REASONS: Record<string, string> = {
  closed: "The Chrome window closed before you'd signed in.",
  timed_out: "Sign-in timed out.",
};

export function browserReason(e: AuthEvent): string | null {
  if (e.state === "failed") return e.message ?? "Sign-in didn't finish.";
  return BROWSER_REASONS[e.state] ?? null;
}

// What a failed paste tells the user; the engine's own texts are matched, never shown.
export function pasteError(message: string): string {
  if (message.includes("no subscriptionToken")) return "That account has no F1 TV subscription.";
  const m = message.toLowerCase();
  if (m.includes("not url-encoded json") || m.includes("not a jwt")) return "That isn't a login-session value.";
  return "F1 didn't accept it. Sign in again and copy a fresh value.";
}
