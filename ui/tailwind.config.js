/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      colors: {
        kick: {
          text: "#F2F5F8",
        },
      },
      fontFamily: {
        sans: ['"Segoe UI"', "Inter", "-apple-system", "BlinkMacSystemFont", "system-ui", "sans-serif"],
      },
      animation: {
        // A marker that draws the eye and then rests: the pulse of
        // "animate-pulse", three times. An endless animation keeps the web view
        // repainting for as long as the marker is shown, even when nothing changes.
        "pulse-3": "pulse 2s cubic-bezier(0.4, 0, 0.6, 1) 3",
      },
    },
  },
  plugins: [],
};
