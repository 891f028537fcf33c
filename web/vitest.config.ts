import { defineConfig } from "vitest/config";

// "web": units in Node with fake timers and injected clocks. "browser": Debian's Chromium
// driven by playwright-core, one browser per suite file, against the fake engine and the real
// one.
export default defineConfig({
  test: {
    projects: [
      {
        test: {
          name: "web",
          environment: "node",
          include: ["test/unit/**/*.test.{ts,tsx,mjs}"],
          // The seeded property tests take about a second alone and several on a busy 2-core
          // runner; 5 s made them time out there.
          testTimeout: 30000,
        },
      },
      {
        test: {
          name: "contract",
          environment: "node",
          include: ["test/contract/**/*.test.{ts,mjs}"],
          testTimeout: 30000,
          expect: { poll: { timeout: 15000 } },
          hookTimeout: 60000,
        },
      },
      {
        test: {
          name: "browser",
          environment: "node",
          include: ["test/browser/**/*.test.{ts,mjs}"],
          // On 2 cores beside two busy loops (and a host at load 25) the suite ran 3.8 times its
          // quiet cost, and cases that take 7 s on a quiet runner took 30 to 56 s there.
          testTimeout: 60000,
          hookTimeout: 60000,
          // A page on a loaded 2-core runner can take seconds to settle: expect.poll's 1 s default
          // failed there while the page was still drawing.
          expect: { poll: { timeout: 15000 } },
          // Each suite file drives its own browser; two at once fit two cores.
          maxWorkers: 2,
          fileParallelism: true,
        },
      },
    ],
  },
});
