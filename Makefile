# Two entry points: `make run` and `make test`. Both install what is missing first.
# `make fuzz` (clang 19, installed on demand) runs the libFuzzer targets for a while.
BUILD ?= build
JOBS ?= $(shell nproc)
STATE ?= $(CURDIR)/var
# Where `make run` listens: this computer only by default; empty for every address.
LISTEN_HOST ?= 127.0.0.1
CMAKE_FLAGS ?=
# `make fuzz`: its own build folder, seconds per target, the cores it may use.
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME ?= 60
FUZZ_CPUS ?= 0,1
FUZZ_TARGETS ?= format_fuzz age_fuzz envelope_fuzz media_fuzz
# Every library is instrumented for coverage and the sanitizers, not only the targets.
FUZZ_SAN := fuzzer-no-link,address,undefined

# `make crash-sweep`: the operations to sweep (empty: all of them).
SWEEP_OPS ?=

.PHONY: deps configure build run test clean format fuzz crash-sweep

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/run-local $(BUILD)/agent/quillbrook "$(STATE)" "$(LISTEN_HOST)"

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_FLAGS)

fuzz:
	@scripts/install-deps deps.txt deps-fuzz.txt
	@CC=clang-19 CXX=clang++-19 cmake -S . -B $(FUZZ_BUILD) -G Ninja -DQB_FUZZ=ON \
	  -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g" \
	  "-DCMAKE_CXX_FLAGS=-Wno-unknown-warning-option" -DQB_SANITIZE=$(FUZZ_SAN) >/dev/null
	@taskset -c $(FUZZ_CPUS) cmake --build $(FUZZ_BUILD) -j 2 --target $(FUZZ_TARGETS)
	@fuzz/make-seeds $(FUZZ_BUILD)/seeds
	@FUZZ_CPUS=$(FUZZ_CPUS) fuzz/run $(FUZZ_BUILD) $(FUZZ_TIME) $(FUZZ_TARGETS)

crash-sweep: configure
	@cmake --build $(BUILD) -j $(JOBS) --target crash_sweep crashtest_child qb_faultfs
	@$(BUILD)/internal/crashtest/crash_sweep $(SWEEP_OPS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD) $(FUZZ_BUILD)
