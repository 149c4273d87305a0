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

# Builds only the two programs it starts (not the tests), saying what it does on the way.
run:
	@echo "==> [1/4] Installing what is missing (scripts/install-deps.sh)"
	@scripts/install-deps.sh
	@echo "==> [2/4] Configuring the build in $(BUILD)"
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@echo "==> [3/4] Building voxtane and voxtane-cli"
	@cmake --build $(BUILD) -j $(JOBS) --target voxtane voxtane-cli
	@echo "==> [4/4] Provisioning the CPU speech runtime and llama-server into the models folder"
	@scripts/provision-runtime.sh
	@echo "==> Starting Voxtane"
	$(BUILD)/voxtane

clean:
	rm -rf $(BUILD)

# The sanitizer part of the tests alone, in a build folder of its own (.ci/run runs it after `test`).
SANITIZE_BUILD ?= build-asan
.PHONY: test-sanitize
test-sanitize: deps
	JOBS=$(JOBS) scripts/run-sanitized-tests.sh $(SANITIZE_BUILD) $(CMAKE_FLAGS)
