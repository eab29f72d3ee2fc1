# The two commands a newcomer needs:
#   make run   installs what is missing, builds and starts the softphone
#   make test  installs what is missing, builds and runs every test
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test clean

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the program and its two libraries: no tests, fuzz targets or benchmarks.
run: configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target softphone softphone_core pjsua-wrapper
	./$(BUILD_DIR)/bin/softphone $(ARGS)

test: build
	./scripts/run-tests.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
