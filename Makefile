# make demo: build and run the main job on the bundled feed.  make test: every test.  make bench: the benchmarks.
PYTHON ?= python3
JOBS ?= $(shell nproc)
PIP = $(PYTHON) -m pip install -q --disable-pip-version-check --root-user-action=ignore --no-build-isolation
CMAKE_TEST = cmake -G Ninja -DPELMOR_PYTHON=OFF -DPELMOR_TESTS=ON -DPELMOR_WERROR=ON -DPython3_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: bootstrap install cpp-test sanitize-test pytest test demo bench clean

bootstrap:
	@scripts/bootstrap

install: bootstrap
	$(PIP) ".[test]"

cpp-test: bootstrap
	@$(CMAKE_TEST) -S . -B build/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

sanitize-test: bootstrap
	@$(CMAKE_TEST) -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

pytest: install
	$(PYTHON) -m pytest -q tests

test: cpp-test sanitize-test pytest

demo: install
	$(PYTHON) examples/demo.py

bench: bootstrap
	$(PIP) ".[test,bench]"
	@cmake -G Ninja -S . -B build/bench -DPELMOR_PYTHON=OFF -DPELMOR_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/bench -j $(JOBS)
	$(PYTHON) bench/run.py

clean:
	rm -rf build
