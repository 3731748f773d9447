# The two entry points: `make run` and `make test`. Everything else is CMake presets.
.PHONY: all run test deps configure build asan tsan bench clean

JOBS ?= $(shell nproc)

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake --preset default >/dev/null

build: configure
	cmake --build --preset default -j $(JOBS)

test: build
	ctest --preset default

run: build
	./scripts/run-sim.sh

asan: deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan

tsan: deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan

bench: build
	./build/default/bench/orvix_bench

clean:
	rm -rf build
