# Entry points: `make run` builds the service and starts it on 127.0.0.1:$(PORT);
# `make test` builds the sanitizer build and runs the whole suite, then the plain and the libc++
# stages; `make build` only builds (the service `build/core`, the client `build/imgc`, the
# encoders folder); `make test-libcxx` builds with clang and libc++ (the toolchain of macOS) and
# the portable platform calls, and runs the unit and end-to-end tests. Each one first installs whatever Debian/npm
# packages it is missing (scripts/install_deps.sh; tests add --test, the libc++ stage --libcxx).
SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.NOTPARALLEL:
.DEFAULT_GOAL := build

ROOT := $(abspath $(dir $(lastword $(MAKEFILE_LIST))))
BUILD_DIR := $(ROOT)/build
TEST_BUILD_DIR := $(ROOT)/build-test
TSAN_BUILD_DIR := $(ROOT)/build-tsan
LIBCXX_BUILD_DIR := $(ROOT)/build-libcxx
# protobuf, fmt and GoogleTest built for libc++ (scripts/build_libcxx_deps.sh), kept between runs.
LIBCXX_DEPS_DIR := $(BUILD_DIR)/libcxx
# libc++'s own checks of bounds and preconditions stay on in this build.
LIBCXX_CXXFLAGS := -stdlib=libc++ -D_LIBCPP_HARDENING_MODE=_LIBCPP_HARDENING_MODE_EXTENSIVE
ENCODERS_DIR := $(BUILD_DIR)/encoders
# Compile jobs: every core, as far as memory allows (a Beast unit takes ~600 MB at -O2).
JOBS ?= $(shell cores=$$(nproc); mem=$$(awk '/^MemAvailable:/ {print int($$2 / 716800)}' /proc/meminfo); \
	jobs=$$(( mem < cores ? mem : cores )); echo $$(( jobs < 1 ? 1 : jobs )))
PORT ?= 8080
CTEST_ARGS ?=

# $(call configure,BUILD_DIR,CMAKE_ARGS): (re)configures a Ninja tree; a tree that was set up
# with another generator is reset first (its other contents are kept).
configure = if [[ -f "$(1)/CMakeCache.txt" ]] && \
	  ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' "$(1)/CMakeCache.txt"; then \
	  rm -rf "$(1)/CMakeCache.txt" "$(1)/CMakeFiles"; fi; \
	cmake -S "$(ROOT)" -B "$(1)" -G Ninja $(2)

.PHONY: build run test test-plain test-libcxx deps test-deps encoders

deps:
	bash "$(ROOT)/scripts/install_deps.sh"

test-deps:
	bash "$(ROOT)/scripts/install_deps.sh" --test --libcxx

encoders: deps
	bash "$(ROOT)/scripts/build_encoders.sh" "$(ENCODERS_DIR)"

build: deps
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF)
	cmake --build "$(BUILD_DIR)" -j $(JOBS)
	bash "$(ROOT)/scripts/build_encoders.sh" "$(ENCODERS_DIR)"

run: build
	cache="$${XDG_CACHE_HOME:-$$HOME/.cache}/image-compress-core"; \
	mkdir -p "$$cache"; \
	exec "$(BUILD_DIR)/core" -port $(PORT) -binDir "$(ENCODERS_DIR)" -cacheDir "$$cache"

# The test build runs the e2e test against the same encoders folder as the release build.
test: test-deps
	$(call configure,$(TEST_BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON)
	cmake --build "$(TEST_BUILD_DIR)" -j $(JOBS)
	bash "$(ROOT)/scripts/build_encoders.sh" "$(ENCODERS_DIR)"
	export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1; \
	export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1; \
	ctest --test-dir "$(TEST_BUILD_DIR)" --output-on-failure $(CTEST_ARGS)
	$(call configure,$(TSAN_BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug -DSANITIZE_THREAD=ON -DBUILD_TESTING=OFF)
	cmake --build "$(TSAN_BUILD_DIR)" -j $(JOBS) --target core
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 CORE_BIN="$(TSAN_BUILD_DIR)/core" \
	ENCODERS_DIR="$(ENCODERS_DIR)" bash "$(ROOT)/tests/e2e/run.sh" stress.test.mjs
	$(MAKE) --no-print-directory test-plain
	$(MAKE) --no-print-directory test-libcxx

# What only a build without sanitizers can show (they reserve more address space than any cap
# allows, and turn a failed allocation into a report): the Release service under an address-space
# cap, and clients that leave in the middle of large answers.
test-plain: build
	CORE_PLAIN=1 CORE_BIN="$(BUILD_DIR)/core" IMGC_BIN="$(BUILD_DIR)/imgc" ENCODERS_DIR="$(ENCODERS_DIR)" \
	bash "$(ROOT)/tests/e2e/run.sh" address_space.test.mjs departing_clients.test.mjs

# clang 19 with libc++ 19, protobuf, fmt and GoogleTest rebuilt for it from Debian's sources, and
# the portable POSIX versions of the platform calls (-DPORTABLE_OS=ON): what a Mac builds, as far
# as it runs on Linux. Unit and end-to-end tests (the fuzz targets have their own clang build).
test-libcxx:
	bash "$(ROOT)/scripts/install_deps.sh" --test --libcxx
	bash "$(ROOT)/scripts/build_libcxx_deps.sh" "$(LIBCXX_DEPS_DIR)" $(JOBS)
	$(call configure,$(LIBCXX_BUILD_DIR),-DCMAKE_BUILD_TYPE=Debug -DPORTABLE_OS=ON \
	  -DCMAKE_CXX_COMPILER=clang++-19 "-DCMAKE_CXX_FLAGS=$(LIBCXX_CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS=-stdlib=libc++ "-DCMAKE_PREFIX_PATH=$(LIBCXX_DEPS_DIR)/prefix")
	cmake --build "$(LIBCXX_BUILD_DIR)" -j $(JOBS)
	bash "$(ROOT)/scripts/build_encoders.sh" "$(ENCODERS_DIR)"
	ctest --test-dir "$(LIBCXX_BUILD_DIR)" --output-on-failure -E '^fuzz_smoke$$' $(CTEST_ARGS)
