import { defineConfig, mergeConfig } from "vitest/config";
import base from "./vite.config";
import { patience } from "./test/patience";

export default mergeConfig(
  base,
  defineConfig({
    test: { include: ["test/unit/**/*.test.ts"], environment: "node", testTimeout: patience(60_000) },
  }),
);
