# make run   installs what is missing, builds, forges the sample archive and runs the self-check runner.
# make test  installs what is missing, builds and runs the whole suite under the release and asan presets.

PRESETS ?= release asan
FIXTURE := dats/assets.mva

.PHONY: all deps build run test test-% build-% clean format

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

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build
