# Entry points for people and CI. Dependencies come from scripts/deps.sh (scripts/packages.txt);
# builds and tests go through the presets in CMakePresets.json.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

JOBS ?= $(shell nproc)
SANITIZER_PRESETS := asan-ubsan tsan

.PHONY: all deps build run test bench clean

all: build

deps:
	bash scripts/deps.sh

# A preset is configured once; later runs only rebuild (Ninja re-runs CMake by itself when a
# CMakeLists.txt changes). Editing CMakePresets.json configures again.
build/%/CMakeCache.txt: CMakePresets.json | deps
	cmake --preset $*
	touch $@

build: build/release/CMakeCache.txt
	cmake --build --preset release -j $(JOBS)
	ln -sfn release/api build/api

run: build
	exec ./build/api

test: build $(SANITIZER_PRESETS:%=build/%/CMakeCache.txt)
	for preset in $(SANITIZER_PRESETS); do cmake --build --preset $$preset -j $(JOBS); done
	ctest --preset release -j $(JOBS)
	for preset in $(SANITIZER_PRESETS); do ctest --preset $$preset -j $(JOBS); done

bench: build/bench/CMakeCache.txt
	cmake --build --preset bench -j $(JOBS)
	if [[ -f bench/run.sh ]]; then bash bench/run.sh; fi

clean:
	rm -rf build
