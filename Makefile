# make run   installs what is missing, builds, and starts the appliance in a sandbox root.
# make test  installs what is missing, builds, and runs every test through ctest.
BUILD ?= build
JOBS ?= $(shell nproc)
TARVELLE_ROOT ?= $(CURDIR)/var/root

.PHONY: all setup configure build test run bench clean

all: build

setup:
	@bash scripts/setup.sh

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@bash scripts/test.sh $(BUILD) $(JOBS)

run: build
	@TARVELLE_ROOT=$(TARVELLE_ROOT) bash scripts/run.sh $(BUILD)

bench: build
	@bash scripts/bench.sh $(BUILD)

clean:
	rm -rf $(BUILD)
