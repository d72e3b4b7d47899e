# The two everyday commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
HOST ?= 127.0.0.1
PORT ?= 8000
RELEASE_DIR := build/release
TEST_DIR := build/test
TSAN_DIR := build/tsan
# The suites whose threads meet: push buffer, pull, polling, and two back ends syncing.
TSAN_TESTS := ^(PushBuffer|SyncPull|SyncV2Polling|DeviceSync)

.PHONY: deps configure-release run build test tsan bench clean

deps:
	@bash scripts/install-deps.sh

configure-release: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORAL_TESTS=OFF >/dev/null

# Only the program that `run` starts; the benchmarks are `make bench`.
build: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target zoral-backend

run: build
	./$(RELEASE_DIR)/zoral-backend --host $(HOST) --port $(PORT)

test: deps
	@python3 scripts/check-layers.py
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORAL_SANITIZE=ON -DZORAL_WERROR=ON -DZORAL_BENCH=OFF >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@bash scripts/run-mcp-tests.sh $(TEST_DIR)/zoral-backend $(TEST_DIR)/zoral-mcp-server

# ThreadSanitizer run of the concurrent suites; not part of `test` (a build of its own).
tsan: deps
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DZORAL_TSAN=ON \
	  -DZORAL_WERROR=ON -DZORAL_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target zoral_unit_tests zoral_api_tests
	@cd $(TSAN_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600 -R '$(TSAN_TESTS)'

bench: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

clean:
	rm -rf build
