import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

// The page is served from the executable's asset table, so every asset is a plain file under
// dist/ with no inline scripts (the content security policy allows none).
// The page shows round flags only, so the flag package's 4:3 images are pointed at its square
// ones and only one set ends up in the executable.
const squareFlags: Plugin = {
  name: "square-flags",
  enforce: "pre",
  transform(code, id) {
    if (id.includes("/flag-icons/") && id.endsWith(".css")) return code.replaceAll("/4x3/", "/1x1/");
  },
};

export default defineConfig({
  plugins: [preact(), squareFlags],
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
