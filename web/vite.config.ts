import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// One page, one main module with one style sheet; the window interface and the sample race
// are split off and loaded on first use. Names carry the build's content hash.
export default defineConfig({
  plugins: [react()],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2022",
    // Fonts, icons and models are served as files, never inlined into the scripts or the sheet.
    assetsInlineLimit: 0,
    modulePreload: false,
    cssCodeSplit: false,
    reportCompressedSize: false,
    // The sample race (about 0.8 MB) is its own chunk, fetched on first use only. The main chunk
    // (about 1.7 MB: React, three.js and the screens) is read once from the application's own
    // files, never over a network, so the limit is set above it rather than splitting the board.
    chunkSizeWarningLimit: 2048,
    rolldownOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The one style sheet is named after the page's main module.
        assetFileNames: (a) =>
          a.names.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
});
