// The local stand-ins the real-engine runs start as programs: each prints what it serves as its
// first line on stdout and serves until its stdin closes. And a private X display for the
// engine's visible browser.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { createInterface } from "node:readline";

// A program's first line, and a stop that closes its stdin and waits for its exit.
export async function firstLine(program, args = [], env = process.env) {
  const child = spawn(program, args, { stdio: ["pipe", "pipe", "inherit"], env });
  const line = await new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).once("line", resolve);
    child.once("error", reject);
    child.once("exit", (c) => reject(new Error(`${program} exited (${c}) before its first line`)));
  });
  child.stdout.resume();
  const stop = () =>
    new Promise((res) => {
      if (child.exitCode !== null || child.signalCode !== null) return res();
      const kill = setTimeout(() => child.kill("SIGKILL"), 10000);
      child.once("exit", () => {
        clearTimeout(kill);
        res();
      });
      child.stdin.end();
    });
  return { line: line.trim(), child, stop };
}

// `kvt-archive-server` on a local archive: its base URL.
export async function archiveServer(program, root) {
  const p = await firstLine(program, ["--root", root]);
  return { url: p.line, stop: p.stop };
}

// `kvt-fake-account`: the account API's URL and CA file, the sign-in page, a verifying cookie.
export async function fakeAccount(program, args = []) {
  const p = await firstLine(program, args);
  return { ...JSON.parse(p.line), stop: p.stop };
}

// Xvfb on a display number of its own choosing, or null where there is none.
export async function xvfb(screen = "1280x800x24") {
  if (!existsSync("/usr/bin/Xvfb")) return null;
  const child = spawn("/usr/bin/Xvfb", ["-displayfd", "3", "-nolisten", "tcp", "-screen", "0", screen], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  const n = await new Promise((resolve, reject) => {
    let got = "";
    child.stdio[3].on("data", (d) => {
      got += d.toString();
      if (got.includes("\n")) resolve(got.trim());
    });
    child.once("exit", (c) => reject(new Error(`Xvfb exited (${c})`)));
  });
  return {
    display: ":" + n,
    stop: () =>
      new Promise((res) => {
        if (child.exitCode !== null) return res();
        child.once("exit", () => res());
        child.kill("SIGTERM");
      }),
  };
}
