# The two entry points: `make run` and `make test`. Everything else is CMake presets.
.PHONY: all run test deps configure build asan tsan odr fuzz bench clean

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

# The one-definition check: under LTO, GCC reports two different definitions of one name
# at link time (-Werror=odr, -Werror=lto-type-mismatch). Linking every library of the tree
# whole into one program, and the program itself, is the check; no tests are built or run. The preset silences GCC 12's string-operation warnings at link
# time only, where whole-program inlining gives false ones; compiles keep them.
odr: deps
	cmake --preset odr >/dev/null
	cmake --build --preset odr -j $(JOBS) --target orvix_odr_check orvix

# Every fuzz target (*_fuzz.cpp) built with clang under libFuzzer, ASan and UBSan, each run
# from its seed corpus for FUZZ_SECONDS (default 30); FUZZ_TOTAL_SECONDS caps the whole run.
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target orvix_fuzz_targets
	./scripts/run-fuzz.sh

bench: build
	./build/default/bench/orvix_bench

clean:
	rm -rf build
