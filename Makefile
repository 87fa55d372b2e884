# Front door to the CMake build. Each flavour builds in a directory of its own.
BUILD       ?= build
JOBS        ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 20
# Tests at once (ctest -j); the campaigns run several trials each besides.
CTEST_JOBS  ?= $(JOBS)
CTEST_RUN    = bash $(CURDIR)/tests/ctest_run.sh
# NEED sets...: installs the Debian packages of those sets of
# packages/debian.txt that are missing (as root, or through sudo -n), else
# stops with one line naming them and the command that installs them.
# CORVANE_SKIP_PACKAGE_CHECK=1 in the environment skips it.
GOAL         = make$(if $(MAKECMDGOALS), $(MAKECMDGOALS))
NEED         = @bash $(CURDIR)/packages/need.sh --for '$(GOAL)'
# CHECK_BUILD_DIR dir: stops, with the command that fixes it, when the
# folder holds the build of another source tree.
CHECK_BUILD_DIR = @bash $(CURDIR)/cmake/build_dir.sh --for '$(GOAL)' >/dev/null

.PHONY: all configure test demo bench bench-build sanitize tsan fuzz fuzz-build clean \
        reliability soak fuzz-long test32 test32-build fuzz-run dist dist-check install \
        test-guest bench-guest format format-check demo-qemu

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# A configure that did not finish is simply run again.
configure:
	$(NEED) demo test
	$(CHECK_BUILD_DIR) $(BUILD)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

test: all
	$(CTEST_RUN) $(BUILD) -j $(CTEST_JOBS) --output-on-failure

# The test guest of the tests on a real VM (kept in its cache once built).
test-guest: configure
	$(NEED) guest
	cmake --build $(BUILD) --target test-guest

# Runs the sample task of examples/ end to end on the two simulators. It
# builds only corvane and the simulators: in $(BUILD) when that is already
# configured, else in $(DEMO_BUILD), configured without the tests. Both demos
# install the packages they need first (see NEED).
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
	$(NEED) demo test sanitize
	$(CHECK_BUILD_DIR) build-asan
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 $(CTEST_RUN) build-asan -j $(CTEST_JOBS) --output-on-failure

# The threaded code under ThreadSanitizer: by default the runtime's unit and
# end-to-end tests, of which only the programs are built (TSAN_LABEL= builds
# and runs every test).
TSAN_LABEL ?= runtime_tests
TSAN_TARGETS ?= $(if $(filter runtime_tests,$(TSAN_LABEL)),runtime_tests runtime_e2e_tests)
tsan:
	$(NEED) demo test sanitize
	$(CHECK_BUILD_DIR) build-tsan
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVANE_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  $(CTEST_RUN) build-tsan -j $(CTEST_JOBS) --output-on-failure $(if $(TSAN_LABEL),-L $(TSAN_LABEL))

# The unit and end-to-end tests built for 32-bit x86 (-m32, with the
# multilib compilers), GoogleTest built from its sources in GTEST_SOURCE.
test32: test32-build
	$(CTEST_RUN) build-m32 -j $(CTEST_JOBS) --output-on-failure \
	  -L '^(lib_tests|runtime_tests|corvane_tests|sim_tests|sim_vboxmanage_tests|e2e|release)$$'
test32-build:
	$(NEED) demo test m32
	$(CHECK_BUILD_DIR) build-m32
	cmake -S . -B build-m32 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/m32.cmake \
	  -DCORVANE_GTEST_SOURCE=$(or $(GTEST_SOURCE),/usr/src/googletest) \
	  -DCORVANE_WERROR=ON $(CMAKE_FLAGS)
	cmake --build build-m32 -j $(JOBS)

# The release: corvane for x86_64-pc-linux-gnu and i686-pc-linux-gnu, each
# linked fully static and stripped, with its debug information beside it,
# and SHA256SUMS, in $(DIST). Built in $(DIST_BUILD64) and $(DIST_BUILD32),
# each configured without the tests when it is not configured yet; CI names
# its test trees there (build, build-m32), whose flags are the same.
DIST         ?= dist
DIST_BUILD64 ?= build-dist-x86_64
DIST_BUILD32 ?= build-dist-i686
dist:
	$(NEED) demo release m32
	@state=$$(bash cmake/build_dir.sh --for '$(GOAL)' $(DIST_BUILD64)) || exit 1; \
	[ "$$state" = configured ] || cmake -S . -B $(DIST_BUILD64) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DIST_BUILD64) -j $(JOBS) --target corvane-dist
	@state=$$(bash cmake/build_dir.sh --for '$(GOAL)' $(DIST_BUILD32)) || exit 1; \
	[ "$$state" = configured ] || cmake -S . -B $(DIST_BUILD32) \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/m32.cmake \
	  -DCORVANE_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(DIST_BUILD32) -j $(JOBS) --target corvane-dist
	rm -rf $(DIST) && mkdir -p $(DIST)
	cp $(DIST_BUILD64)/dist/corvane_* $(DIST_BUILD32)/dist/corvane_* $(DIST)/
	cd $(DIST) && sha256sum corvane_* > SHA256SUMS
	@echo "== release artefacts in $(DIST):" && ls -l $(DIST)

# Checks the artefacts of $(DIST) (linkage, C library symbol versions,
# kernel ABI, stripping and debug links, checksums), then runs the wrapper's
# end-to-end tests of $(BUILD) against each of the shipped programs.
dist-check:
	bash tests/release/check_release.sh --sums $(DIST)
	@for p in $(DIST)/corvane_*; do case "$$p" in *.debug) continue;; esac; \
	  echo "== end-to-end tests against $$p"; \
	  (cd $(BUILD) && CORVANE_E2E_WRAPPER=$(abspath $(DIST))/$$(basename $$p) \
	    ctest -j $(JOBS) --output-on-failure -L corvane_e2e) || exit 1; done

# Installs $(BUILD) under PREFIX (the program, the documentation and the
# examples; the simulators with -DCORVANE_INSTALL_SIMULATORS=ON).
PREFIX ?= /usr/local
install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

bench-build:
	$(NEED) demo bench
	$(CHECK_BUILD_DIR) build-bench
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
	$(NEED) demo sanitize
	$(CHECK_BUILD_DIR) build-fuzz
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
# time, in a folder outside the source tree (FUZZ_LONG_DIR, else a new one
# in /dev/shm or /tmp); the inputs that add coverage are merged there, and
# `bash fuzz/corpus.sh pack-run DIR` folds them into fuzz/corpus/*.tar.xz.
FUZZ_LONG_SECONDS ?= 1800
FUZZ_PARALLEL ?= 8
fuzz-long: fuzz-build
	bash fuzz/run_long.sh build-fuzz/fuzz $(FUZZ_LONG_SECONDS) $(FUZZ_PARALLEL)

# Runs every fuzz target for FUZZ_SECONDS on its seeds and grown inputs
# under fuzz/corpus/, FUZZ_JOBS at a time. fuzz-run runs the targets already built
# in FUZZ_BUILD (CI builds them in build-asan, with -DCORVANE_BUILD_FUZZ=ON:
# the same compiler and sanitizers).
FUZZ_BUILD ?= build-fuzz
FUZZ_JOBS ?= $(JOBS)
fuzz: fuzz-build
	@$(MAKE) --no-print-directory fuzz-run FUZZ_BUILD=build-fuzz
fuzz-run:
	bash fuzz/run_all.sh $(FUZZ_BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-demo build-m32 \
	  build-dist-x86_64 build-dist-i686 dist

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
