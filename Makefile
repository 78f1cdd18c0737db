# make run   installs what is missing, builds, forges the sample archive and runs the self-check runner.
# make test  installs what is missing, builds and runs the whole suite under the release and asan presets.

PRESETS ?= release asan
FIXTURE := dats/assets.mva

FUZZ_SECONDS ?= 600
FUZZ_JOBS ?= 2
FUZZ_TARGETS := archive_open lookup_agreement namespace_bytes decode_records text_decode writer_roundtrip \
                layered_mount harness_cli unpack_path read_asset

.PHONY: all deps build run test test-% build-% clean format fuzz fuzz-deps bench

all: build

deps:
	@scripts/install-deps

build-%: deps
	@cmake --preset $* >/dev/null
	@cmake --build --preset $*

build: build-release

$(FIXTURE): | build-release
	@mkdir -p dats
	@build/release/tools/mva/mva forge $(FIXTURE)

run: build-release
	@test -f $(FIXTURE) || $(MAKE) --no-print-directory $(FIXTURE)
	@build/release/libs/marrowvale-content/marrowvale-selfcheck

test-%: build-%
	@ctest --preset $* -j 2

test: deps
	@set -e; for p in $(PRESETS); do echo "== $$p =="; $(MAKE) --no-print-directory test-$$p; done

fuzz-deps:
	@MARROWVALE_FUZZ_DEPS=1 scripts/install-deps

# Runs every fuzz target for FUZZ_SECONDS (two at a time); findings land in build/fuzz/findings.
fuzz: fuzz-deps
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

# Builds the benchmarks in release mode, runs them and writes bench/RESULTS.md.
bench: build-bench
	@build/bench/bench/marrowvale_bench --benchmark_out=build/bench/results.json --benchmark_out_format=json
	@python3 bench/report.py build/bench/results.json bench/RESULTS.md >/dev/null
	@build/bench/bench/marrowvale_http_bench build/bench/http >>bench/RESULTS.md
	@echo "wrote bench/RESULTS.md"

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
