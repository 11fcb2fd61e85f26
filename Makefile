# Entry points for people and CI. Dependencies come from scripts/deps.sh (scripts/packages.txt);
# builds and tests go through the presets in CMakePresets.json.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c

JOBS ?= $(shell nproc)
SANITIZER_PRESETS := asan-ubsan tsan

.PHONY: all deps build run test bench image clean

all: build

deps:
	bash scripts/deps.sh test

# A preset is configured once (stamp: build/PRESET/.configured); later runs only rebuild, and
# Ninja re-runs CMake by itself when a CMakeLists.txt changes. Editing CMakePresets.json
# configures again.
build/%/.configured: CMakePresets.json | deps
	cmake --preset $*
	touch $@

# The service binary alone; `test` builds everything else of the preset.
build: build/release/.configured
	cmake --build --preset release -j $(JOBS) --target api
	ln -sfn release/api build/api

run: build
	exec ./build/api

# Each fuzzer runs this long in `test`; `bash fuzz/run.sh 3600` runs them for an hour.
FUZZ_SECONDS ?= 30

test: build $(SANITIZER_PRESETS:%=build/%/.configured)
	for preset in release $(SANITIZER_PRESETS); do cmake --build --preset $$preset -j $(JOBS); done
	ctest --preset release -j $(JOBS)
	for preset in $(SANITIZER_PRESETS); do ctest --preset $$preset -j $(JOBS); done
	FUZZ_JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS)

bench: build/bench/.configured
	bash scripts/deps.sh bench
	cmake --build --preset bench -j $(JOBS)
	if [[ -f bench/run.sh ]]; then bash bench/run.sh; fi

# The container image localhost/loadtarget (Containerfile), built with podman; installs the
# [container] set of scripts/packages.txt.
image:
	bash scripts/image.sh

clean:
	rm -rf build
