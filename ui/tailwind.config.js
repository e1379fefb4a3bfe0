/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      // A window too short for the side bar's usual spacing (the smallest is
      // 560 px high): its groups close up so that a live tile fits between them.
      screens: {
        short: { raw: "(max-height: 640px)" },
      },
      colors: {
        kick: {
          text: "#F2F5F8",
        },
      },
      fontFamily: {
        sans: ['"Segoe UI"', "Inter", "-apple-system", "BlinkMacSystemFont", "system-ui", "sans-serif"],
        // Monospace faces whose line metrics hold the marks of capital letters
        // (Ö, Ü, İ, Ğ), then the system's own. WebKit clips a field's text to
        // its face's ascent: the Courier-like faces that stand in for "Liberation
        // Mono" or "Courier New" on Linux have too low a one, and the marks went.
        mono: ['"DejaVu Sans Mono"', '"Noto Sans Mono"', "monospace"],
      },
      animation: {
        // A marker that draws the eye and then rests: the pulse of
        // "animate-pulse", three times. An endless animation keeps the web view
        // repainting for as long as the marker is shown, even when nothing changes.
        "pulse-3": "pulse 2s cubic-bezier(0.4, 0, 0.6, 1) 3",
        // Entry of the update banner and dialog; both leave at once when closed.
        "banner-in": "banner-in 0.2s ease-out",
        "dialog-in": "dialog-in 0.2s ease-out",
      },
      keyframes: {
        "banner-in": {
          from: { opacity: "0", transform: "translateY(-14px)" },
          to: { opacity: "1", transform: "none" },
        },
        "dialog-in": {
          from: { opacity: "0", transform: "translateY(15px) scale(0.95)" },
          to: { opacity: "1", transform: "none" },
        },
      },
    },
  },
  plugins: [],
};
