// Update checks against a scripted updater with fake timers: the states a check and an install
// pass through, quiet checks that never show errors, the schedule, what the notice and About show.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHECK_PERIOD_MS, Updates, aboutOf, errorText, noticeOf, type UpdateState, type UpdaterApi } from "../../../src/settings/updates";

// A step the test finishes by hand.
function gate<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

class FakeUpdater implements UpdaterApi {
  calls: string[] = [];
  found: { version: string } | null | Error = { version: "1.4.1" };
  downloadGate: ReturnType<typeof gate<void>> | null = null;
  installError: Error | null = null;
  check = async () => {
    this.calls.push("check");
    if (this.found instanceof Error) throw this.found;
    return this.found;
  };
  download = async () => {
    this.calls.push("download");
    if (this.downloadGate) await this.downloadGate.promise;
  };
  install = async () => {
    this.calls.push("install");
    if (this.installError) throw this.installError;
  };
  restart = async () => {
    this.calls.push("restart");
  };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

describe("update checks", () => {
  let api: FakeUpdater;
  let opened: number;
  let u: Updates;
  let seen: UpdateState["kind"][];
  beforeEach(() => {
    vi.useFakeTimers();
    api = new FakeUpdater();
    opened = 0;
    u = new Updates(api, () => opened++, { setInterval: (cb, ms) => setInterval(cb, ms), clearInterval: (h) => clearInterval(h as any) });
    seen = [];
    u.subscribe(() => seen.push(u.get().kind));
  });
  afterEach(() => vi.useRealTimers());

  it("finds, downloads and waits for a restart; the install restarts", async () => {
    await u.check(false);
    expect(seen).toEqual(["checking", "downloading", "ready"]);
    expect(u.get()).toEqual({ kind: "ready", version: "1.4.1" });
    expect(opened).toBe(0);
    await u.install();
    expect(api.calls).toEqual(["check", "download", "install", "restart"]);
    expect(u.get()).toEqual({ kind: "installing", version: "1.4.1" });
  });

  it.each([
    ["a quiet check finding nothing", false, null, { kind: "idle" }],
    ["a user check finding nothing", true, null, { kind: "latest" }],
    ["a quiet check that fails", false, new Error("Error: can't fetch https://u/latest.json: timed out"), { kind: "idle" }],
    ["a user check that fails", true, new Error("Error: can't fetch https://u/latest.json: timed out"), { kind: "error", message: "can't fetch https://u/latest.json: timed out" }],
  ] as const)("%s", async (_name, user, found, end) => {
    api.found = found as any;
    await u.check(user);
    expect(u.get()).toEqual(end);
    expect(opened).toBe(user ? 1 : 0);
    // a quiet failure shows nothing anywhere
    if (!user) {
      expect(noticeOf(u.get(), null, false, false)).toBeNull();
      expect(aboutOf(u.get()).note).toBeNull();
    }
  });

  it("a user check while a download runs opens Settings and does nothing else", async () => {
    api.downloadGate = gate<void>();
    const first = u.check(false);
    await flush();
    expect(u.get()).toEqual({ kind: "downloading", version: "1.4.1" });
    await u.check(true);
    expect(opened).toBe(1);
    expect(api.calls).toEqual(["check", "download"]);
    expect(u.get().kind).toBe("downloading");
    api.downloadGate.resolve();
    await first;
    expect(u.get().kind).toBe("ready");
    // ready: checks start only from idle, latest or error
    await u.check(true);
    expect(api.calls).toEqual(["check", "download"]);
  });

  it("a failed install is an error with its version; install only from ready", async () => {
    await u.install();
    expect(api.calls).toEqual([]);
    await u.check(false);
    api.installError = new Error("can't make /opt/T/current: Permission denied");
    await u.install();
    expect(u.get()).toEqual({ kind: "error", message: "can't make /opt/T/current: Permission denied", version: "1.4.1" });
    expect(api.calls).not.toContain("restart");
    expect(noticeOf(u.get(), null, false, false)).toEqual({ kind: "failed", version: "1.4.1", message: "can't make /opt/T/current: Permission denied" });
    expect(aboutOf(u.get()).note).toBe("Couldn't install 1.4.1: can't make /opt/T/current: Permission denied");
    // a later user check may start again from the error
    api.installError = null;
    await u.check(true);
    expect(u.get().kind).toBe("ready");
  });

  it("Later hides that version's notice until another version comes", async () => {
    await u.check(false);
    const shown = () => noticeOf(u.get(), u.later(), false, false);
    expect(shown()).toEqual({ kind: "ready", version: "1.4.1", installing: false });
    const before = seen.length;
    u.putOff("1.4.1");
    expect(seen.length).toBe(before + 1); // the notice hears of it
    expect(shown()).toBeNull();
    // still offered in Settings
    expect(aboutOf(u.get()).restart?.label).toBe("Restart to update to 1.4.1");
    // the same version again (a fresh run would show it; this run does not)
    const again = new Updates(api, () => opened++);
    await again.check(false);
    again.putOff("1.4.1");
    api.found = { version: "1.4.2" };
    // 1.4.2 arrives after an install failure returned the state to error
    api.installError = new Error("disk full");
    await again.install();
    await again.check(true);
    expect(again.get()).toEqual({ kind: "ready", version: "1.4.2" });
    expect(noticeOf(again.get(), again.later(), false, false)).toEqual({ kind: "ready", version: "1.4.2", installing: false });
  });

  it("checks at start and every 24 hours, and stops with its stopper", async () => {
    api.found = null;
    const stop = u.start();
    await flush();
    expect(api.calls).toEqual(["check"]);
    await vi.advanceTimersByTimeAsync(CHECK_PERIOD_MS - 1);
    expect(api.calls).toEqual(["check"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(api.calls).toEqual(["check", "check"]);
    await vi.advanceTimersByTimeAsync(CHECK_PERIOD_MS);
    expect(api.calls.length).toBe(3);
    stop();
    await vi.advanceTimersByTimeAsync(3 * CHECK_PERIOD_MS);
    expect(api.calls.length).toBe(3);
  });

  it("outside the shell nothing happens", async () => {
    const none = new Updates(null, () => opened++);
    const stop = none.start();
    await none.check(true);
    await none.install();
    stop();
    expect(none.get()).toEqual({ kind: "idle" });
    expect(opened).toBe(0);
  });
});

describe("the notice and About", () => {
  const ready: UpdateState = { kind: "ready", version: "1.4.1" };
  it.each([
    ["ready", ready, null, false, false, { kind: "ready", version: "1.4.1", installing: false }],
    ["installing", { kind: "installing", version: "1.4.1" }, null, false, false, { kind: "ready", version: "1.4.1", installing: true }],
    ["ready while a recording grows", ready, null, true, false, null],
    ["ready with Settings open", ready, null, false, true, null],
    ["ready, put off", ready, "1.4.1", false, false, null],
    ["a newer version after one put off", { kind: "ready", version: "1.4.2" }, "1.4.1", false, false, { kind: "ready", version: "1.4.2", installing: false }],
    ["a check error (no version)", { kind: "error", message: "x" }, null, false, false, null],
    ["downloading", { kind: "downloading", version: "1.4.1" }, null, false, false, null],
  ] as const)("%s", (_n, s, later, growing, open, notice) => {
    expect(noticeOf(s as UpdateState, later, growing, open)).toEqual(notice);
  });

  it("Settings offers the restart even while a recording grows", () => {
    expect(noticeOf(ready, null, true, false)).toBeNull();
    expect(aboutOf(ready).restart).toEqual({ version: "1.4.1", label: "Restart to update to 1.4.1", disabled: false });
  });

  it.each([
    [{ kind: "idle" }, "Check for updates", false, null],
    [{ kind: "checking" }, "Checking", true, null],
    [{ kind: "downloading", version: "1.4.1" }, "Downloading the update", true, null],
    [{ kind: "latest" }, "Check for updates", false, "Up to date"],
    [{ kind: "error", message: "no update source is configured" }, "Check for updates", false, "Couldn't check: no update source is configured"],
  ] as const)("About for %j", (s, label, disabled, note) => {
    const a = aboutOf(s as UpdateState);
    expect(a.check).toEqual({ label, disabled });
    expect(a.note).toBe(note);
    expect(a.restart).toBeNull();
  });

  it("error texts lose a leading 'Error: ' and stop at 120 characters", () => {
    expect(errorText(new Error("Error: boom"))).toBe("boom");
    expect(errorText("Error: Error: twice")).toBe("Error: twice");
    expect(errorText("an Error: inside")).toBe("an Error: inside");
    expect(errorText("é".repeat(130))).toBe("é".repeat(120));
    expect(errorText({ code: 3 })).toBe('{"code":3}');
  });
});
