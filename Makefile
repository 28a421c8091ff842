# Two entry points: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
STATE ?= $(CURDIR)/var
# Where `make run` listens: this computer only by default; empty for every address.
LISTEN_HOST ?= 127.0.0.1
CMAKE_FLAGS ?=

.PHONY: deps configure build run test clean format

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

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD)
