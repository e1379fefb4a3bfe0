// Start-up and idle memory of the real program under a virtual X display.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" node bench/page_startup.mjs <vantorel> <output dir>
//
// Starts the program with a fresh data folder whose channel cache holds 50
// channels, records the screen region where the page draws the channel list,
// and reports the time from starting the program to the first frame that shows
// the list. After 30 s it sums the proportional set size (PSS) of the program
// and of every process it started (WebKit's web and network processes). Writes
// page_startup.json and page_startup.png to the output dir; asserts nothing.

import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [program, outDir] = process.argv.slice(2).map((p) => (p ? resolve(p) : p));
if (!program || !outDir || !process.env.DISPLAY) {
  console.error("usage (under xvfb-run): node bench/page_startup.mjs <vantorel> <output dir>");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const CHANNELS = 50;
const IDLE_MS = 30_000;
// Default window size, centred on the 1920 x 1080 screen; the list rows of the
// live drawer lie right of the 64 px sidebar, below the drawer's header.
const SCREEN = { w: 1920, h: 1080 };
const WINDOW = { w: 1340, h: 820, x: (1920 - 1340) / 2, y: (1080 - 820) / 2 };
const ROWS = { x: WINDOW.x + 64, y: WINDOW.y + 100, w: 288, h: 300 };

const data = mkdtempSync(join(tmpdir(), "vantorel-bench-"));
const appDir = join(data, "Vantorel");
mkdirSync(appDir, { recursive: true });
chmodSync(appDir, 0o700);
const names = Array.from({ length: CHANNELS }, (_, i) => `kanal${String(i).padStart(2, "0")}`);
writeFileSync(join(appDir, "config.json"), JSON.stringify({ favorites: names }));
writeFileSync(
  join(appDir, "cache.json"),
  JSON.stringify(
    names.map((name, i) => ({
      channel_name: name, is_live: i % 2 === 0, title: i % 2 === 0 ? `${name} yayında` : "",
      category: i % 2 === 0 ? "Sohbet" : "", viewers: i % 2 === 0 ? 5000 - i * 50 : 0, verified: false,
      avatar_url: "", group_name: null, is_playing: false, chatroom_id: i % 2 === 0 ? 100 + i : null,
      playback_url: null, thumbnail_url: null, started_at: null,
    })),
  ),
);

// Raw RGB frames of the rows region, stamped when they arrive.
const frameBytes = ROWS.w * ROWS.h * 3;
const recorder = spawn(
  "ffmpeg",
  ["-loglevel", "error", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "60", "-video_size", `${SCREEN.w}x${SCREEN.h}`,
   "-i", process.env.DISPLAY, "-vf", `crop=${ROWS.w}:${ROWS.h}:${ROWS.x}:${ROWS.y}`, "-f", "rawvideo",
   "-pix_fmt", "rgb24", "pipe:1"],
  { stdio: ["ignore", "pipe", "inherit"] },
);
let pending = Buffer.alloc(0);
let started = null;
let firstList = null;
const brightPixels = (frame) => {
  let n = 0;
  for (let i = 0; i < frame.length; i += 3) if (frame[i] > 200 && frame[i + 1] > 200 && frame[i + 2] > 200) n += 1;
  return n;
};
recorder.stdout.on("data", (chunk) => {
  const now = performance.now();
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= frameBytes) {
    const frame = pending.subarray(0, frameBytes);
    pending = pending.subarray(frameBytes);
    // Names of the cached channels drawn in light text.
    if (started !== null && firstList === null && brightPixels(frame) > 400) firstList = now - started;
  }
});
await new Promise((r) => setTimeout(r, 1500)); // the recorder is running

started = performance.now();
const app = spawn(program, [], {
  env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: data, HOME: data },
  stdio: "ignore",
});

const deadline = Date.now() + 15_000;
while (firstList === null && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
recorder.kill("SIGINT");

const idleLeft = IDLE_MS - (performance.now() - started);
if (idleLeft > 0) await new Promise((r) => setTimeout(r, idleLeft));

// The program and every process below it.
function descendants(root) {
  const parent = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parent.set(Number(entry), ppid);
    } catch {}
  }
  const out = [root];
  for (let i = 0; i < out.length; i += 1) for (const [pid, ppid] of parent) if (ppid === out[i]) out.push(pid);
  return out;
}
const processes = descendants(app.pid).map((pid) => {
  let comm = "?";
  let pssKb = 0;
  try {
    comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    const m = /^Pss:\s+(\d+) kB/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"));
    pssKb = m ? Number(m[1]) : 0;
  } catch {}
  return { pid, comm, pss_mb: Math.round(pssKb / 102.4) / 10 };
});
const totalMb = Math.round(processes.reduce((s, p) => s + p.pss_mb, 0) * 10) / 10;

spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${WINDOW.w}x${WINDOW.h}`, "-i",
  `${process.env.DISPLAY}+${WINDOW.x},${WINDOW.y}`, "-frames:v", "1", join(outDir, "page_startup.png")]);

app.kill("SIGTERM");
await new Promise((r) => setTimeout(r, 1000));
for (const p of processes) {
  try {
    process.kill(p.pid, "SIGKILL");
  } catch {}
}
rmSync(data, { recursive: true, force: true });

const result = {
  channels: CHANNELS,
  start_to_first_list_ms: firstList === null ? null : Math.round(firstList),
  goal_start_ms: 1000,
  idle_after_s: IDLE_MS / 1000,
  processes,
  total_pss_mb: totalMb,
  goal_total_pss_mb: 200,
};
writeFileSync(join(outDir, "page_startup.json"), JSON.stringify(result, null, 2) + "\n");
console.log(JSON.stringify(result, null, 2));
