# Two commands for a fresh Debian machine:
#   make run   installs what is missing, builds the program, fingerprints the bundled sample (or FILE=...)
#   make test  installs what is missing, builds the 64-bit, 32-bit, clang and sanitizer variants,
#              runs every test (host-level ones under valgrind too) and each fuzz target for 30 s
#   make build     the brenn program, the module and the library the Python package loads
#   make buildall  every target of the 64-bit build: those, the tests and the benchmarks
#   make fuzz  runs each fuzz target for FUZZ_SECONDS (default 300) within FUZZ_RSS_MB of memory

SHELL := /bin/bash
JOBS ?= $(shell nproc)
FILE ?= samples/orchestral-theme-20s.ogg
PACKAGES := cmake make g++ g++-multilib pkg-config googletest libgtest-dev \
            libbenchmark-dev libsndfile1-dev libsoxr-dev \
            clang libclang-rt-14-dev llvm-14 valgrind \
            libcli11-dev nlohmann-json3-dev libsqlite3-dev sqlite3 libhnswlib-dev \
            libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg \
            libchromaprint-dev libchromaprint-tools hyperfine \
            python3-numpy python3-pandas python3-pytest python3-distributed jq \
            python3-venv python3-pip python3-setuptools python3-wheel \
            libtag1-dev beets
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

B64 := build/x64
B32 := build/x86
BSAN := build/asan
BCLANG := build/clang
BTSAN := build/tsan
BFUZZ := build/fuzz
BCOV := build/fuzzcov
FUZZ_SECONDS ?= 300
# What make test gives each fuzz target.
FUZZ_TEST_SECONDS := 30
# The memory each fuzz target may use (libFuzzer's -rss_limit_mb and
# -malloc_limit_mb); a target past it has found a fault.
FUZZ_RSS_MB ?= 2048

.PHONY: all deps configure build buildall build32 buildsan buildclang buildtsan buildfuzz run test test64 test32 \
        testsan testclang testtsan testfuzz fuzz fuzzcoverage compare bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

configure: deps
	cmake -S . -B $(B64) -DCMAKE_BUILD_TYPE=Release -DBRENN_VALGRIND=ON >/dev/null

# What brenn, the module and the Python package need, and nothing else: the
# program (brenn-cli), the module (brenn), the C interface the Python package
# loads (brenn_host_c) and FFmpeg's decoder library (brenn_ffmpeg). The tests
# and the benchmarks are half of the 64-bit build's time (docs/developers.md).
PROGRAM_TARGETS := brenn-cli brenn brenn_host_c brenn_ffmpeg

build: configure
	cmake --build $(B64) -j $(JOBS) --target $(PROGRAM_TARGETS)

buildall: configure
	cmake --build $(B64) -j $(JOBS)

build32: deps
	cmake -S . -B $(B32) -DCMAKE_BUILD_TYPE=Release -DBRENN_M32=ON >/dev/null
	cmake --build $(B32) -j $(JOBS)

buildsan: deps
	cmake -S . -B $(BSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENN_SANITIZE=ON >/dev/null
	cmake --build $(BSAN) -j $(JOBS)

# The same project built with clang.
buildclang: deps
	cmake -S . -B $(BCLANG) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DBRENN_BENCH=OFF >/dev/null
	cmake --build $(BCLANG) -j $(JOBS)

# The module, the host libraries, the C interface and the brenn program under
# ThreadSanitizer, with their threaded tests (tests/CMakeLists.txt sets TSAN_OPTIONS).
buildtsan: deps
	cmake -S . -B $(BTSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENN_TSAN=ON >/dev/null
	cmake --build $(BTSAN) -j $(JOBS)

# The libFuzzer targets of tests/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer).
buildfuzz: deps
	cmake -S . -B $(BFUZZ) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENN_FUZZ=ON >/dev/null
	cmake --build $(BFUZZ) -j $(JOBS) --target brenn_fuzzers

run: build
	$(B64)/brenn fingerprint "$(FILE)"

test64: buildall
	cd $(B64) && ctest --output-on-failure -j $(JOBS)

test32: build32
	cd $(B32) && ctest --output-on-failure -j $(JOBS)

testsan: buildsan
	cd $(BSAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

testclang: buildclang
	cd $(BCLANG) && ctest --output-on-failure -j $(JOBS)

testtsan: buildtsan
	cd $(BTSAN) && ctest --output-on-failure -j $(JOBS)

testfuzz: buildfuzz
	tests/fuzz/run_fuzzers.sh $(BFUZZ) $(FUZZ_TEST_SECONDS) $(FUZZ_RSS_MB)

fuzz: buildfuzz
	tests/fuzz/run_fuzzers.sh $(BFUZZ) $(FUZZ_SECONDS) $(FUZZ_RSS_MB)

# Lines of the module and of the host library the fuzz corpora reach (the
# working corpora of the last make fuzz and the seeds, run once at every
# vector level), measured with clang's source-based coverage.
fuzzcoverage: deps
	cmake -S . -B $(BCOV) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENN_FUZZ=ON -DBRENN_FUZZ_COVERAGE=ON >/dev/null
	cmake --build $(BCOV) -j $(JOBS) --target brenn_fuzzers
	@rm -f $(BCOV)/*.profraw; for f in $(BCOV)/fuzzers/*; do n=$$(basename $$f); mkdir -p $(BFUZZ)/corpus/$$n; \
	  for level in avx2 sse2 scalar; do \
	    BRENN_SIMD=$$level LLVM_PROFILE_FILE=$(BCOV)/$$n-$$level.profraw \
	      $$f -runs=0 $(BFUZZ)/corpus/$$n tests/fuzz/corpus/$$n >/dev/null 2>&1 || exit 1; \
	  done; \
	  llvm-profdata-14 merge -o $(BCOV)/$$n.profdata $(BCOV)/$$n-*.profraw; \
	  llvm-cov-14 export -summary-only $$f -instr-profile=$(BCOV)/$$n.profdata | \
	    /usr/bin/python3 tests/fuzz/coverage_summary.py . $$n; \
	done

# The 32-bit and the 64-bit module must compute bit-identical feature blocks,
# and so must the clang build. Every vector path and its scalar fallback
# (BRENN_SIMD caps the level) too.
compare: buildall build32 buildclang
	$(B64)/tests/blockdump > $(B64)/blocks.txt
	@for v in "$(B32) avx2" "$(B32) sse2" "$(B32) scalar" "$(B64) sse2" "$(B64) scalar" \
	          "$(BCLANG) avx2" "$(BCLANG) scalar"; do \
	  set -- $$v; BRENN_SIMD=$$2 $$1/tests/blockdump > $$1/blocks-$$2.txt; \
	  if cmp -s $(B64)/blocks.txt $$1/blocks-$$2.txt; then \
	    echo "$$1 $$2: feature blocks identical to the 64-bit build ($$(wc -l < $(B64)/blocks.txt) lines)"; \
	  else \
	    echo "$$1 $$2: feature blocks differ from the 64-bit build:"; \
	    diff $(B64)/blocks.txt $$1/blocks-$$2.txt | head -20; exit 1; \
	  fi; \
	done

test: test64 test32 testsan testclang testtsan testfuzz compare testpython

bench: buildall
	$(B64)/bench/brenn_bench
	$(B64)/bench/stage_bench --benchmark_min_time=0.2
	bench/programs.sh $(B64)

clean:
	rm -rf build

# The exact replacements of library calls that the vector levels use, against
# the calls themselves, for all 2^32 float inputs, in both builds.
.PHONY: mathcheck
mathcheck: buildall build32
	set -e; for b in $(B64) $(B32); do for c in $$b/tests/mathcheck $$b/tests/*_check; do $$c; done; done

# make install PREFIX=DIR: DIR/bin/brenn, DIR/lib/brenn/libbrenn.so,
# DIR/include/brenn/module_interface.h (the module's tables, call by call),
# DIR/lib/libbrenn_host.so and the Python package where Debian's python3
# reads that prefix (~/.local: lib/python3.X/site-packages; /usr/local:
# lib/python3.X/dist-packages). Into a venv instead:
#   pip install --no-build-isolation --no-index python/   (or -e python/)
PREFIX ?= /usr/local
.PHONY: install
install: build
	cmake --install $(B64) --prefix "$(PREFIX)"

# The fingerprint library at scale (50,000 synthetic tracks; several GB in
# /tmp, about 10 minutes) and the measurement of its match threshold.
.PHONY: bench-library
bench-library: buildall
	$(B64)/bench/library_bench --jobs $(JOBS)
	/usr/bin/python3 bench/library_threshold.py $(B64)/brenn

# Identification: music from Debian packages (game soundtracks, tracker
# modules, MIDI files) and synthesised pieces, rebuilt into the build
# folder, against a library of IDENTIFY_RECORDINGS of them; clips of 10 and
# 20 s in eleven variants and clips of recordings held out of the library,
# with fpcalc -raw measured beside brenn match; and the fewest blocks of a
# clip for a verdict, on the shipped samples.
BENCH_IDENTIFY_PACKAGES := openmpt123 xmp fluidsynth fluid-soundfont-gm sox ffmpeg libchromaprint-tools python3-numpy
IDENTIFY_RECORDINGS ?= 60
.PHONY: bench-identify
bench-identify: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_IDENTIFY_PACKAGES)"
	/usr/bin/python3 bench/identify/min_blocks.py $(B64)/brenn --keep $(B64)/bench-min-blocks
	/usr/bin/python3 bench/identify/run_bench.py $(B64)/brenn $(B64)/bench-identify --recordings $(IDENTIFY_RECORDINGS)

# Tempo and key of the track analysis (host/document/track_analysis.h) on a
# set rebuilt into the build folder from MIDI files of Debian packages,
# rendered with fluidsynth, and generated clicks, drum loops, tonal pieces,
# noise and speech, with aubio and bpm-tools measured beside it, and the
# stability of the answer across encodings and rates (ffmpeg re-encodes).
BENCH_DESCRIBE_PACKAGES := fluidsynth fluid-soundfont-gm timgm6mb-soundfont musescore-general-soundfont-small \
            aubio-tools bpm-tools espeak-ng sox ffmpeg python3-mido python3-numpy
.PHONY: bench-describe
bench-describe: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(BENCH_DESCRIBE_PACKAGES)"
	/usr/bin/python3 bench/describe/build_set.py $(B64)/bench-describe
	/usr/bin/python3 bench/describe/run_bench.py $(B64)/bench-describe $(B64)/bench/describe_analyse

# The pictures of brenn plot in docs/ (docs/make_plots.sh): SVGs drawn by
# headless Chromium, a click track made with sox.
PLOT_PACKAGES := chromium sox
.PHONY: plots
plots: build
	@$(MAKE) --no-print-directory deps PACKAGES="$(PLOT_PACKAGES)"
	docs/make_plots.sh $(B64)

# The Python package (python/brenn over libbrenn_host.so) with Debian's
# python3 and pytest: the C interface, the library, a Dask cluster on
# 127.0.0.1 and the installed layout.
.PHONY: testpython
testpython: build
	cd python && /usr/bin/python3 -m pytest -q -p no:cacheprovider tests
