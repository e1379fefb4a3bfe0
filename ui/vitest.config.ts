import { defineConfig } from "vitest/config";
import { versionDefine } from "./vite.config";

export default defineConfig({
  define: versionDefine(),
  test: {
    environment: "node",
    include: ["src/**/*.test.ts"],
  },
});
