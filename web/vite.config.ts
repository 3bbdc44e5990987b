import { defineConfig } from "vitest/config";
import react from "@vitejs/plugin-react";

// The build output is packed into the executable, so it must not depend on a
// server: relative module URLs would break under the shell's custom scheme, and
// the shell answers every path from its own table.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    // Inline assets would become data: URLs; keeping every asset a file lets the
    // shell serve it under the page's own origin and its content security policy.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
});
