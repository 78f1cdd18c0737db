# make run   installs what it needs, builds the libraries, mva and the runner only, forges the
#            sample archive and runs the self-check runner.
# make test  installs what it needs, builds everything and runs the whole suite under the release
#            and asan presets.
# make test-windows cross-builds the windows preset with MinGW-w64 and runs its tests under Wine.
# make python builds the C interface and installs the Python package into the virtual environment
#            VENV (.venv), made with Debian's python3 when missing.
# make docs  redraws docs/architecture.svg from docs/architecture.dot (graphviz).

PRESETS ?= release asan
FIXTURE := dats/assets.mva

FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
FUZZ_TARGETS := archive_open lookup_agreement namespace_bytes decode_records text_decode writer_roundtrip \
                layered_mount harness_cli unpack_path read_asset signed_mount

.PHONY: all deps-% build build-% run test test-% test-windows bench-windows clean format fuzz bench python docs

all: build

# scripts/install-deps installs what one target needs: run, test, bench or fuzz.
deps-%:
	@scripts/install-deps $*

# One preset, configured with its tests and built whole.
build-%: deps-test
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*

build: build-release

# Without the tests (whose configuration needs their packages), and only the two programs.
run: deps-run
	@cmake --preset release -DMARROWVALE_BUILD_TESTS=OFF >/dev/null
	@cmake --build --preset release --target mva marrowvale-selfcheck
	@test -f $(FIXTURE) || { mkdir -p $(dir $(FIXTURE)) && build/release/tools/mva/mva forge $(FIXTURE); }
	@build/release/libs/marrowvale-content/marrowvale-selfcheck

VENV ?= .venv
python: deps-python
	@cmake --preset release -DMARROWVALE_BUILD_TESTS=OFF >/dev/null
	@cmake --build --preset release --target marrowvale_c
	@scripts/install-python $(VENV)

# The architecture picture, drawn from its text source; commit both.
docs: deps-docs
	@dot -Tsvg docs/architecture.dot -o docs/architecture.svg

test-%: build-%
	@ctest --preset $* -j 2

# The Windows build (MinGW-w64) and its tests under Wine, in a prefix inside the build folder
# made without the Mono and Gecko installers, so that nothing waits on a prompt. The Linux
# build's mva is built too: the archives of the two must be the same bytes.
WINE_ENV := WINEPREFIX=$(CURDIR)/build/windows/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" DISPLAY=
test-windows: deps-test deps-windows
	@cmake --preset release >/dev/null
	@cmake --build --preset release --target mva
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows
	@scripts/wine-prefix build/windows/wineprefix
	@ctest --preset windows; status=$$?; $(WINE_ENV) wineserver -k 2>/dev/null; exit $$status

# Packing and point reads of the Windows build under Wine beside the Linux build's, as a
# section of bench/RESULTS.md (printed; paste it there).
bench-windows: deps-bench deps-windows
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench --target marrowvale_platform_bench
	@cmake --preset windows -DMARROWVALE_BUILD_BENCH=ON >/dev/null
	@cmake --build --preset windows --target marrowvale_platform_bench
	@scripts/wine-prefix build/windows/wineprefix
	@$(WINE_ENV) bench/wine.sh build/bench/bench/marrowvale_platform_bench \
	  build/windows/bench/marrowvale_platform_bench.exe build/bench/platform

test: deps-test
	@set -e; for p in $(PRESETS); do echo "== $$p =="; $(MAKE) --no-print-directory test-$$p; done

# Runs every fuzz target for FUZZ_SECONDS (two at a time); findings land in build/fuzz/findings.
fuzz: deps-fuzz
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@build/fuzz/fuzz/fuzz_make_corpus build/fuzz/corpus >/dev/null
	@mkdir -p build/fuzz/findings build/fuzz/logs
	@printf '%s\n' $(FUZZ_TARGETS) | xargs -P $(FUZZ_JOBS) -I{} sh -c \
	  'build/fuzz/fuzz/fuzz_{} build/fuzz/corpus/{} fuzz/regressions/{} -max_total_time=$(FUZZ_SECONDS) \
	     -rss_limit_mb=1024 -timeout=25 -malloc_limit_mb=64 -print_final_stats=1 \
	     -artifact_prefix=build/fuzz/findings/{}- >build/fuzz/logs/{}.log 2>&1 \
	   && echo "fuzz {}: $$(grep -E "^(stat::number_of_executed_units|#[0-9]+.*DONE)" build/fuzz/logs/{}.log | tail -2 | tr "\n" " ")" \
	   || { echo "fuzz {}: FINDING, see build/fuzz/logs/{}.log"; tail -40 build/fuzz/logs/{}.log; exit 1; }'

# Builds the benchmarks in release mode, runs each BENCH_REPETITIONS times interleaved in random
# order, then the cold reads in a process of their own (as root only), then decoding in a process of
# its own, then the HTTP figures, then the instructions of a read through the C and C++
# interfaces (callgrind), then the explorer's page times and memory, then the Python package
# against zipfile and sqlite3 on the main set's 2 KiB payloads (bench/python_reads.py), writes
# bench/RESULTS.md and prints where each figure stands against its goal.
BENCH_REPETITIONS ?= 5
bench: deps-bench deps-python
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench
	@build/bench/bench/marrowvale_bench --benchmark_filter=-BM_Cold --benchmark_repetitions=$(BENCH_REPETITIONS) \
	  --benchmark_enable_random_interleaving=true --benchmark_out=build/bench/results.json \
	  --benchmark_out_format=json
	@build/bench/bench/marrowvale_bench --benchmark_filter=BM_Cold --benchmark_out=build/bench/cold.json \
	  --benchmark_out_format=json
	@build/bench/bench/marrowvale_bench --benchmark_filter='BM_(Decode|Decompress)_' --benchmark_context=run=alone \
	  --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_enable_random_interleaving=true \
	  --benchmark_out=build/bench/decode-alone.json --benchmark_out_format=json
	@build/bench/bench/marrowvale_http_bench $(CURDIR)/build/bench/http >build/bench/http.md
	@bench/c_overhead.sh build/bench/bench/marrowvale_c_overhead | tee build/bench/c_overhead.md
	@build/bench/bench/marrowvale_serve_bench $(CURDIR)/build/bench/serve | tee build/bench/serve.md
	@MARROWVALE_BENCH_DIR=$(CURDIR)/build/bench/python-set MARROWVALE_BENCH_LARGE=0 \
	  build/bench/bench/marrowvale_bench --benchmark_filter='BM_Read2K_Cpp(File|Mapped)$$' \
	  --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_out=build/bench/python-cpp.json \
	  --benchmark_out_format=json >/dev/null
	@MARROWVALE_C_LIBRARY_DIR=$(CURDIR)/build/bench/libs/marrowvale-c scripts/install-python build/bench/venv
	@BENCH_REPETITIONS=$(BENCH_REPETITIONS) build/bench/venv/bin/python bench/python_reads.py \
	  build/bench/python-set/set-$${MARROWVALE_BENCH_ENTRIES:-100000}/set.mva build/bench/python-cpp.json \
	  | tee build/bench/python.md
	@rm -rf build/bench/python-set
	@python3 bench/report.py build/bench/results.json bench/RESULTS.md build/bench/cold.json \
	  build/bench/decode-alone.json build/bench/http.md build/bench/c_overhead.md build/bench/serve.md \
	  build/bench/python.md
