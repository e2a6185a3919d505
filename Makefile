# make run   installs what is missing, builds, and starts the appliance in a sandbox root.
# make test  installs what is missing, builds, and runs every test through ctest.
BUILD ?= build
JOBS ?= $(shell nproc)
TARVELLE_ROOT ?= $(CURDIR)/var/root

.PHONY: all setup configure build test run bench clean sanitize sanitize-thread check-includes

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/check_includes.sh
	@bash scripts/test.sh $(BUILD) $(JOBS)

# The suite under AddressSanitizer + UndefinedBehaviorSanitizer (leaks checked), in
# build-address/; and the concurrent packages under ThreadSanitizer, in build-thread/.
# Slow: not part of make test. Run them before landing changes to threads, locks,
# lifetimes or buffers, and when a test fails now and then.
sanitize: setup
	@bash scripts/sanitize.sh address $(JOBS)

sanitize-thread: setup
	@bash scripts/sanitize.sh thread $(JOBS)

# Every include of a repository header names a package this package declares as a
# dependency (also part of make test).
check-includes:
	@bash scripts/check_includes.sh

run: build
	@TARVELLE_ROOT=$(TARVELLE_ROOT) bash scripts/run.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
