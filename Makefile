# Front door: `make demo` runs the system against a simulated portal, `make test` runs every test.
# Both install what is missing (Debian 12) and build first.
#   make test SANITIZE=address,undefined   the same tests in a sanitizer build (build-san/)
#   make test SANITIZE=thread              the same tests under ThreadSanitizer (build-tsan/)

SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD ?= build
else ifneq ($(findstring thread,$(SANITIZE)),)
# ThreadSanitizer cannot share a build with the address sanitizer.
BUILD ?= build-tsan
else
BUILD ?= build-san
endif
# Warnings are errors here and in CI; a packager's build leaves TAVEX_WERROR off.
WERROR ?= ON
TEST_ENV :=
ifneq ($(findstring thread,$(SANITIZE)),)
# Qt and GLib synchronise where ThreadSanitizer cannot see (see the file); the tests that start
# the command line fork from a process with threads, which the sanitizer tolerates when told.
TEST_ENV := TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan-suppressions.txt die_after_fork=0 $(TSAN_OPTIONS)"
endif
JOBS ?= $(shell nproc)
CTEST_ARGS ?=

.PHONY: all deps configure build test demo demo-gui bench format clean package

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	@$(MAKE) --no-print-directory deps
	cmake -S . -B $(BUILD) -G Ninja -DTAVEX_SANITIZE="$(SANITIZE)" -DTAVEX_WERROR=$(WERROR)

# A folder configured before the option existed, or with another value, is brought in line.
configure: $(BUILD)/CMakeCache.txt
	@grep -qx 'TAVEX_WERROR:BOOL=$(WERROR)' $(BUILD)/CMakeCache.txt || \
		cmake -S . -B $(BUILD) -DTAVEX_WERROR=$(WERROR)

build: deps configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && $(TEST_ENV) ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

demo: build
	@scripts/demo $(BUILD)

# The window against the simulator (needs a display; DEMO_GUI_SMOKE=1 runs it offscreen briefly).
demo-gui: build
	@scripts/demo-gui $(BUILD)

# One table: the client against curl and against itself, in-process and in memory, all against
# one portal simulator on 127.0.0.1 (bench/run-bench says what each row measures).
bench: build
	@bench/run-bench $(BUILD)

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-tsan

# make fuzz FUZZ_SECONDS=60: each engine fuzz target that long with clang and libFuzzer (build-fuzz/).
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@fuzz/run-fuzzers $(FUZZ_SECONDS)

# make screenshots: the window in each state, English and Chinese, into docs/screenshots/.
.PHONY: screenshots
screenshots: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target test_window
	scripts/screenshots $(BUILD)

# make package: a Release build in build-pkg/ without tests and benchmarks (warnings are not
# errors there, as for any packager), then the Debian packages tavex_*.deb and
# tavex-portal-sim_*.deb in it. PKG_CMAKE_ARGS adds cmake options.
PKG_BUILD ?= build-pkg
PKG_CMAKE_ARGS ?=
package: deps
	cmake -S . -B $(PKG_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
	    -DTAVEX_BUILD_TESTS=OFF -DTAVEX_BUILD_BENCH=OFF -DTAVEX_SANITIZE= -DTAVEX_WERROR=OFF \
	    $(PKG_CMAKE_ARGS)
	cmake --build $(PKG_BUILD) -j $(JOBS)
	cd $(PKG_BUILD) && cpack -G DEB
	@ls -1 $(PKG_BUILD)/*.deb
