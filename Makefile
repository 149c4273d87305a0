# Two commands do all the set-up on a fresh Debian 12 machine: `make run` and `make test`.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
ifdef CI
CMAKE_FLAGS += -DVOXTANE_WERROR=ON
endif

.PHONY: deps configure build test run clean

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	scripts/run-tests.sh $(BUILD)

run: build
	scripts/provision-runtime.sh
	$(BUILD)/voxtane

clean:
	rm -rf $(BUILD)

# The sanitizer part of the tests alone, in a build folder of its own (.ci/run runs it after `test`).
SANITIZE_BUILD ?= build-asan
.PHONY: test-sanitize
test-sanitize: deps
	JOBS=$(JOBS) scripts/run-sanitized-tests.sh $(SANITIZE_BUILD) $(CMAKE_FLAGS)
