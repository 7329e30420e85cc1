# Front door: `make check` installs what is missing, builds, and runs every test (also under
# AddressSanitizer + UndefinedBehaviorSanitizer, and the threaded ones under ThreadSanitizer)
# and checks the Debian package; `make demo` runs
# the service on the demo setup; `make install` installs under PREFIX (and DESTDIR); `make
# package` writes the .deb into the build folder.
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
PREFIX ?= /usr/local
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_BUILD ?= build-tsan
LOCKS_BUILD ?= build-locks
# The tests that run threads at once; ThreadSanitizer runs these only.
TSAN_TESTS ?= http_test device_flow_auth_test token_cache_test vorn_cloud_upload_test \
              vorn_cloud_handler_test upload_faults_test sign_in_faults_test \
              cookie_jar_test log_test tree_watcher_test watch_run_unit_test upload_queue_test \
              verify_test

.PHONY: all deps build test asan check package-check install package demo bench clean fuzz tsan locks \
        model-test power-test

all: build

deps:
	@scripts/install-deps

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

$(ASAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_SANITIZE=ON -DVORN_BENCH=OFF

asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

check: package-check test locks asan tsan

package-check: deps $(BUILD)/CMakeCache.txt
	@scripts/check-package $(BUILD)

install: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vornfilesync
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

package: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target vornfilesync
	cd $(BUILD) && cpack -G DEB

# The randomized convergence test at length: MODEL_ROUNDS rounds on a fresh seed (printed), or
# MODEL_SEED's. `make check` runs it for 40 rounds on a fixed seed.
MODEL_ROUNDS ?= 200
MODEL_SEED ?= 0
model-test: build
	VORN_MODEL_TEST_ROUNDS=$(MODEL_ROUNDS) VORN_MODEL_TEST_SEED=$(MODEL_SEED) \
	  $(BUILD)/tests/convergence_model_test

# Power cuts through the built binary at length: POWER_CUTS cuts on a fresh seed (printed), or
# POWER_SEED's. The suite runs 50 on a fixed seed.
POWER_CUTS ?= 500
POWER_SEED ?= 0
power-test: build
	VORN_POWER_CUT_CUTS=$(POWER_CUTS) VORN_POWER_CUT_SEED=$(POWER_SEED) \
	  $(BUILD)/tests/power_cut_test

# Builds the fuzz targets with clang and libFuzzer, then runs each for FUZZ_SECONDS.
fuzz:
	@scripts/install-clang-deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVORN_FUZZ=ON -DVORN_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzz $(FUZZ_BUILD) $(FUZZ_SECONDS)

# The lock rules: the service built by clang with -Wthread-safety as errors (no tests, no link
# of anything else), so a guarded member touched without its mutex fails `make check`.
$(LOCKS_BUILD)/CMakeCache.txt:
	@scripts/install-clang-deps
	cmake -S . -B $(LOCKS_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DVORN_THREAD_SAFETY=ON -DVORN_BENCH=OFF -DBUILD_TESTING=OFF

locks: deps $(LOCKS_BUILD)/CMakeCache.txt
	cmake --build $(LOCKS_BUILD) -j $(JOBS) --target vornfilesync

$(TSAN_BUILD)/CMakeCache.txt:
	cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVORN_TSAN=ON -DVORN_BENCH=OFF

tsan: deps $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target $(TSAN_TESTS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --test-dir $(TSAN_BUILD) \
	  --output-on-failure -j $(JOBS) -R '/($(subst $(eval) ,|,$(strip $(TSAN_TESTS))))$$'

# Builds only the binary, quietly (progress on one line on a terminal), then the demo's lines.
demo:
	@scripts/quiet-build $(BUILD) $(JOBS) vornfilesync
	@scripts/demo $(BUILD)/vornfilesync

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(LOCKS_BUILD)
