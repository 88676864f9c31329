# Thin wrapper around CMake. `make check` is what CI runs.
JOBS ?= $(shell nproc)
CMAKE ?= cmake
DEV := build/dev
SAN := build/sanitize
DEMO := build/demo
INSTALL_BUILD := build/install
PREFIX ?= /usr

.PHONY: all check setup check-dev check-sanitize demo bench install deb clean

all:
	$(CMAKE) -S . -B $(DEV) -DCMAKE_BUILD_TYPE=Debug -DQOVATC_WERROR=ON
	$(CMAKE) --build $(DEV) -j $(JOBS)

# The set-up runs first so that a fresh Debian machine needs nothing else.
check: setup
	$(MAKE) check-dev check-sanitize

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

# Builds the tool alone (no test dependencies) and runs the main job on a
# copy of the bundled example system.
demo:
	$(CMAKE) -S . -B $(DEMO) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=OFF -DQOVATC_BENCH=OFF
	$(CMAKE) --build $(DEMO) -j $(JOBS) --target qovatc_cli
	sh examples/demo.sh $(DEMO)/tools/qovatc/qovatc examples/router

bench:
	$(CMAKE) -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=ON
	$(CMAKE) --build build/release -j $(JOBS)
	for b in build/release/bench/*_bench; do $$b; done

# What the README's installation section does; DESTDIR is honoured.
install:
	$(CMAKE) -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DQOVATC_TESTS=OFF -DQOVATC_BENCH=OFF
	$(CMAKE) --build $(INSTALL_BUILD) -j $(JOBS)
	$(CMAKE) --install $(INSTALL_BUILD) --prefix $(PREFIX)

# The Debian package, built from a copy of the tree into build/deb/.
deb:
	sh scripts/build-deb.sh build/deb

clean:
	rm -rf build
