import { readFileSync } from "node:fs";
import { defineConfig, type Plugin } from "vite";
import react from "@vitejs/plugin-react";

// The program's version is written only in the repository's VERSION file, which
// CMake reads as the project's version; the page gets it as __APP_VERSION__.
export function versionDefine(): Record<string, string> {
  const version = readFileSync(new URL("../VERSION", import.meta.url), "utf8").split("\n")[0];
  if (!/^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$/.test(version)) {
    throw new Error(`VERSION holds no major.minor.patch version: "${version}"`);
  }
  return { __APP_VERSION__: JSON.stringify(version) };
}

// The document's static frame shows the version too: "%APP_VERSION%" in
// index.html becomes the same version the script gets.
function versionInDocument(): Plugin {
  const version = JSON.parse(versionDefine().__APP_VERSION__) as string;
  return {
    name: "version-in-document",
    transformIndexHtml: (html) => html.replaceAll("%APP_VERSION%", version),
  };
}

// The title bar's logo as a data address, in the document (the static frame's
// "%LOGO_URI%") and for the title bar's render (`import logo from
// "virtual:logo"`): no request to the native side stands between the page's
// first frame and its logo, and the render that replaces the static frame
// finds the same, already decoded image. /logo.png stays for the rest.
export function logoInline(): Plugin {
  const uri = `data:image/png;base64,${readFileSync(new URL("./public/logo.png", import.meta.url)).toString("base64")}`;
  return {
    name: "logo-inline",
    resolveId: (id) => (id === "virtual:logo" ? "\0virtual:logo" : null),
    load: (id) => (id === "\0virtual:logo" ? `export default ${JSON.stringify(uri)};` : null),
    transformIndexHtml: (html) => html.replaceAll("%LOGO_URI%", uri),
  };
}

// The built page is embedded into the program: one document, one script and one
// stylesheet under fixed name patterns, plus the icons copied from public/.
export default defineConfig({
  base: "/",
  plugins: [react(), versionInDocument(), logoInline()],
  define: versionDefine(),
  clearScreen: false,
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsDir: "assets",
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        entryFileNames: "assets/index-[hash].js",
        chunkFileNames: "assets/index-[hash].js",
        assetFileNames: (info) =>
          (info.names ?? []).some((name) => name.endsWith(".css"))
            ? "assets/index-[hash][extname]"
            : "assets/[name]-[hash][extname]",
      },
    },
  },
});
