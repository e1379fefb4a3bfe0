// Start-up, idle CPU and idle memory of the real program against its floor,
// under a virtual X display.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" \
//     node bench/page_startup.mjs <vantorel> <page_floor> <page folder (ui/dist)> <output dir>
//
// The floor (bench/page_floor.cpp) is the least a WebKitGTK program needs to
// show the same built page: a transparent web view in a window like the
// program's, with a stub bridge answering the page's start-up commands from
// memory. Until the two lists of Kick's live streams come, which the page asks
// for once its list is painted, it shows its loading indicators (spinning
// refresh icons, pulsing placeholder cards); the first frames with them have
// WebKit's compositor build GL shader code for their kinds of drawing, which
// under Xvfb (llvmpipe) costs the web process about 10 MB, kept while the page
// lives. So both sides answer those lists as a fetch over the internet would,
// after LIST_ANSWER_MS (the stand-in below for the program, the floor itself),
// and both draw the indicators in every run: answered at once the floor never
// drew them, and the program, answered from loopback within a frame or two,
// drew them in some runs only (its web process 88 or 98 MB from run to run).
// The floor answers the refresh as late as the program does (REFRESH_ANSWER_MS).
// Both are started alternately in the same run (which one goes first
// alternates from pair to pair), each with a fresh data folder, so both see
// the same load on a shared machine; the figures are medians over the runs and
// are printed as Vantorel/floor ratios beside the goals.
//
// What both show: 50 channels, one of them live (the program reads them from
// its channel cache; the floor answers get_channels with the same cards). The
// program's polling, discovery and update check go to a loopback stand-in of
// the Kick web API and of the update server run by this script (through the
// program's VANTOREL_DEV_* variables), which tells the same: one channel live,
// the other 49 offline, no Turkish live streams, no newer release. So the list
// keeps one live channel without any network, and nothing fails.
//
// Per run:
//  - start -> list: the first screen frame (x11grab, wall-clock stamps, one
//    stamp per frame) in which the drawer's rows show the list: the light text
//    of the rows region reaches 90% of what it holds once settled. (The list
//    of make bench-watch is an earlier moment: the row present in the page's
//    document, seen by script, before WebKit has painted, composited and put
//    it on screen, which under Xvfb takes 150 to 500 ms on both sides);
//  - rows changing after the list: from the list's frame above, until the
//    last frame in which the rows region differs from the frame before it
//    (more than 20 pixels changed by more than 24 in the sum of r, g, b):
//    pictures, texts or loading indicators that change after the list is
//    first shown, or the list drawn again;
//  - start -> frame: the first frame showing the title bar (its band in the
//    bar's colour with its bottom border) and the sidebar (its colour column
//    with its right border);
//  - idle CPU: utime + stime (+ those of reaped children) of the program and
//    every process below it (WebKit's web and network processes), from 15 s
//    to 45 s after the start, in % of one core;
//  - memory after 30 s: Pss_Anon + Pss_Shmem and Pss from smaps_rollup, of all
//    those processes and per process.
// The load average is printed at the start and the end (and kept per run).
//
// Rendering arms (VANTOREL_BENCH_RENDERING):
//   program (default)  WEBKIT_* as the program sets them itself;
//   gl                 WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 for both;
//   cpu                WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 and one CPU and one GPU
//                      painting thread (WEBKIT_SKIA_*_PAINTING_THREADS=1) for both;
//   both               the gl and the cpu arm, their runs interleaved.
// In every arm the floor runs with exactly the WEBKIT_* variables the program's
// web process ran with (read from its /proc/<pid>/environ in a first, unmeasured
// run of each side that also warms the file cache).
// VANTOREL_BENCH_RUNS sets the runs per side and arm (default 5, at least 1).
//
// Writes page_startup.json and the grabs after 30 s idle of the last run
// (page_startup-<arm>-<side>.png) to the output dir; asserts nothing.

import { spawn, spawnSync } from "node:child_process";
import { createServer } from "node:http";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { cpus, tmpdir } from "node:os";
import { join, resolve } from "node:path";

const [program, floorProgram, pageDir, outDir] = process.argv.slice(2).map((p) => (p ? resolve(p) : p));
if (!program || !floorProgram || !pageDir || !outDir || !process.env.DISPLAY) {
  console.error("usage (under xvfb-run): node bench/page_startup.mjs <vantorel> <page_floor> <ui/dist> <output dir>");
  process.exit(2);
}
mkdirSync(outDir, { recursive: true });

const RUNS = Math.max(1, Number(process.env.VANTOREL_BENCH_RUNS ?? 5) || 5);
const RENDERING = process.env.VANTOREL_BENCH_RENDERING ?? "program";
const ARMS = {
  program: [["program", {}]],
  gl: [["gl", { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "0" }]],
  cpu: [["cpu", { WEBKIT_SKIA_ENABLE_CPU_RENDERING: "1", WEBKIT_SKIA_CPU_PAINTING_THREADS: "1", WEBKIT_SKIA_GPU_PAINTING_THREADS: "1" }]],
};
ARMS.both = [...ARMS.gl, ...ARMS.cpu];
if (!ARMS[RENDERING]) {
  console.error(`VANTOREL_BENCH_RENDERING must be one of ${Object.keys(ARMS).join(", ")}`);
  process.exit(2);
}

const CHANNELS = 50;
const LIVE = "kanal00";
const LIST_LIMIT_MS = 20_000;
const CPU_FROM_MS = 15_000;
const CPU_TO_MS = 45_000;
const MEMORY_AT_MS = 30_000;
const LIST_ANSWER_MS = 300;
// What the program takes to answer the refresh of the 50 channels against the stand-in.
const REFRESH_ANSWER_MS = 130;
const FLOOR_ANSWER_AFTER_MS = {
  get_top_tr_channels: LIST_ANSWER_MS, get_small_tr_channels: LIST_ANSWER_MS, refresh_channels: REFRESH_ANSWER_MS,
};
const TICKS = Number(spawnSync("getconf", ["CLK_TCK"]).stdout?.toString().trim()) || 100;

// The default window, centred on the 1920 x 1080 screen. The recorded region
// holds the title bar, the sidebar and the live drawer's first rows.
const WINDOW = { w: 1340, h: 820, x: (1920 - 1340) / 2, y: (1080 - 820) / 2 };
const GRAB = { x: WINDOW.x, y: WINDOW.y, w: 352, h: 400 };
const ROWS = { x: 64, y: 100, w: 288, h: 300 }; // in the grab: right of the sidebar, below the drawer's header
const FRAME_COLOUR = [0x10, 0x13, 0x18]; // title bar and sidebar
const BORDER_COLOUR = [0x1f, 0x24, 0x2d]; // their borders (#2E3542 at half over the bar colour)

const names = Array.from({ length: CHANNELS }, (_, i) => `kanal${String(i).padStart(2, "0")}`);
const config = { favorites: names };
const cards = names.map((name) => {
  const live = name === LIVE;
  return {
    channel_name: name, is_live: live, title: live ? `${name} yayında` : "", category: live ? "Sohbet" : "",
    viewers: live ? 5000 : 0, verified: false, avatar_url: "", group_name: null, is_playing: false,
    chatroom_id: live ? 100 : null, playback_url: null, thumbnail_url: null, started_at: null,
  };
});

// ---- the loopback stand-in for Kick's web API and the update server ----

const standIn = { requests: 0, unknown: new Map() };
const server = createServer((req, res) => {
  standIn.requests += 1;
  const path = (req.url ?? "/").split("?")[0];
  const json = (status, body) => {
    res.writeHead(status, { "content-type": "application/json" });
    res.end(JSON.stringify(body));
  };
  const channel = /^\/api\/v[12]\/channels\/([^/]+)$/.exec(path);
  if (channel && names.includes(channel[1])) {
    const i = names.indexOf(channel[1]);
    const live = channel[1] === LIVE;
    return json(200, {
      id: 1000 + i, slug: channel[1], verified: false, user: { username: channel[1] },
      livestream: live
        ? { id: 5000, is_live: true, session_title: `${channel[1]} yayında`, viewer_count: 5000, categories: [{ name: "Sohbet" }] }
        : null,
      chatroom: { id: live ? 100 : 2000 + i },
    });
  }
  if (path === "/stream/featured-livestreams/tr" || path === "/stream/livestreams/tr") {
    setTimeout(() => json(200, { data: [] }), LIST_ANSWER_MS);
    return;
  }
  if (path === "/update.json") return json(200, { version: "0.0.1", notes: "", pub_date: "2020-01-01T00:00:00Z", platforms: {} });
  standIn.unknown.set(path, (standIn.unknown.get(path) ?? 0) + 1);
  return json(404, { message: "Not Found" });
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const standInOrigin = `http://127.0.0.1:${server.address().port}`;

// ---- helpers ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const wallNow = () => performance.timeOrigin + performance.now();
const loadAverage = () => readFileSync("/proc/loadavg", "utf8").split(" ").slice(0, 3).join(" ");
const median = (values) => {
  const v = values.filter((x) => typeof x === "number" && Number.isFinite(x)).sort((a, b) => a - b);
  if (v.length === 0) return null;
  return v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
};
const round = (x, digits = 0) => (x === null || x === undefined ? null : Math.round(x * 10 ** digits) / 10 ** digits);

function readStat(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    // fields[0] is the state (field 3 of stat): utime is field 14, stime 15, cutime 16, cstime 17.
    return {
      ppid: Number(fields[1]),
      comm: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
      ticks: Number(fields[11]) + Number(fields[12]) + Number(fields[13]) + Number(fields[14]),
    };
  } catch {
    return null;
  }
}

// The process `root` and every process below it (zombies included: their
// times are still their own until reaped into their parent's).
function tree(root) {
  const all = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const s = readStat(entry);
    if (s) all.set(Number(entry), s);
  }
  if (!all.has(root)) return [];
  const out = [root];
  for (let i = 0; i < out.length; i += 1) for (const [pid, s] of all) if (s.ppid === out[i]) out.push(pid);
  return out.map((pid) => ({ pid, ...all.get(pid) }));
}

// CPU ticks of the whole tree: each process's own and those of the children
// it reaped, so a helper that ended between two samples is still counted.
const treeTicks = (root) => tree(root).reduce((sum, p) => sum + p.ticks, 0);

function memoryOf(root) {
  return tree(root).map(({ pid, comm }) => {
    let rollup = "";
    try {
      rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    } catch {}
    const mb = (field) => {
      const m = new RegExp(`^${field}:\\s+(\\d+) kB`, "m").exec(rollup);
      return m ? Number(m[1]) / 1024 : 0;
    };
    return { pid, comm, pss_mb: mb("Pss"), anon_shmem_mb: mb("Pss_Anon") + mb("Pss_Shmem"), anon_mb: mb("Pss_Anon"), shmem_mb: mb("Pss_Shmem") };
  });
}

function webkitEnvOf(root) {
  for (const p of tree(root)) {
    if (!p.comm.startsWith("WebKitWebProces")) continue;
    try {
      const vars = readFileSync(`/proc/${p.pid}/environ`, "utf8").split("\0").filter((v) => v.startsWith("WEBKIT_"));
      return Object.fromEntries(vars.map((v) => [v.slice(0, v.indexOf("=")), v.slice(v.indexOf("=") + 1)]));
    } catch {}
  }
  return null;
}

// A fresh private folder holding the data folder with the configuration and
// the channel cache, and the answers the floor gives.
function makeHome() {
  const root = mkdtempSync(join(tmpdir(), "vantorel-bench-"));
  chmodSync(root, 0o700);
  for (const sub of ["data/Vantorel", "cache", "config", "runtime"]) mkdirSync(join(root, sub), { recursive: true, mode: 0o700 });
  const write = (path, value) => writeFileSync(path, JSON.stringify(value), { mode: 0o600, flag: "wx" });
  write(join(root, "data/Vantorel/config.json"), config);
  write(join(root, "data/Vantorel/cache.json"), cards);
  write(join(root, "floor-scene.json"), { answer_after_ms: FLOOR_ANSWER_AFTER_MS });
  return root;
}

function envFor(side, home, webkit) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith("VANTOREL_DEV_") || k.startsWith("WEBKIT_")) delete env[k];
  Object.assign(env, {
    HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CACHE_HOME: join(home, "cache"),
    XDG_CONFIG_HOME: join(home, "config"), XDG_RUNTIME_DIR: join(home, "runtime"), ...webkit,
  });
  if (side === "vantorel") {
    env.VANTOREL_DEV_KICK_ROOT = standInOrigin;
    env.VANTOREL_DEV_EMOTE_ROOT = standInOrigin;
    env.VANTOREL_DEV_STREAM_ORIGIN = standInOrigin;
    env.VANTOREL_DEV_UPDATE_URL = `${standInOrigin}/update.json`;
  }
  return env;
}

function start(side, home, webkit) {
  const env = envFor(side, home, webkit);
  const [file, args] =
    side === "vantorel"
      ? [program, []]
      : [floorProgram, [pageDir, join(home, "data/Vantorel/cache.json"), join(home, "data/Vantorel/config.json"), join(home, "floor-scene.json")]];
  // A process group of its own, so that it and everything it started go together.
  return spawn(file, args, { env, stdio: "ignore", detached: true });
}

async function stop(child) {
  const members = tree(child.pid).map((p) => p.pid);
  const exited = new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once("exit", r)));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {}
  await Promise.race([exited, sleep(5000)]);
  for (const pid of [child.pid, ...members]) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {}
  await exited;
  // The window is gone before the next run maps its own.
  for (let i = 0; i < 50 && members.some((pid) => readStat(pid) !== null); i += 1) await sleep(100);
}

function grabWindow(file) {
  spawnSync("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size", `${WINDOW.w}x${WINDOW.h}`,
    "-i", `${process.env.DISPLAY}+${WINDOW.x},${WINDOW.y}`, "-frames:v", "1", file]);
}

// ---- what a frame of the recorded region shows ----

const near = (buf, i, colour, tolerance) =>
  Math.abs(buf[i] - colour[0]) <= tolerance && Math.abs(buf[i + 1] - colour[1]) <= tolerance && Math.abs(buf[i + 2] - colour[2]) <= tolerance;

function share(buf, x0, y0, w, h, colour) {
  let n = 0;
  for (let y = y0; y < y0 + h; y += 1) for (let x = x0; x < x0 + w; x += 1) if (near(buf, (y * GRAB.w + x) * 3, colour, 8)) n += 1;
  return n / (w * h);
}

function lightPixels(buf) {
  let n = 0;
  for (let y = ROWS.y; y < ROWS.y + ROWS.h; y += 1) {
    for (let x = ROWS.x; x < ROWS.x + ROWS.w; x += 1) {
      const i = (y * GRAB.w + x) * 3;
      if (0.299 * buf[i] + 0.587 * buf[i + 1] + 0.114 * buf[i + 2] > 200) n += 1;
    }
  }
  return n;
}

// How many pixels of the rows region differ between two frames.
function rowsChanged(before, after) {
  let n = 0;
  for (let y = ROWS.y; y < ROWS.y + ROWS.h; y += 1) {
    for (let x = ROWS.x; x < ROWS.x + ROWS.w; x += 1) {
      const i = (y * GRAB.w + x) * 3;
      if (Math.abs(before[i] - after[i]) + Math.abs(before[i + 1] - after[i + 1]) + Math.abs(before[i + 2] - after[i + 2]) > 24) n += 1;
    }
  }
  return n;
}

// The title bar: its band right of the name and version (40 px high) in the
// bar's colour, its bottom border at y = 39. The sidebar: its empty middle in
// the same colour, its right border at x = 63.
function showsFrame(buf) {
  return (
    share(buf, 240, 6, 100, 28, FRAME_COLOUR) > 0.9 &&
    share(buf, 80, 39, 260, 1, BORDER_COLOUR) > 0.9 &&
    share(buf, 4, 300, 54, 90, FRAME_COLOUR) > 0.9 &&
    share(buf, 63, 120, 1, 270, BORDER_COLOUR) > 0.9
  );
}

// Records the region from before the start until both the frame and a settled
// list are seen (or LIST_LIMIT_MS), with one wall-clock stamp per frame.
function record() {
  const frameBytes = GRAB.w * GRAB.h * 3;
  const recorder = spawn(
    "ffmpeg",
    ["-nostdin", "-loglevel", "info", "-copyts", "-f", "x11grab", "-draw_mouse", "0", "-framerate", "30",
     "-video_size", `${GRAB.w}x${GRAB.h}`, "-i", `${process.env.DISPLAY}+${GRAB.x},${GRAB.y}`, "-vf", "showinfo",
     "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"],
    { stdio: ["ignore", "pipe", "pipe"] },
  );
  const state = { stamps: [], frames: [], last: null, ended: new Promise((r) => recorder.once("exit", r)) };
  let errText = "";
  recorder.stderr.on("data", (chunk) => {
    errText += chunk.toString();
    const lines = errText.split("\n");
    errText = lines.pop() ?? "";
    for (const line of lines) {
      // x11grab stamps each frame with the wall clock in microseconds.
      const m = /showinfo.* pts:\s*(\d+)/.exec(line);
      if (m) state.stamps.push(Number(m[1]) / 1000);
    }
  });
  let pending = Buffer.alloc(0);
  recorder.stdout.on("data", (chunk) => {
    pending = pending.length ? Buffer.concat([pending, chunk]) : chunk;
    while (pending.length >= frameBytes) {
      const frame = pending.subarray(0, frameBytes);
      state.frames.push({ light: lightPixels(frame), frame: showsFrame(frame), changed: state.last ? rowsChanged(state.last, frame) : 0 });
      state.last = Buffer.from(frame);
      pending = pending.subarray(frameBytes);
    }
  });
  state.stop = async () => {
    recorder.kill("SIGINT");
    await state.ended;
  };
  return state;
}

// Settled: the frame seen, and the rows' light text the same (within 2%) and
// present over the last second.
function settled(rec) {
  const f = rec.frames;
  if (f.length < 31 || !f.some((x) => x.frame)) return false;
  const last = f.slice(-30).map((x) => x.light);
  const top = Math.max(...last);
  return top > 50 && Math.min(...last) >= 0.98 * top;
}

function timesOf(rec, startedWall) {
  const n = Math.min(rec.frames.length, rec.stamps.length);
  const settledLight = median(rec.frames.slice(-30).map((x) => x.light)) ?? 0;
  let list = null;
  let frame = null;
  let lastChange = null;
  for (let k = 0; k < n; k += 1) {
    const at = rec.stamps[k] - startedWall;
    if (at < 0) continue;
    if (frame === null && rec.frames[k].frame) frame = at;
    if (list === null && settledLight > 50 && rec.frames[k].light >= 0.9 * settledLight) list = at;
    if (list !== null && rec.frames[k].changed > 20) lastChange = at;
  }
  const rowsChanging = list === null ? null : lastChange === null ? 0 : lastChange - list;
  return { list, frame, rowsChanging, settledLight, frames: rec.frames.length, stamps: rec.stamps.length };
}

// ---- one run ----

async function run(side, arm, webkit, keepGrab) {
  const home = makeHome();
  const rec = record();
  while (rec.stamps.length < 5 || rec.frames.length < 5) await sleep(20); // the recorder is running
  const load = loadAverage();
  const startedWall = wallNow();
  const started = performance.now();
  const child = start(side, home, webkit);
  const since = () => performance.now() - started;
  while (since() < LIST_LIMIT_MS && child.exitCode === null && !settled(rec)) await sleep(50);
  await rec.stop();
  const times = timesOf(rec, startedWall);
  const rowsShot = rec.last;

  await sleep(CPU_FROM_MS - since());
  const ticksFrom = treeTicks(child.pid);
  const cpuFromAt = since();
  await sleep(MEMORY_AT_MS - since());
  const memory = memoryOf(child.pid);
  const env = webkitEnvOf(child.pid);
  if (keepGrab) grabWindow(join(outDir, `page_startup-${arm}-${side}.png`));
  await sleep(CPU_TO_MS - since());
  const ticksTo = treeTicks(child.pid);
  const cpuSpan = (since() - cpuFromAt) / 1000;
  const alive = child.exitCode === null;
  await stop(child);
  rmSync(home, { recursive: true, force: true });

  const sum = (key) => memory.reduce((s, p) => s + p[key], 0);
  const byName = {};
  for (const p of memory) {
    const name = p.comm.startsWith("WebKitWebProces") ? "web" : p.comm.startsWith("WebKitNetworkPr") ? "network" : p.pid === child.pid ? side : p.comm;
    byName[name] = (byName[name] ?? 0) + p.anon_shmem_mb;
  }
  return {
    side, arm, load_average: load, alive,
    start_to_list_ms: round(times.list), start_to_frame_ms: round(times.frame), rows_changing_after_list_ms: round(times.rowsChanging),
    frames: times.frames, stamps: times.stamps, settled_light_pixels: times.settledLight,
    idle_cpu_percent: alive ? round(((ticksTo - ticksFrom) / TICKS / cpuSpan) * 100, 2) : null,
    anon_shmem_mb: round(sum("anon_shmem_mb"), 1), pss_mb: round(sum("pss_mb"), 1),
    anon_shmem_mb_by_process: Object.fromEntries(Object.entries(byName).map(([k, v]) => [k, round(v, 1)])),
    processes: memory.map((p) => ({ ...p, pss_mb: round(p.pss_mb, 1), anon_shmem_mb: round(p.anon_shmem_mb, 1), anon_mb: round(p.anon_mb, 1), shmem_mb: round(p.shmem_mb, 1) })),
    webkit_env: env, rows: rowsShot,
  };
}

// A short unmeasured start of one side: warms the file cache, and for the
// program tells which WEBKIT_* variables its web process runs with.
async function warmUp(side, webkit) {
  const home = makeHome();
  const child = start(side, home, webkit);
  let env = null;
  const deadline = performance.now() + 8000;
  while (performance.now() < deadline) {
    await sleep(250);
    env = webkitEnvOf(child.pid) ?? env;
  }
  await stop(child);
  rmSync(home, { recursive: true, force: true });
  return env;
}

// ---- the run of runs ----

const format = (x, unit = "") => (x === null || x === undefined ? "-" : `${x}${unit}`);
const loadAtStart = loadAverage();
console.log(`page start-up bench: ${RUNS} run(s) per side and arm, arms: ${ARMS[RENDERING].map(([a]) => a).join(", ")}`);
console.log(`load average at start: ${loadAtStart} (${cpus().length} cores)`);
console.log(`the stand-in answers the lists of live streams after ${LIST_ANSWER_MS} ms; the floor answers after (ms): ${JSON.stringify(FLOOR_ANSWER_AFTER_MS)}`);

const arms = [];
for (const [arm, asked] of ARMS[RENDERING]) {
  const programEnv = (await warmUp("vantorel", asked)) ?? {};
  // The floor gets what the program's web process ran with, whatever set it.
  const floorEnv = { ...programEnv };
  await warmUp("floor", floorEnv);
  arms.push({ arm, asked, envs: { vantorel: asked, floor: floorEnv }, effective: programEnv, runs: [] });
  console.log(`arm ${arm}: asked ${JSON.stringify(asked)}; the program's web process ran with ${JSON.stringify(programEnv)}; the floor gets the same`);
}

const slots = arms.flatMap((a) => [[a, "vantorel"], [a, "floor"]]);
for (let round_ = 0; round_ < RUNS; round_ += 1) {
  // Which side (and arm) goes first alternates from round to round.
  const order = round_ % 2 === 0 ? slots : [...slots].reverse();
  for (const [a, side] of order) {
    const last = round_ === RUNS - 1;
    const r = await run(side, a.arm, a.envs[side], last);
    a.runs.push(r);
    console.log(
      `  ${a.arm} ${side.padEnd(8)} run ${round_ + 1}: list ${format(r.start_to_list_ms, " ms")}, rows changing after it ${format(r.rows_changing_after_list_ms, " ms")}, frame ${format(r.start_to_frame_ms, " ms")}, ` +
        `idle CPU ${format(r.idle_cpu_percent, "%")}, anon+shmem ${format(r.anon_shmem_mb, " MB")} (Pss ${format(r.pss_mb, " MB")}), ` +
        `frames/stamps ${r.frames}/${r.stamps}, load ${r.load_average}${r.alive ? "" : ", ENDED EARLY"}`,
    );
  }
}
const loadAtEnd = loadAverage();

// ---- medians, ratios, goals ----

const summary = [];
for (const a of arms) {
  const of = (side, key) => median(a.runs.filter((r) => r.side === side).map((r) => r[key]));
  const ratio = (v, f) => (v !== null && f !== null && f > 0 ? round(v / f, 2) : null);
  const m = {};
  for (const key of ["start_to_list_ms", "rows_changing_after_list_ms", "start_to_frame_ms", "idle_cpu_percent", "anon_shmem_mb", "pss_mb"]) {
    m[key] = { vantorel: of("vantorel", key), floor: of("floor", key) };
    m[key].ratio = ratio(m[key].vantorel, m[key].floor);
  }
  const perProcess = {};
  for (const side of ["vantorel", "floor"]) {
    const names = new Set(a.runs.filter((r) => r.side === side).flatMap((r) => Object.keys(r.anon_shmem_mb_by_process)));
    perProcess[side] = Object.fromEntries(
      [...names].map((n) => [n, round(median(a.runs.filter((r) => r.side === side).map((r) => r.anon_shmem_mb_by_process[n] ?? 0)), 1)]),
    );
  }
  // The same list on both sides: the rows region of the last settled frames.
  const lastOf = (side) => a.runs.filter((r) => r.side === side && r.rows).at(-1)?.rows;
  const rv = lastOf("vantorel");
  const rf = lastOf("floor");
  let listDiff = null;
  if (rv && rf) {
    let d = 0;
    for (let y = ROWS.y; y < ROWS.y + ROWS.h; y += 1) {
      for (let x = ROWS.x; x < ROWS.x + ROWS.w; x += 1) {
        const i = (y * GRAB.w + x) * 3;
        d += Math.abs(rv[i] - rf[i]) + Math.abs(rv[i + 1] - rf[i + 1]) + Math.abs(rv[i + 2] - rf[i + 2]);
      }
    }
    listDiff = round(d / (ROWS.w * ROWS.h * 3), 2);
  }
  // Each round's own ratio (the program's run over the floor's run of the
  // same round): how far apart single rounds lie, against which a median of
  // a few rounds has to be read.
  const sideRuns = (side) => a.runs.filter((r) => r.side === side);
  const roundRatios = sideRuns("vantorel")
    .map((r, i) => {
      const f = sideRuns("floor")[i]?.start_to_list_ms;
      return r.start_to_list_ms !== null && f ? r.start_to_list_ms / f : null;
    })
    .filter((x) => x !== null)
    .sort((x, y) => x - y);
  const at = (q) => (roundRatios.length ? round(roundRatios[Math.round(q * (roundRatios.length - 1))], 2) : null);
  const frameShare = m.start_to_frame_ms.vantorel !== null && m.start_to_list_ms.vantorel ? round(m.start_to_frame_ms.vantorel / m.start_to_list_ms.vantorel, 2) : null;
  const goal = (ok) => (ok === null ? "no figure" : ok ? "meets" : "misses");
  const list = m.start_to_list_ms;
  const cpu = m.idle_cpu_percent;
  const mem = m.anon_shmem_mb;
  const lines = [
    `arm ${a.arm} (medians of ${RUNS} interleaved runs each; WEBKIT_* ${JSON.stringify(a.effective)})`,
    `                                   vantorel      floor   ratio`,
    `  start -> list (ms)             ${format(list.vantorel).padStart(9)} ${format(list.floor).padStart(10)}   ${format(list.ratio, "x").padStart(6)}   goal <= 1.1x: ${goal(list.ratio === null ? null : list.ratio <= 1.1)}`,
    `  start -> list, ratio of each round: lowest ${format(at(0), "x")}, middle half ${format(at(0.25), "x")}..${format(at(0.75), "x")}, highest ${format(at(1), "x")} (${roundRatios.length} rounds)`,
    `  rows changing after the list (ms)${format(m.rows_changing_after_list_ms.vantorel).padStart(7)} ${format(m.rows_changing_after_list_ms.floor).padStart(10)}   runs with none: vantorel ${sideRuns("vantorel").filter((r) => r.rows_changing_after_list_ms === 0).length}/${sideRuns("vantorel").length}, floor ${sideRuns("floor").filter((r) => r.rows_changing_after_list_ms === 0).length}/${sideRuns("floor").length}`,
    `  start -> title bar+sidebar (ms)${format(m.start_to_frame_ms.vantorel).padStart(9)} ${format(m.start_to_frame_ms.floor).padStart(10)}   ${format(m.start_to_frame_ms.ratio, "x").padStart(6)}   vantorel frame/list ${format(frameShare, "x")}, goal <= 0.5x: ${goal(frameShare === null ? null : frameShare <= 0.5)}`,
    `  idle CPU 15-45 s (% of a core) ${format(cpu.vantorel).padStart(9)} ${format(cpu.floor).padStart(10)}   ${format(cpu.ratio, "x").padStart(6)}   goal < 2%: ${goal(cpu.vantorel === null ? null : cpu.vantorel < 2)}`,
    `  anon+shmem PSS at 30 s (MB)    ${format(round(mem.vantorel, 1)).padStart(9)} ${format(round(mem.floor, 1)).padStart(10)}   ${format(mem.ratio, "x").padStart(6)}   goal <= 150 MB: ${goal(mem.vantorel === null ? null : mem.vantorel <= 150)}`,
    `  total PSS at 30 s (MB)         ${format(round(m.pss_mb.vantorel, 1)).padStart(9)} ${format(round(m.pss_mb.floor, 1)).padStart(10)}   ${format(m.pss_mb.ratio, "x").padStart(6)}`,
    `  anon+shmem PSS per process (MB): vantorel ${JSON.stringify(perProcess.vantorel)}; floor ${JSON.stringify(perProcess.floor)}`,
    `  same list on both sides: mean difference of the rows region of the last runs ${format(listDiff)} of 255 (0: identical)`,
  ];
  summary.push(...lines);
  a.medians = m;
  a.frame_to_list_vantorel = frameShare;
  a.list_ratio_by_round = roundRatios.map((x) => round(x, 3));
  a.per_process_anon_shmem_mb = perProcess;
  a.rows_region_mean_difference = listDiff;
}
console.log("");
for (const line of summary) console.log(line);
console.log(`stand-in: ${standIn.requests} requests${standIn.unknown.size ? `, unanswered: ${JSON.stringify(Object.fromEntries(standIn.unknown))}` : ""}`);
console.log(`load average at start: ${loadAtStart}; at end: ${loadAtEnd} (${cpus().length} cores)`);

server.close();
const result = {
  channels: CHANNELS, live_channel: LIVE, runs_per_side: RUNS, rendering: RENDERING, list_answer_ms: LIST_ANSWER_MS, floor_answer_after_ms: FLOOR_ANSWER_AFTER_MS,
  load_average: { start: loadAtStart, end: loadAtEnd, cores: cpus().length },
  arms: arms.map(({ runs, ...a }) => ({ ...a, runs: runs.map(({ rows, ...r }) => r) })),
};
writeFileSync(join(outDir, "page_startup.json"), JSON.stringify(result, null, 2) + "\n");
