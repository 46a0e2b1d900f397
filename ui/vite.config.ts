import { fileURLToPath } from "node:url";
import { defineConfig } from "vite";

const here = (p: string) => fileURLToPath(new URL(p, import.meta.url));

// Font files keep the family and subset in their served names (oswald-cyrillic-<hash>.woff2) so the
// native side's embedded file table stays readable.
function assetName(original: string): string {
  const font = /^([a-z-]+?)-(cyrillic|latin)-(?:\d+|wght)-(?:normal|italic)\.woff2$/.exec(original);
  // One style sheet for the whole page, named after the page like its script.
  if (original === "style.css") return "assets/index-[hash][extname]";
  if (font) return `assets/${font[1]!.replace(/-/g, "")}-${font[2]}-[hash][extname]`;
  return "assets/[name]-[hash][extname]";
}

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  resolve: {
    alias: {
      // Deployment values are shared with the native build; the page reads only its own section.
      "@deployment": here("../config/deployment.json"),
      "@fonts": here("./node_modules"),
    },
  },
  server: { port: 1420, strictPort: true, fs: { allow: [here("."), here("../config")] } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts and images must come from the page's own files, never data: addresses.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        assetFileNames: (info) => assetName(info.names[0] ?? ""),
      },
    },
  },
});
