# The commands a newcomer needs: make run, make test.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
PYTHON := /usr/bin/python3

.PHONY: all deps build test unit e2e python-test run bench clean package package-test asan tsan fuzz soak thread-safety

all: build

deps:
	@scripts/install-deps.sh

# Configures once; after that Ninja re-runs CMake itself when a CMakeLists
# changes, so a build with nothing new does nothing.
build: deps
	@test -f $(BUILD_DIR)/build.ninja || cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_INSTALL_PREFIX=/usr $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR)

unit: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j2

e2e: build
	LUMRAKE_BIN=$(abspath $(BUILD_DIR))/lumrake $(PYTHON) -m pytest -q tests/e2e --ignore=tests/e2e/test_package.py

# The Python package (python/lumrake) against the built program; its own
# pytest run, since its conftest reuses the end-to-end fixtures.
python-test: build
	LUMRAKE_BIN=$(abspath $(BUILD_DIR))/lumrake $(PYTHON) -m pytest -q tests/python

test: unit e2e python-test package-test

run: build
	LUMRAKE_ATCORE=sim $(BUILD_DIR)/lumrake serve $(ARGS)

# The Debian package, from the build folder (configured for the prefix /usr).
package: build
	@rm -f $(BUILD_DIR)/lumrake_*.deb $(BUILD_DIR)/python3-lumrake_*.deb
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null && ls lumrake_*.deb python3-lumrake_*.deb

package-test: package
	LUMRAKE_DEB_DIR=$(abspath $(BUILD_DIR)) $(PYTHON) -m pytest -q tests/e2e/test_package.py

bench: build
	@bench/run.sh $(BUILD_DIR)

# The unit and end-to-end tests under AddressSanitizer with
# UndefinedBehaviorSanitizer, and under ThreadSanitizer, each in its own folder.
asan:
	@LUMRAKE_TEST_SANITIZER=address \
	  $(MAKE) --no-print-directory test BUILD_DIR=build-asan CMAKE_FLAGS="-DLUMRAKE_SANITIZE=address,undefined"

# scripts/tsan.supp says why libzmq's reports are left out.
tsan:
	@TSAN_OPTIONS="suppressions=$(abspath scripts/tsan.supp) $(TSAN_OPTIONS)" LUMRAKE_TEST_SANITIZER=thread \
	  $(MAKE) --no-print-directory test BUILD_DIR=build-tsan CMAKE_FLAGS="-DLUMRAKE_SANITIZE=thread"

# A long run on the simulated camera (not part of make test): thousands of
# acquisitions, receivers coming and going, polling and injected faults, then
# memory, threads and open files checked against where they started. Prints
# one summary line; SOAK_SECONDS=60 for a short one.
SOAK_SECONDS ?= 600
soak: build
	$(PYTHON) tests/soak/soak.py --bin $(abspath $(BUILD_DIR))/lumrake --seconds $(SOAK_SECONDS)

# The libFuzzer targets, built with clang 16 under AddressSanitizer and
# UndefinedBehaviorSanitizer in build-fuzz/, each run for FUZZ_SECONDS from
# its corpus in fuzz/corpus/. libstdc++ 12 offers std::expected only to
# compilers that announce C++20 concepts in full, which clang 16 supports
# but does not announce; the -D says so.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= json config commands target flags utf sim
fuzz:
	@scripts/install-deps.sh fuzz
	@test -f build-fuzz/build.ninja || CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja \
	  -DLUMRAKE_SANITIZE=address,undefined -DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link \
	  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -U__cpp_concepts -D__cpp_concepts=202002L" >/dev/null
	@cmake --build build-fuzz --target fuzz_all
	@fuzz/run.sh build-fuzz $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Everything (the program, its libraries and every test) built with clang 16
# and its thread-safety analysis, in build-thread-safety/: a lock annotation
# (base/thread_annotations.hpp) that the code does not keep is an error.
# Builds only; the tests run in the ordinary build. The -D is the one make
# fuzz explains. THREAD_SAFETY_TARGETS="lumrake andor3_test" builds only
# those while iterating.
THREAD_SAFETY_TARGETS ?= all
thread-safety:
	@scripts/install-deps.sh fuzz
	@test -f build-thread-safety/build.ninja || CC=clang-16 CXX=clang++-16 cmake -S . -B build-thread-safety -G Ninja \
	  "-DCMAKE_CXX_FLAGS=-U__cpp_concepts -D__cpp_concepts=202002L -Wthread-safety -Werror=thread-safety" >/dev/null
	@cmake --build build-thread-safety --target $(THREAD_SAFETY_TARGETS)

clean:
	rm -rf $(BUILD_DIR) build-asan build-tsan build-fuzz build-thread-safety
