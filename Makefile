# Thin front door over CMake; scripts/ holds the real steps.
MAKEFLAGS += --no-print-directory
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: deps build test test-cpp test-node run bench fuzz clean

deps:
	@scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@scripts/test.sh $(BUILD_DIR)

run: build
	@exec $(BUILD_DIR)/morvik_terminal_wrapper "$${SHELL:-/bin/sh}"

bench: build
	@scripts/bench.sh $(BUILD_DIR)

fuzz: deps
	@scripts/fuzz.sh $(or $(SECONDS),60)

clean:
	rm -rf $(BUILD_DIR) build-*
