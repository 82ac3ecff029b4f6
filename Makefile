# make demo: build and run the main job on the bundled feed.  make test: every test.  make bench: the benchmarks.
# Python packages, the module included, go into the clone's own virtual environment (.venv), made by
# scripts/bootstrap with $(PYTHON3); nothing is installed into the system's or the user's Python.
PYTHON3 ?= python3
VENV ?= .venv
JOBS ?= $(shell nproc)
BIN = $(CURDIR)/$(VENV)/bin
PYTHON = $(BIN)/python
RUN = env PATH="$(BIN):$$PATH" CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS)
BOOTSTRAP = PYTHON=$(PYTHON3) VENV=$(VENV) scripts/bootstrap
PIP = $(PYTHON) -m pip install --disable-pip-version-check --no-build-isolation --no-deps
CMAKE_TEST = cmake -G Ninja -DPELMOR_PYTHON=OFF -DPELMOR_TESTS=ON -DPELMOR_WERROR=ON -DPython3_EXECUTABLE=$(PYTHON)

.PHONY: bootstrap install cpp-test sanitize-test pytest test demo bench clean

bootstrap:
	@$(BOOTSTRAP) build test

install: bootstrap
	@echo "building and installing the module into $(VENV)"
	$(RUN) $(PIP) -v .

cpp-test: bootstrap
	@$(RUN) $(CMAKE_TEST) -S . -B build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	$(RUN) cmake --build build/cpp -j $(JOBS)
	$(RUN) ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

sanitize-test: bootstrap
	@$(RUN) $(CMAKE_TEST) -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON >/dev/null
	$(RUN) cmake --build build/sanitize -j $(JOBS)
	$(RUN) ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

pytest: install
	$(PYTHON) -m pytest -q tests

test: cpp-test sanitize-test pytest

demo: install
	$(PYTHON) examples/demo.py

bench: bootstrap
	@$(BOOTSTRAP) build test bench
	$(RUN) $(PIP) -v .
	@$(RUN) cmake -G Ninja -S . -B build/bench -DPELMOR_PYTHON=OFF -DPELMOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	$(RUN) cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/run.py $(SHARED)

clean:
	rm -rf build
