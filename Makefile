# The commands a newcomer needs: make run, make test.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
PYTHON := /usr/bin/python3

.PHONY: all deps build test unit e2e run bench clean package package-test asan tsan

all: build

deps:
	@scripts/install-deps.sh

# Configures once; after that Ninja re-runs CMake itself when a CMakeLists
# changes, so a build with nothing new does nothing.
build: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

e2e: build
	LUMRAKE_BIN=$(abspath $(BUILD_DIR))/lumrake $(PYTHON) -m pytest -q tests/e2e --ignore=tests/e2e/test_package.py

test: unit e2e

run: build
	LUMRAKE_ATCORE=sim $(BUILD_DIR)/lumrake serve $(ARGS)

# The Debian package, built apart from build/ with the install prefix /usr.
PACKAGE_DIR ?= build-package
package: deps
	@test -f $(PACKAGE_DIR)/build.ninja || cmake -S . -B $(PACKAGE_DIR) -G Ninja -DCMAKE_INSTALL_PREFIX=/usr \
		-DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_DIR) --target lumrake
	@rm -f $(PACKAGE_DIR)/lumrake_*.deb
	@cd $(PACKAGE_DIR) && cpack -G DEB

package-test: package
	LUMRAKE_DEB_DIR=$(abspath $(PACKAGE_DIR)) $(PYTHON) -m pytest -q tests/e2e/test_package.py

bench: build
	@bench/run.sh $(BUILD_DIR)

# The unit and end-to-end tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer, each in its own folder.
asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DLUMRAKE_SANITIZE=address,undefined"

tsan:
	@$(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DLUMRAKE_SANITIZE=thread"

clean:
	rm -rf $(BUILD_DIR) $(PACKAGE_DIR) build-asan build-tsan
