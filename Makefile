# The commands a newcomer needs: make run, make test.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
PYTHON := /usr/bin/python3

.PHONY: all deps build test unit e2e run bench clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

e2e: build
	LUMRAKE_BIN=$(abspath $(BUILD_DIR))/lumrake $(PYTHON) -m pytest -q tests/e2e

test: unit e2e

run: build
	LUMRAKE_ATCORE=sim $(BUILD_DIR)/lumrake serve $(ARGS)

bench: build
	@bench/run.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
