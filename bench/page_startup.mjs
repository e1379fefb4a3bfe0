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

// Grey frames of the rows region, each with the wall-clock time at which the
// X server was read (x11grab stamps frames with the wall clock, in us; showinfo
// reports the stamps in frame order), so a slow pipe does not shift the result.
const frameBytes = ROWS.w * ROWS.h;
const recorder = spawn(
  "ffmpeg",
  ["-nostdin", "-loglevel", "info", "-copyts", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
   "-video_size", `${ROWS.w}x${ROWS.h}`, "-i", `${process.env.DISPLAY}+${ROWS.x},${ROWS.y}`, "-vf", "showinfo",
   "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"],
  { stdio: ["ignore", "pipe", "pipe"] },
);
const stamps = [];
let errText = "";
recorder.stderr.on("data", (chunk) => {
  errText += chunk.toString();
  const lines = errText.split("\n");
  errText = lines.pop() ?? "";
  for (const line of lines) {
    const m = /showinfo.* pts:\s*(\d+)/.exec(line);
    if (m) stamps.push(Number(m[1]) / 1000);
  }
});
let pending = Buffer.alloc(0);
let frames = 0;
let startedWall = null;
let firstList = null;
const matched = [];
const brightPixels = (frame) => {
  let n = 0;
  for (let i = 0; i < frame.length; i += 1) if (frame[i] > 200) n += 1;
  return n;
};
recorder.stdout.on("data", (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= frameBytes) {
    matched.push({ index: frames, bright: brightPixels(pending.subarray(0, frameBytes)) });
    pending = pending.subarray(frameBytes);
    frames += 1;
  }
});
// The first frame stamped after the start that shows the names of the cached
// channels in light text.
const settle = () => {
  if (firstList !== null || startedWall === null) return;
  for (const f of matched) {
    const at = stamps[f.index];
    if (at === undefined || at < startedWall) continue;
    if (f.bright > 400) {
      firstList = at - startedWall;
      return;
    }
  }
};
while (stamps.length < 5) await new Promise((r) => setTimeout(r, 50)); // the recorder is running

const started = performance.now();
startedWall = Date.now();
const app = spawn(program, [], {
  env: { ...process.env, XDG_DATA_HOME: data, XDG_RUNTIME_DIR: data, HOME: data },
  stdio: "ignore",
});

const deadline = Date.now() + 15_000;
while (firstList === null && Date.now() < deadline) {
  await new Promise((r) => setTimeout(r, 50));
  settle();
}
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
  let rollup = "";
  try {
    comm = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  } catch {}
  const mb = (field) => {
    const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(rollup);
    return m ? Math.round(Number(m[1]) / 102.4) / 10 : 0;
  };
  let threads = 0;
  try {
    threads = readdirSync(`/proc/${pid}/task`).length;
  } catch {}
  // Anonymous memory is the process's own; file-backed memory is mostly libraries.
  return { pid, comm, pss_mb: mb("Pss"), pss_anon_mb: mb("Pss_Anon"), pss_file_mb: mb("Pss_File"), threads };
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
