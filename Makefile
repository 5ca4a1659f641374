# Entry points: `make` builds the Linux deliverable, `make run` runs it on the
# example pedigree, `make test` builds everything and runs every test.
JOBS    ?= $(shell nproc)
CMAKE   := cmake -G Ninja -DMORVAK_WERROR=ON
WINE_ENV = WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build/windows/wineprefix
# The end-to-end cases against the Windows program, under Wine.
E2E_WINE = $(WINE_ENV) python3 tests/e2e/run_cases.py --program build/windows/morvakelstrand.exe --rules windows --wine

.PHONY: all linux windows winrules sanitize run test e2e-windows fuzz fuzz-long bench deps format format-check clean

all: linux

deps:
	@tools/deps.sh native

linux: deps
	$(CMAKE) -S . -B build/linux -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/linux -j $(JOBS)

# The same sources, natively, with the Windows rules: for the tests and the sanitizers.
winrules: deps
	$(CMAKE) -S . -B build/winrules -DCMAKE_BUILD_TYPE=Release -DMORVAK_RULES=windows >/dev/null
	cmake --build build/winrules -j $(JOBS)

windows:
	@tools/deps.sh native windows
	$(CMAKE) -S . -B build/windows -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake >/dev/null
	cmake --build build/windows -j $(JOBS)

sanitize: deps
	$(CMAKE) -S . -B build/asan-linux -DCMAKE_BUILD_TYPE=Debug -DMORVAK_SANITIZE=ON -DMORVAK_RULES=gnulinux >/dev/null
	cmake --build build/asan-linux -j $(JOBS)
	$(CMAKE) -S . -B build/asan-windows -DCMAKE_BUILD_TYPE=Debug -DMORVAK_SANITIZE=ON -DMORVAK_RULES=windows >/dev/null
	cmake --build build/asan-windows -j $(JOBS)

run: linux
	@rm -rf scratch/run && mkdir -p scratch/run
	@cp examples/PrunedPedFile1.dat scratch/run/
	@cd scratch/run && ../../build/linux/morvakelstrand; echo "exit status: $$?"
	@echo "--- scratch/run/taldrex.codes (first lines)"; head -n 8 scratch/run/taldrex.codes
	@echo "--- scratch/run/taldrex.zkv (first lines)"; head -n 12 scratch/run/taldrex.zkv

# Every C++ file the tree keeps, in the one layout of .clang-format.
CXX_FILES = $(shell git ls-files '*.cpp' '*.h' 2>/dev/null || find src tests bench -name '*.cpp' -o -name '*.h')
CLANG_FORMAT = clang-format-14

format:
	@tools/deps.sh format
	$(CLANG_FORMAT) -i $(CXX_FILES)

format-check:
	@tools/deps.sh format
	$(CLANG_FORMAT) --dry-run --Werror $(CXX_FILES)

test: format-check linux winrules windows sanitize
	cd build/linux && ctest --output-on-failure -j $(JOBS)
	cd build/winrules && ctest --output-on-failure -j $(JOBS)
	cd build/asan-linux && ctest --output-on-failure -j $(JOBS)
	cd build/asan-windows && ctest --output-on-failure -j $(JOBS)
	$(E2E_WINE)
	$(MAKE) fuzz

e2e-windows: windows
	$(E2E_WINE)

# Fuzzing and fault injection on both rule sets (tests/fuzz/run_fuzz.sh, the
# reader targets built in build/fuzz-clang): about a minute in all; fuzz-long
# runs each reader target for 10 minutes.
fuzz: sanitize
	@tools/deps.sh fuzz
	tests/fuzz/run_fuzz.sh short

fuzz-long: sanitize
	@tools/deps.sh fuzz
	tests/fuzz/run_fuzz.sh long

# build/linux holds the pedigree generator too (bench/README.md).
bench: linux
	python3 bench/run_bench.py  # its defaults: build/linux/morvakelstrand and build/linux/gen_pedigree

clean:
	rm -rf build scratch
