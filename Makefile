# make demo: build and run the main job on the bundled feed.  make test: every test.  make bench: the benchmarks.
# Python packages, the module included, go into the clone's own virtual environment (.venv), made by
# scripts/bootstrap with $(PYTHON3); nothing is installed into the system's or the user's Python.
# Builds are quiet: V=1 shows pip's log of the module's build and ninja's progress in the sanitizer build.
PYTHON3 ?= python3
VENV ?= .venv
JOBS ?= $(shell nproc)
V ?=
BIN = $(CURDIR)/$(VENV)/bin
PYTHON = $(BIN)/python
RUN = env PATH="$(BIN):$$PATH" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS)
BOOTSTRAP = PYTHON=$(PYTHON3) VENV=$(VENV) scripts/bootstrap
VERBOSE = $(filter 1,$(V))
# The wheel's persistent build tree (build/wheel) also builds the embedded-interpreter tests and the slow
# differential core tests (pelmor_heavy_tests, optimised: under the sanitizers they took minutes): the binding and
# the libraries are compiled once for the module and for ctest. The other core tests run in the sanitizer build only:
# compiling them a second time, optimised, would cost a minute of every `make test` on two cores. Every install
# passes the same definitions, so the tree is never configured anew.
PIP = $(RUN) $(PYTHON) -m pip install $(if $(VERBOSE),-v,-q) --disable-pip-version-check --no-build-isolation \
	--no-deps --config-settings=cmake.define.PELMOR_TESTS=ON --config-settings=cmake.define.PELMOR_CORE_TESTS=OFF \
	--config-settings=cmake.define.PELMOR_HEAVY_TESTS=ON --config-settings=cmake.define.PELMOR_WERROR=ON
# The sanitizer build: the core C++ tests only, unoptimised (-O1 doubles its compile time to save two seconds of
# tests), with line tables for the reports' stacks rather than full debug information (a tenth of its compile time).
# The embedded-interpreter tests run in the main build only: sanitizing the whole binding for them would double the
# cost of this build.
SANITIZE = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPELMOR_SANITIZE=ON -DPELMOR_PYTHON=OFF \
	-DPELMOR_TESTS=ON -DPELMOR_PYTHON_TESTS=OFF -DPELMOR_WERROR=ON

.PHONY: bootstrap module install cpp-test sanitize-test pytest test demo bench clean

bootstrap:
	@$(BOOTSTRAP) build test

# The module alone, installed into .venv.
module: bootstrap
	@echo "make: building the module and installing it into $(VENV)"
	@$(PIP) --config-settings=build.targets=_pelmor .

# The module and the C++ tests of its build tree, the module installed into .venv.
install: bootstrap
	@echo "make: building the module and its C++ tests, installing the module into $(VENV)"
	@$(PIP) .

cpp-test: install
	$(RUN) ctest --test-dir build/wheel --output-on-failure -j $(JOBS)

sanitize-test: bootstrap
	@echo "make: building the core C++ tests under the sanitizers"
	@$(RUN) cmake $(SANITIZE) -S . -B build/sanitize >/dev/null
	@$(SANITIZE_NICE) $(RUN) cmake --build build/sanitize -j $(JOBS) $(if $(VERBOSE),,-- --quiet)
	$(SANITIZE_NICE) $(RUN) ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

pytest: install
	$(PYTHON) -m pytest -q tests

# The sanitizer build and its tests run beside the module's build, its C++ tests and pytest, which is mostly one
# thread: on two cores it would otherwise leave one idle for minutes. They run at a lower priority, so that pytest,
# which waits for the module, starts early and its timed calls are not slowed, and the sanitizer work fills what is
# left. Each target's output shows when it ends.
test: bootstrap
	@$(MAKE) --no-print-directory -j2 --output-sync=target sanitize-test cpp-test pytest SANITIZE_NICE="nice -n 10"

demo: module
	$(PYTHON) examples/demo.py

bench: bootstrap
	@$(BOOTSTRAP) build test bench
	@$(PIP) --config-settings=build.targets=_pelmor .
	@$(RUN) cmake -G Ninja -S . -B build/bench -DPELMOR_PYTHON=OFF -DPELMOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(RUN) cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/run.py $(SHARED)

clean:
	rm -rf build
