# SPDX-License-Identifier: LGPL-2.1-or-later
# Thin wrapper around CMake. `make check` is what CI runs.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
DEV := build/dev
SAN := build/sanitize
REL := build/release
DEMO := build/demo
INSTALL_BUILD := build/install
PREFIX ?= /usr

.PHONY: all check setup check-dev check-sanitize check-release check-fuzz demo bench bench-kernel bench-net install deb clean

all:
	$(CMAKE) -S . -B $(DEV) -DCMAKE_BUILD_TYPE=Debug -DQOVATC_WERROR=ON
	$(CMAKE) --build $(DEV) -j $(JOBS)

# The set-up runs first so that a fresh Debian machine needs nothing else.
check: setup
	$(MAKE) check-dev check-sanitize check-release check-fuzz

setup:
	sh scripts/setup-check.sh

check-dev: all
	ctest --test-dir $(DEV) --output-on-failure -j $(JOBS)

check-sanitize:
	$(CMAKE) -S . -B $(SAN) -DCMAKE_BUILD_TYPE=Debug -DQOVATC_WERROR=ON \
		-DQOVATC_SANITIZE=ON -DQOVATC_BENCH=OFF
	$(CMAKE) --build $(SAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir $(SAN) --output-on-failure -j $(JOBS)

# The optimiser sees what -O0 does not: what users build must build clean
# with warnings fatal too. Its tests take seconds, so they run here as well;
# the kernel stage boots a machine and runs once, in the plain build.
check-release:
	$(CMAKE) -S . -B $(REL) -DCMAKE_BUILD_TYPE=Release -DQOVATC_WERROR=ON
	$(CMAKE) --build $(REL) -j $(JOBS)
	ctest --test-dir $(REL) --output-on-failure -j $(JOBS) -LE kernel

# Each fuzz target for FUZZ_SECONDS under clang's libFuzzer (skipped, with
# the reason, where it is missing); their corpora also replay in the builds above.
FUZZ_SECONDS ?= 60
check-fuzz:
	sh fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# Builds the tool alone (no test dependencies) and runs the main job on a
# copy of the bundled example system.
demo:
	sh scripts/setup-check.sh demo
	$(CMAKE) -S . -B $(DEMO) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=OFF -DQOVATC_BENCH=OFF
	$(CMAKE) --build $(DEMO) -j $(JOBS) --target qovatc_cli
	sh examples/demo.sh $(DEMO)/tools/qovatc/qovatc examples/router

bench:
	$(CMAKE) -S . -B $(REL) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=ON
	$(CMAKE) --build $(REL) -j $(JOBS)
	status=0; for b in $(REL)/bench/*_bench; do $$b || status=1; done; exit $$status

# Applying generated systems in the kernel stage's VM: S1 (4 interfaces x
# 250 rules) and, in a VM with memory enough, S2 (32 x 1000), force-reload
# against the kernel's own loading in one boot each.
bench-kernel:
	$(CMAKE) -S . -B $(REL) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=ON
	$(CMAKE) --build $(REL) -j $(JOBS)
	sh tests/kernel/bench/run.sh $(abspath $(REL)) $(CURDIR) $(CMAKE)

# Forwarding through a router namespace with the marks of generated systems
# (S1, S2) against the same router without them, per iptables backend.
bench-net:
	$(CMAKE) -S . -B $(REL) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=ON
	$(CMAKE) --build $(REL) -j $(JOBS)
	sh bench/net/run.sh $(abspath $(REL)) $(CURDIR) $(CMAKE)

# What the README's installation section does; DESTDIR is honoured.
install:
	$(CMAKE) -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=OFF -DQOVATC_BENCH=OFF \
		-DCMAKE_INSTALL_PREFIX=$(PREFIX)
	$(CMAKE) --build $(INSTALL_BUILD) -j $(JOBS)
	$(CMAKE) --install $(INSTALL_BUILD) --prefix $(PREFIX)

# The Debian package, built from a copy of the tree into build/deb/.
deb:
	sh scripts/build-deb.sh build/deb

clean:
	rm -rf build
