// The shared data folder beside the checkout: the first `shared/data` found going up from here,
// so a checkout at any depth beside it (a worktree too) reads the same files.
import { existsSync } from "node:fs";
import { dirname, join } from "node:path";

export function sharedData() {
  for (let dir = import.meta.dirname; ; dir = dirname(dir)) {
    if (existsSync(join(dir, "shared", "data"))) return join(dir, "shared", "data");
    if (dirname(dir) === dir) return join(import.meta.dirname, "..", "..", "..", "..", "shared", "data");
  }
}
