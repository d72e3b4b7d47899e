# The two everyday commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
HOST ?= 127.0.0.1
PORT ?= 8000
RELEASE_DIR := build/release
TEST_DIR := build/test
# The sanitizer build: unoptimised with line tables keeps every check and readable stack traces at
# a quarter of the compile time of -O2 -g (-O1 halves it); the suite waits on events, not on speed.
TEST_OPT := -O0 -g1 -DNDEBUG
TSAN_DIR := build/tsan
# The suites whose threads meet: push buffer, pull, polling, and two back ends syncing.
TSAN_TESTS := ^(PushBuffer|SyncPull|SyncV2Polling|DeviceSync)
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 60
# The page set of the extraction benchmark, which the checkout does not ship: the shared data folder
# beside the checkout holds a public article-extraction page set (<id>.html.gz) and its page URLs.
EXTRACTION_DATA ?= $(abspath $(CURDIR)/../shared/data/extraction)
EXTRACTION_PAGES ?= $(EXTRACTION_DATA)/dev
EXTRACTION_URLS ?= $(EXTRACTION_DATA)/dev-ground-truth.json

.PHONY: deps configure-release run build test tsan bench bench-report fuzz clean

deps:
	@bash scripts/install-deps.sh

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORAL_TESTS=OFF >/dev/null

# The two programs: `run` starts the back end, whose MCP set-up names the MCP program beside it.
# The benchmarks are `make bench`.
build: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target zoral-backend zoral-mcp-server

run: build
	./$(RELEASE_DIR)/zoral-backend --host $(HOST) --port $(PORT)

test: deps
	@python3 scripts/check-layers.py
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$(TEST_OPT)" -DZORAL_SANITIZE=ON -DZORAL_WERROR=ON -DZORAL_BENCH=OFF -DZORAL_UNITY=ON -DZORAL_PCH=ON >/dev/null
	@python3 scripts/check-thread-safety.py $(TEST_DIR) $(JOBS)
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@bash scripts/run-mcp-tests.sh $(TEST_DIR)/zoral-backend $(TEST_DIR)/zoral-mcp-server

# ThreadSanitizer run of the concurrent suites; not part of `test` (a build of its own). Warnings
# do not stop it: `test` holds them, and GCC 12 at -O1 with the sanitizer reports out-of-bounds
# copies inside libstdc++'s inlined string code that cannot happen.
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZORAL_TSAN=ON \
	  -DZORAL_WERROR=OFF -DZORAL_BENCH=OFF -DZORAL_UNITY=ON -DZORAL_PCH=ON >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target zoral_unit_tests zoral_api_tests
	@bash scripts/run-tsan.sh $(TSAN_DIR) '$(TSAN_TESTS)' $(JOBS)

bench: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

# Every benchmark of the Release build (shipped heap settings), then one table of every bar.
# BENCH=pattern runs only the benchmarks whose names match it; their logs go to BENCH_LOGS (else a
# new folder under TMPDIR, named at the end), their scratch under TMPDIR.
bench-report: bench
	@EXTRACTION_PAGES="$(EXTRACTION_PAGES)" EXTRACTION_URLS="$(EXTRACTION_URLS)" bash scripts/bench-report.sh $(RELEASE_DIR) $(BENCH)

# Not part of `make test`: every harness of fuzz/ built with clang, ASan and UBSan, then run for
# FUZZ_SECONDS each from its seed corpus. Inputs that found a fault are left in build/fuzz/findings.
fuzz: deps
	@cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DZORAL_FUZZ=ON -DZORAL_TESTS=OFF -DZORAL_BENCH=OFF >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_harnesses
	@bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

clean:
	rm -rf build
