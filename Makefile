# Two commands for a fresh Debian machine:
#   make run   installs what is missing, builds, fingerprints the bundled sample (or FILE=...)
#   make test  installs what is missing, builds the 64-bit, 32-bit and sanitizer variants, runs every test

SHELL := /bin/bash
JOBS ?= $(shell nproc)
FILE ?= samples/orchestral-theme-20s.ogg
PACKAGES := cmake make g++ g++-multilib pkg-config googletest libgtest-dev \
            libbenchmark-dev libsndfile1-dev libsoxr-dev
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

B64 := build/x64
B32 := build/x86
BSAN := build/asan

.PHONY: all deps build build32 buildsan run test test64 test32 testsan compare bench clean

all: build

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

build: deps
	cmake -S . -B $(B64) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(B64) -j $(JOBS)

build32: deps
	cmake -S . -B $(B32) -DCMAKE_BUILD_TYPE=Release -DBRENN_M32=ON >/dev/null
	cmake --build $(B32) -j $(JOBS)

buildsan: deps
	cmake -S . -B $(BSAN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRENN_SANITIZE=ON >/dev/null
	cmake --build $(BSAN) -j $(JOBS)

run: build
	$(B64)/brenn fingerprint "$(FILE)"

test64: build
	cd $(B64) && ctest --output-on-failure -j $(JOBS)

test32: build32
	cd $(B32) && ctest --output-on-failure -j $(JOBS)

testsan: buildsan
	cd $(BSAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The 32-bit and the 64-bit module must compute bit-identical feature blocks.
compare: build build32
	$(B64)/tests/blockdump > $(B64)/blocks.txt
	$(B32)/tests/blockdump > $(B32)/blocks.txt
	@if cmp -s $(B64)/blocks.txt $(B32)/blocks.txt; then \
	  echo "32-bit and 64-bit feature blocks identical ($$(wc -l < $(B64)/blocks.txt) lines)"; \
	else \
	  echo "32-bit and 64-bit feature blocks differ:"; diff $(B64)/blocks.txt $(B32)/blocks.txt | head -20; exit 1; \
	fi

test: test64 test32 testsan compare

bench: build
	$(B64)/bench/brenn_bench

clean:
	rm -rf build
