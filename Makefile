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

# `make windows` cross-builds for Windows with mingw-w64 into build-win (WIN_TARGETS:
# build-win/agent/quillbrook.exe and the ported tests);
# `make test-windows` runs its tests under Wine. The libraries are built once into a
# prefix outside the clone (scripts/build-win-deps) and reused.
WIN_BUILD ?= build-win
# What builds for Windows so far: the program and the test programs already ported
# (the others, or their test helpers, still use POSIX calls).
WIN_TARGETS ?= quillbrook base_test flags_test version_test charte_test \
  platform_windows_test config_windows_test i18n_windows_test agenthost_windows_test \
  lan_windows_test winui_windows_test agentpipes_windows_test \
  quillbrook-tray traypipe_probe \
  testutil_test age_test crypto_test sqlitedb_test protocol_test htmltemplate_test mdns_test \
  media_test logging_test i18n_test ingest_test ingest_library_test gallery_test config_test \
  secrets_test
WIN_TARGETS += agentchooser_windows_test
WIN_TARGETS += winui_test
WIN_TARGETS += lan_devices_test
WIN_TARGETS += platform_test
WIN_TARGETS += httpclient_test
WIN_TARGETS += update_test
WIN_TARGETS += relay_test
WIN_TARGETS += lan_test
WIN_TARGETS += lan_server_test
WIN_TARGETS += httpserver_test
WIN_TARGETS += agenthost_test
WIN_TARGETS += agentweb_test
WIN_TARGETS += agentcore_test

# `make crash-sweep`: the operations to sweep (empty: all of them).
SWEEP_OPS ?=

.PHONY: deps configure build run test clean format fuzz crash-sweep windows test-windows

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

windows:
	@scripts/install-deps deps.txt deps-windows.txt
	@prefix=$$(JOBS=$(JOBS) scripts/build-win-deps) && \
	  cmake -S . -B $(WIN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQB_WIN_PREFIX=$$prefix >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target $(WIN_TARGETS)

test-windows: windows build
	@QB_WIN_TESTS="$(filter %_test,$(WIN_TARGETS))" scripts/test-windows $(WIN_BUILD) $(BUILD)

crash-sweep: configure
	@cmake --build $(BUILD) -j $(JOBS) --target crash_sweep crashtest_child qb_faultfs
	@$(BUILD)/internal/crashtest/crash_sweep $(SWEEP_OPS)

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
