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
# The type check covers the tests too, which the page's build only sees when a
# page source changed.
ui-test: $(UI_STAMP) ui
	cd ui && npx tsc --noEmit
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
# against mpv --vo=x11 playing the same clip with the program's decoder
# options in the same setting of the same run: the pictures that reach the
# screen, counted alike for both by another X client (the screen's damage,
# and the clip's frame number read back from the screen), with the gaps over
# 1.5 refreshes and the pictures within half a refresh, for a 1080p60 clip in
# the player's view with the docked chat at 3 and 16 messages a second,
# controls hidden and shown, quiet and beside 8 busy loops, in the 2x2 (four
# against four mpv), and on an X server without GLX; the CPU of the UI process
# and the X server per picture on screen against mpv's, the web process
# against the same page in a bare WebKit window in the same state
# ($(BUILD)/page_floor), and the earlier figures (frames drawn, timer
# lateness, bytes to the X server through a counting relay, the GL path).
# Cases interleaved in rounds (see the bench's header). Ends within the
# budget; SURFACE_SECONDS measured per case (5), SURFACE_ROUNDS rounds (3),
# SURFACE_BUDGET seconds for all rounds (560; a slow round is cut 40 s past
# it). The default budget leaves out the GL path's cases and most relayed
# ones (they run only when a round leaves room).
SURFACE_CLIP     := $(BUILD)/bench-results/clip-720p-marked.mp4
SURFACE_CLIP_HD  := $(BUILD)/bench-results/clip-1080p60-marked.mp4
SURFACE_SECONDS  ?= 5
SURFACE_ROUNDS   ?= 3
SURFACE_BUDGET   ?= 560
# The clips carry their frame number in a row of black and white blocks across
# the middle of the picture (bench/screen_pictures.hpp reads it back from the
# screen); the same filter as marked_clip_filter there.
marked_bits = $(subst $(space),+,$(foreach k,1 2 4 8 16 32 64 128 256 512,mod(floor(N/$(k)),2)))
empty :=
space := $(empty) $(empty)
marked_row = nullsrc=size=12x1:rate=$(3),format=gray,geq=lum='255*if(lt(X,10),mod(floor(N/pow(2,X)),2),if(lt(X,11),mod($(marked_bits),2),1))',scale=$(1):$(shell echo $$(($(2) / 12))):flags=neighbor[row];[0][row]overlay=0:$(shell echo $$((($(2) - $(2) / 12) / 2))):shortest=1,format=yuv420p
$(SURFACE_CLIP):
	mkdir -p $(dir $@)
	ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1280x720:rate=30 -filter_complex "$(call marked_row,1280,720,30)" -t 10 -c:v libx264 -preset veryfast $@
$(SURFACE_CLIP_HD):
	mkdir -p $(dir $@)
	ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=1920x1080:rate=60 -filter_complex "$(call marked_row,1920,1080,60)" -t 12 -c:v libx264 -preset veryfast $@

bench-surfaces: build ui $(SURFACE_CLIP) $(SURFACE_CLIP_HD)
	@command -v mpv >/dev/null || { echo "bench-surfaces needs mpv (make deps)"; exit 1; }
	xvfb-run -a -s "-noreset -screen 0 2560x1440x24" $(BUILD)/video_surfaces_fps $(SURFACE_CLIP) $(SURFACE_CLIP_HD) \
	  $(SURFACE_SECONDS) $(SURFACE_ROUNDS) $(SURFACE_BUDGET) $(BUILD)/page_floor ui/dist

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
# VANTOREL_BENCH_RUNS runs per side (3; just under 7 minutes); paused with the
# chat, the UI process apart (and by thread) against the floor's, with their
# ratio and the load average. Its last line:
#   watch: paused P% chat C% floor-chat F% chat-ui U% floor-chat-ui V% list-ratio R ui-after-stop M MB
bench-watch: build
	xvfb-run -a -s "-noreset -screen 0 1920x1080x24 -screen 1 1920x1080x24" $(BUILD)/watch_costs $(BUILD)/page_floor ui/dist $(BUILD)/bench-results

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD) $(SANITIZE_BUILD)
