import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The page is served from the executable's asset table, so every asset is a plain file under
// dist/ with no inline scripts (the content security policy allows none).
export default defineConfig({
  plugins: [preact()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
