# Entry points for people and CI. `make test` is what CI runs.
JOBS ?= $(shell nproc)
TEST_DIR ?= build/test
RELEASE_DIR ?= build/release
LINT_DIR ?= build/lint
PREFIX ?= /usr/local
# ccache, when the machine has it, lets several checkouts share compiled objects.
LAUNCHER ?= $(shell command -v ccache 2>/dev/null)
SOURCES = $(shell git ls-files --cached --others --exclude-standard -- '*.cpp' '*.hpp' 2>/dev/null)

.PHONY: all deps build install demo test test-configure test-build fakes format format-check lint bench clean

all: build

deps:
	@bash scripts/install-deps

# Optimised programs, as benchmarks and users run them.
build: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELTRAX_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

# Both programs into $(PREFIX)/bin (for example `make install PREFIX=~/.local`).
install: build
	cmake --install $(RELEASE_DIR) --prefix $(PREFIX)

# `veltrax task list` on the shipped example, from a clean environment: a
# fresh HOME and nothing else of the caller's but PATH.
demo: build
	@home=$$(mktemp -d) && cd examples && \
	  env -i HOME="$$home" PATH="$$PATH" ../$(RELEASE_DIR)/veltrax/veltrax task list; \
	  status=$$?; rm -rf "$$home"; exit $$status

# The whole suite, built with AddressSanitizer and UndefinedBehaviorSanitizer.
test-configure: deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug \
	  -DVELTRAX_SANITIZE=ON -DVELTRAX_WERROR=ON -DVELTRAX_TESTS=ON \
	  $(if $(LAUNCHER),-DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER))

test-build: test-configure
	cmake --build $(TEST_DIR) -j $(JOBS)

# The loopback fakes of Linear and GitHub, in $(TEST_DIR)/tests (README:
# "Trying the hosted sources without an account").
fakes: test-configure
	cmake --build $(TEST_DIR) -j $(JOBS) --target fake-linear fake-github

test: format-check test-build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

format:
	clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run --Werror $(SOURCES) || \
	  { echo "make: run 'make format' to format the files above" >&2; exit 1; }

# clang-tidy 19: older ones cannot read the C++23 standard library of g++ 12.
# It reads the compile commands of a file-by-file configuration (no build
# needed): a batched build lists only its batches, and each file is read
# without the precompiled headers, so one that misses an include is caught.
lint: deps
	@command -v clang-tidy-19 >/dev/null || bash scripts/install-deps clang-tidy-19
	cmake -S . -B $(LINT_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRAX_TESTS=ON \
	  -DVELTRAX_UNITY=OFF -DVELTRAX_PCH=OFF >/dev/null
	clang-tidy-19 -p $(LINT_DIR) --quiet $(filter %.cpp,$(SOURCES))

# Whole-command timings over generated configurations (bench/README.md).
bench:
	bash bench/run

clean:
	rm -rf build
