# The two everyday commands: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
HOST ?= 127.0.0.1
PORT ?= 8000
RELEASE_DIR := build/release
TEST_DIR := build/test

.PHONY: deps configure-release run build test bench clean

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
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORAL_SANITIZE=ON -DZORAL_WERROR=ON -DZORAL_BENCH=OFF -DZORAL_UNITY=ON -DZORAL_PCH=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300
	@bash scripts/run-mcp-tests.sh $(TEST_DIR)/zoral-backend $(TEST_DIR)/zoral-mcp-server

bench: configure-release
	@cmake --build $(RELEASE_DIR) -j $(JOBS)

clean:
	rm -rf build
