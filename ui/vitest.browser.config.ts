import { defineConfig } from "vitest/config";

// The browser tests drive the built page in Debian's chromium; they run one file at a time so that
// each file owns its browser and server.
export default defineConfig({
  test: {
    include: ["test/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 60_000,
  },
});
