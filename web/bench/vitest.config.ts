import { defineConfig } from "vitest/config";

// The front end's benchmarks: run by `npm run bench` in web/, never part of the tests.
export default defineConfig({
  test: {
    name: "bench",
    root: import.meta.dirname,
    include: ["**/*.bench.ts"],
    environment: "node",
    testTimeout: 600000,
    fileParallelism: false,
  },
});
