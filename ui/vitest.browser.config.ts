import { defineConfig } from "vitest/config";
import { patience } from "./test/patience";

// The browser tests drive the built page in Debian's chromium; they run one file at a time so that
// each file owns its browser and server.
export default defineConfig({
  test: {
    include: ["test/browser/**/*.test.ts"],
    environment: "node",
    fileParallelism: false,
    // Guards against a hang, generous for a machine busy with other builds: a test's own steps fail
    // well before these with their own messages.
    testTimeout: patience(120_000),
    hookTimeout: patience(180_000),
    expect: { poll: { timeout: patience(15_000) } },
  },
});
