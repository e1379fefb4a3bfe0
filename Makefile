# make run   build and start the program
# make test  build and run every test (unit, integration, page, fuzz smoke runs)
# make ui    build the page (ui/ into ui/dist), which the program embeds
# make bench build and run the benchmarks (not part of make test)
BUILD      ?= build
FUZZ_BUILD ?= build-fuzz
SANITIZE_BUILD ?= build-asan
# Compilers at once: one a core, but no more than the memory available holds
# at about 2 GB each (one batch of sources takes up to 1.8 GB), and at least one.
JOBS       ?= $(shell n=$$(nproc); m=$$(awk '/^MemAvailable:/ { print int($$2 / (2 * 1024 * 1024)) }' /proc/meminfo 2>/dev/null); \
                [ -n "$$m" ] && [ "$$m" -lt "$$n" ] && n=$$m; [ "$$n" -lt 1 ] && n=1; echo $$n)
# Tests run at most four at once: they start hundreds of short processes, and
# past four these only contend in the kernel (on eight cores, eight at once took
# the same time as four and twice the CPU).
TEST_JOBS  ?= $(shell n=$$(nproc); [ $$n -gt 4 ] && n=4; echo $$n)
CMAKE_ARGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build run test unit ui ui-test fuzz test-sanitize bench bench-page bench-surfaces bench-controls bench-watch clean

all: build

deps:
	@scripts/install-deps

# The page: npm ci when node_modules is missing or older than the lock file,
# then a Vite build whenever a page source (or VERSION, which it shows) is newer
# than the built document.
UI_STAMP   := ui/node_modules/.install-stamp
UI_SOURCES := $(filter-out %.test.ts,$(shell find ui/src ui/public -type f 2>/dev/null)) ui/index.html ui/package.json \
              ui/vite.config.ts ui/tailwind.config.js ui/postcss.config.js ui/tsconfig.json VERSION

$(UI_STAMP): ui/package-lock.json | deps
	cd ui && npm ci --no-audit --no-fund
	touch $@

ui/dist/index.html: $(UI_STAMP) $(UI_SOURCES)
	cd ui && npm run build || { rm -f dist/index.html; exit 1; }

ui: ui/dist/index.html

# Page tests: store and logic (Vitest), then the built page in Chromium against
# a fake native side; screenshots go to ui/test-results/.
ui-test: $(UI_STAMP) ui
	cd ui && npx vitest run
	cd ui && npx vitest run --config vitest.e2e.config.ts

$(BUILD)/build.ninja: | deps ui
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)

build: deps ui $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/vantorel

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

$(FUZZ_BUILD)/build.ninja: | deps ui
	CXX=clang++-16 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_FUZZ=ON

fuzz: deps ui $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

# The video surfaces and the page kept over them, built with AddressSanitizer
# and UBSan in a build folder of their own: their display tests, alone and in
# the real program (player, 2x2, chat, views, a round of view changes), with
# and without GLX. VIEW_ROUND_SECONDS sets how long the round goes on (60).
$(SANITIZE_BUILD)/build.ninja: | deps ui
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTOREL_SANITIZE=ON

test-sanitize: deps ui $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD) -j $(JOBS) --target sanitized_tests
	cd $(SANITIZE_BUILD) && ctest -L sanitize --output-on-failure --timeout 600

test: unit ui-test fuzz

bench: build bench-surfaces
	$(BUILD)/bench

# The program's video surfaces under a virtual X server, in the program's main
# window under its built page (the player's view, or the 2x2 multi-view),
# on the path the program picks by itself and on the GL path forced with
# VANTOREL_VIDEO=gl: frames per second of one 720p30 surface and of four,
# and for a 1080p60 clip in the player's view with the chat open and moving:
# media seconds per second, how late a 50 ms main-loop timer fires, the
# spacing of the pictures put on screen, CPU per frame (the UI process, with
# the X server's, with the web process's too) against mpv --vo=x11 playing
# the same clip in a window of the same size with the program's decoder
# options, all straight to the X server, and the bytes sent to the X server
# per frame from a run through a counting relay; cases interleaved in rounds
# (see the bench's header). Ends within the budget; SURFACE_SECONDS measured
# per case (5), SURFACE_ROUNDS rounds (3), SURFACE_BUDGET seconds for all
# rounds (220; a slow round is cut 40 s past it).
SURFACE_CLIP     := $(BUILD)/bench-results/clip-720p.mp4
SURFACE_CLIP_HD  := $(BUILD)/bench-results/clip-1080p60.mp4
SURFACE_SECONDS  ?= 5
SURFACE_ROUNDS   ?= 3
SURFACE_BUDGET   ?= 220
$(SURFACE_CLIP):
	mkdir -p $(dir $@)
	ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -t 10 -pix_fmt yuv420p -c:v libx264 -preset veryfast $@
$(SURFACE_CLIP_HD):
	mkdir -p $(dir $@)
	ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -t 12 -pix_fmt yuv420p -c:v libx264 -preset veryfast $@

bench-surfaces: build $(SURFACE_CLIP) $(SURFACE_CLIP_HD)
	@command -v mpv >/dev/null || { echo "bench-surfaces needs mpv (make deps)"; exit 1; }
	xvfb-run -a -s "-noreset -screen 0 2560x1440x24" $(BUILD)/video_surfaces_fps $(SURFACE_CLIP) $(SURFACE_CLIP_HD) \
	  $(SURFACE_SECONDS) $(SURFACE_ROUNDS) $(SURFACE_BUDGET)

# The player's controls (a seek bar and time text moved on every frame) over a
# playing 720p surface, WebKit's GL rendering against its CPU rendering with
# one painting thread, each arm in its own process, arms alternating: page and
# video frames per second, the page's frame intervals, and the CPU of this
# process, the X server and the web process, as medians and CPU/GL ratios.
# CONTROLS_SECONDS measured per run (8), CONTROLS_RUNS runs per arm (5).
CONTROLS_SECONDS ?= 8
CONTROLS_RUNS    ?= 5
bench-controls: build $(SURFACE_CLIP)
	xvfb-run -a -s "-noreset -screen 0 1920x1080x24" $(BUILD)/controls_over_video $(SURFACE_CLIP) $(CONTROLS_SECONDS) $(CONTROLS_RUNS)

# The real program against its floor (a bare WebKitGTK window with the same
# page, $(BUILD)/page_floor), started alternately under one virtual X server:
# start to the first painted channel list and to the title bar and sidebar,
# idle CPU from 15 to 45 s, and memory after 30 s, as medians and ratios.
# VANTOREL_BENCH_RENDERING=gl|cpu|both measures WebKit's GL path and its CPU
# rendering (program: as the program sets it); VANTOREL_BENCH_RUNS runs per side
# (5). Writes $(BUILD)/bench-results/page_startup.json and grabs.
bench-page: build
	xvfb-run -a -s "-noreset -screen 0 1920x1080x24" node bench/page_startup.mjs $(BUILD)/vantorel $(BUILD)/page_floor ui/dist $(BUILD)/bench-results

# What watching costs: the real program (against the test kit's loopback Kick,
# HLS and chat stand-ins) and its floor, started alternately under one virtual
# X server: CPU of all processes over 20 s after 8 s to settle in the paused
# and paused-beside-a-chat states (the floor showing the same chat) and in the
# list after the last slot stopped, and the UI process's memory 8 s after the
# list showed and 30 s after the last slot stopped, as medians of
# VANTOREL_BENCH_RUNS runs per side (3; just under 7 minutes). Its last line:
#   watch: paused P% chat C% floor-chat F% list-ratio R ui-after-stop M MB
bench-watch: build
	xvfb-run -a -s "-noreset -screen 0 1920x1080x24 -screen 1 1920x1080x24" $(BUILD)/watch_costs $(BUILD)/page_floor ui/dist $(BUILD)/bench-results

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD)
