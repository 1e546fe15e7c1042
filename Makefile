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

# make test also runs the router build's tests under qemu (make router-test below), except in a
# sanitizer build; ROUTER_TESTS=0 leaves them out.
ROUTER_TESTS ?= $(if $(SANITIZE),0,1)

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
ifeq ($(ROUTER_TESTS),1)
	@$(MAKE) --no-print-directory router-test
endif

demo: build
	@scripts/demo $(BUILD)

# The window against the simulator (needs a display; DEMO_GUI_SMOKE=1 runs it offscreen briefly).
demo-gui: build
	@scripts/demo-gui $(BUILD)

# One table in Markdown: the client against a lean curl script, one curl and the floor (a bare
# TLS handshake and one GET), in-process and in memory, all against one portal simulator on
# 127.0.0.1 (bench/run-bench says what each row measures).
bench: build
	@bench/run-bench $(BUILD)

# The same, and the table in README.md replaced by the new one.
.PHONY: bench-readme
bench-readme: build
	@bench/run-bench $(BUILD) --readme README.md

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-tsan $(ROUTER_BUILD) $(ROUTER_HOST_BUILD)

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

# make router: a static, stripped `tavex` for a 64-bit ARM router (glibc, no Qt, the password in
# the file store only) in build-router/dist/, with whatever else of the project builds without
# Qt, cross-compiled with Debian's g++-aarch64-linux-gnu (cmake/aarch64-linux-gnu.cmake).
# make router-test: its tests through qemu-aarch64, and its programs end to end against the
# simulator built for this machine (build-router-host/). ROUTER_ARCH=triplet picks another
# toolchain file in cmake/ (see CONTRIBUTING.md for MIPS).
ROUTER_ARCH ?= aarch64-linux-gnu
ROUTER_BUILD ?= build-router
ROUTER_HOST_BUILD ?= build-router-host
ROUTER_CFLAGS := -ffunction-sections -fdata-sections
.PHONY: router router-deps router-test
router-deps:
	@scripts/install-deps --router $(ROUTER_ARCH)

router: router-deps
	cmake -S . -B $(ROUTER_HOST_BUILD) -G Ninja -DTAVEX_WITH_QT=OFF -DTAVEX_BUILD_TESTS=OFF \
	    -DTAVEX_BUILD_BENCH=OFF -DTAVEX_WERROR=$(WERROR)
	cmake --build $(ROUTER_HOST_BUILD) -j $(JOBS) --target tavex-portal-sim
	cmake -S . -B $(ROUTER_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/$(ROUTER_ARCH).cmake \
	    -DCMAKE_BUILD_TYPE=MinSizeRel -DCMAKE_C_FLAGS="$(ROUTER_CFLAGS)" \
	    -DCMAKE_CXX_FLAGS="$(ROUTER_CFLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-Wl,--gc-sections \
	    -DTAVEX_WITH_QT=OFF -DTAVEX_STATIC=ON -DTAVEX_BUILD_BENCH=OFF -DTAVEX_WERROR=$(WERROR) \
	    -DTAVEX_HOST_SIMULATOR=$(CURDIR)/$(ROUTER_HOST_BUILD)/tools/tavex-portal-sim
	cmake --build $(ROUTER_BUILD) -j $(JOBS)
	@mkdir -p $(ROUTER_BUILD)/dist
	@for p in cli/tavex tools/tavex-portal-sim tests/router/engine_session; do \
	  if [ -x $(ROUTER_BUILD)/$$p ]; then \
	    $(ROUTER_ARCH)-strip -o $(ROUTER_BUILD)/dist/$${p##*/} $(ROUTER_BUILD)/$$p; fi; done
	@[ -x $(ROUTER_BUILD)/dist/tavex ] || \
	  echo "router: this build has no tavex (cli/ needs Qt)"
	@ls -l $(ROUTER_BUILD)/dist

# The tests that start a program of the build as a second process (two writers, a holder killed
# with its lock, tavex interrupted or crashing, its data folder) are left to the build for this
# machine: under qemu-user the program they start is not the emulated one. The end-to-end test
# (e2e.SimulatorProgram) runs those programs through the emulator instead.
ROUTER_SKIP := SettingFile\.(EachFailedWriteNamesThePathAndTheReason|TwoProcessesWritingAtOnceLoseNoUpdate|ALockDiesWithItsHolder)|DeviceIdentity\.(ProgramsStartingAtOnceShareOneIdentifier|ChangesHoldTheStoreLock)|Cli\.(InterruptDuringALoginEndsAt130|ASignalEndsTheWatchAtOnceAndCleanly|ACrashDuringALoginLeavesNoCoreDump|TheDataFolderFollowsTheXdgRules)
router-test: router
	cd $(ROUTER_BUILD) && ctest --output-on-failure -j $(JOBS) -E '$(ROUTER_SKIP)' $(CTEST_ARGS)
