# Front door to the CMake build. Each flavour builds in a directory of its own.
BUILD       ?= build
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 20

.PHONY: all configure test demo bench bench-build sanitize tsan fuzz fuzz-build clean \
        reliability soak fuzz-long test32 test-guest bench-guest format format-check \
        demo-qemu

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The test guest of the tests on a real VM (kept in its cache once built).
test-guest: configure
	cmake --build $(BUILD) --target test-guest

# Runs the sample task of examples/ end to end on the two simulators. It
# builds only corvane and the simulators: in $(BUILD) when that is already
# configured, else in $(DEMO_BUILD), configured without the tests.
DEMO_BUILD ?= build-demo
demo:
	@BUILD='$(BUILD)' DEMO_BUILD='$(DEMO_BUILD)' JOBS='$(JOBS)' CMAKE_FLAGS='$(CMAKE_FLAGS)' \
	  bash examples/demo.sh

# The same sample task on a real VM under QEMU, with the test guest.
demo-qemu:
	@BUILD='$(BUILD)' DEMO_BUILD='$(DEMO_BUILD)' JOBS='$(JOBS)' CMAKE_FLAGS='$(CMAKE_FLAGS)' \
	  bash examples/demo-qemu.sh

# Unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (clang).
sanitize:
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest -j $(JOBS) --output-on-failure

# The threaded code under ThreadSanitizer: by default the runtime's unit and
# end-to-end tests (TSAN_LABEL= runs every test).
TSAN_LABEL ?= runtime_tests
tsan:
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest -j $(JOBS) --output-on-failure $(if $(TSAN_LABEL),-L $(TSAN_LABEL))

# The unit and end-to-end tests built for 32-bit x86 (-m32, with the
# multilib compilers), GoogleTest built from its sources in GTEST_SOURCE.
test32:
	cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/m32.cmake \
	  -DCORVANE_GTEST_SOURCE=$(or $(GTEST_SOURCE),/usr/src/googletest) \
	  -DCORVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-m32 -j $(JOBS)
	cd build-m32 && ctest -j $(JOBS) --output-on-failure \
	  -L '^(lib_tests|runtime_tests|corvane_tests|sim_tests|sim_vboxmanage_tests|e2e)$$'

bench-build:
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
	  -DCORVANE_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)

# The test guest's build, boot and snapshot times under QEMU (GUEST_ROUNDS runs each).
GUEST_ROUNDS ?= 3
bench-guest:
	bash bench/guest_boot.sh $(GUEST_ROUNDS)

bench: bench-build
	@for b in build-bench/bench/bench_*; do [ -x "$$b" ] && echo "== $$b" && "$$b" || exit 1; done

fuzz-build:
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_FUZZ=ON \
	  -DCORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-fuzz -j $(JOBS)

# The long forms of the reliability campaigns (ctest runs their short forms):
# crash and restart, hypervisor faults, load, bad input, guest attacks. Each prints its
# figures; RELIABILITY_SEED and RELIABILITY_JOBS choose the seed and the
# trials at once.
RELIABILITY_SEED ?= 1
RELIABILITY_JOBS ?= 8
reliability: all
	$(BUILD)/tests/reliability/crash_restart --seed $(RELIABILITY_SEED) --trials 200 --jobs $(RELIABILITY_JOBS) --time-limit 7200
	$(BUILD)/tests/reliability/hypervisor_faults --seed $(RELIABILITY_SEED) --trials 200 --jobs $(RELIABILITY_JOBS) --time-limit 7200
	$(BUILD)/tests/reliability/load --seed $(RELIABILITY_SEED) --trials 10 --time-limit 7200
	$(BUILD)/tests/reliability/bad_input --seed $(RELIABILITY_SEED) --jobs $(RELIABILITY_JOBS) --time-limit 3600
	$(BUILD)/tests/reliability/guest_attack --seed $(RELIABILITY_SEED) --jobs $(RELIABILITY_JOBS) --time-limit 3600

# One task supervised for SOAK_SECONDS under changing orders; reports the
# wrapper's CPU per pass and its resident memory over the run.
SOAK_SECONDS ?= 3600
soak: all
	$(BUILD)/tests/reliability/soak --duration $(SOAK_SECONDS)

# Every fuzz target for FUZZ_LONG_SECONDS of its own, FUZZ_PARALLEL at a
# time; inputs that add coverage are merged into fuzz/corpus/.
FUZZ_LONG_SECONDS ?= 1800
FUZZ_PARALLEL ?= 8
fuzz-long: fuzz-build
	bash fuzz/run_long.sh build-fuzz/fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_PARALLEL)

# Runs every fuzz target for FUZZ_SECONDS on its seed corpus under fuzz/corpus/.
fuzz: fuzz-build
	bash fuzz/run_all.sh build-fuzz/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-demo build-m32

# The layout of the C++ sources (.clang-format at the root): `format`
# rewrites every .cpp and .h file in place (those git tracks; outside a
# checkout, those below the root but for the build directories),
# `format-check` lists the files that differ from it and fails when there
# are any.
CLANG_FORMAT ?= clang-format
FORMAT_FILES = $(shell git ls-files -- '*.cpp' '*.h' 2>/dev/null || \
  find . \( -name '.git' -o -name 'build*' \) -prune -o \( -name '*.cpp' -o -name '*.h' \) -print)
format:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "$(CLANG_FORMAT) not found (apt-get install clang-format)"; exit 2; }
	$(CLANG_FORMAT) -i $(FORMAT_FILES)

format-check:
	@command -v $(CLANG_FORMAT) >/dev/null || { echo "$(CLANG_FORMAT) not found (apt-get install clang-format)"; exit 2; }
	@[ -n "$(FORMAT_FILES)" ] || { echo "format-check: no sources listed (not a git checkout?)"; exit 2; }
	@failed=0; \
	for f in $(FORMAT_FILES); do \
	  $(CLANG_FORMAT) --dry-run --Werror "$$f" >/dev/null 2>&1 || { echo "not formatted: $$f"; failed=$$((failed + 1)); }; \
	done; \
	if [ $$failed -gt 0 ]; then \
	  echo "$$failed file(s) differ from .clang-format; 'make format' rewrites them ($$($(CLANG_FORMAT) --version))"; \
	  exit 1; \
	fi; \
	echo "format-check: all $(words $(FORMAT_FILES)) files follow .clang-format"
