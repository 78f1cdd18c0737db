#!/usr/bin/env bash
# Installs the package into a scratch prefix, moves the prefix elsewhere (the
# package must not depend on where it was installed), checks what it holds,
# runs the installed programs, and builds and runs a consumer project (C++ and
# C) against it twice: through find_package(marrowvale) and through pkg-config.
#
# usage: check-install.sh SOURCE VERSION CXX [--man] --build BUILD_DIR
#        check-install.sh SOURCE VERSION CXX [--man] --shared
# --build installs an existing build tree (static libraries); --shared first
# configures and builds SOURCE with BUILD_SHARED_LIBS=ON, without tests and
# without optimisation (what is checked is the package, and -O0 builds fastest),
# and with a C interface that opens no URLs, so that both of its forms are checked.
# --man: the build made the man pages, so the prefix must hold them.
set -euo pipefail
source=$1 version=$2 cxx=$3
shift 3
man=0
[[ ${1:-} == --man ]] && { man=1; shift; }
mode=$1 arg=${2:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
ok() { echo "ok: $*"; }
soversion=${version%.*}

if [[ $mode == --shared ]]; then
  build=$work/build-shared
  start=$SECONDS
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE= \
    -DBUILD_SHARED_LIBS=ON -DMARROWVALE_BUILD_TESTS=OFF -DMARROWVALE_C_HTTP=OFF >"$work/configure.log" ||
    { cat "$work/configure.log"; fail "configuring the shared build"; }
  cmake --build "$build" -j 2 >"$work/build.log" || { tail -50 "$work/build.log"; fail "the shared build"; }
  ok "shared build of the installed targets in $((SECONDS - start))s"
else
  build=$arg
fi

cmake --install "$build" --prefix "$work/stage" >/dev/null
mkdir "$work/moved"
mv "$work/stage" "$work/moved/prefix"
prefix=$work/moved/prefix
pc=$(find "$prefix" -name marrowvale.pc)
[[ -n $pc ]] || fail "no marrowvale.pc installed"
libdir=$(dirname "$(dirname "$pc")")

# Only the public libraries, their headers and the two programs.
for lib in common dat http content; do
  if [[ $mode == --shared ]]; then
    so=$libdir/libmarrowvale_$lib.so
    [[ -L $so && -f $so.$version ]] || fail "$so and $so.$version"
    soname=$(readelf -d "$so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [[ $soname == "libmarrowvale_$lib.so.$soversion" ]] || fail "SONAME of libmarrowvale_$lib is '$soname'"
  else
    [[ -f $libdir/libmarrowvale_$lib.a ]] || fail "no libmarrowvale_$lib.a"
  fi
  [[ -d $prefix/include/marrowvale/$lib ]] || fail "no include/marrowvale/$lib"
done
[[ $mode == --shared ]] || [[ -z $(find "$prefix" -name '*.so*' ! -name 'libmarrowvale_c.so*') ]] ||
  fail "shared libraries in a static install"
ok "libraries$([[ $mode == --shared ]] && echo ", SONAME libmarrowvale_*.so.$soversion")"

# The C interface: always one shared library, named for the minor version,
# exporting its mv_ functions and nothing else; libcurl only with URLs built in.
c_so=$libdir/libmarrowvale_c.so
[[ -L $c_so && -f $c_so.$version ]] || fail "$c_so and $c_so.$version"
soname=$(readelf -d "$c_so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[[ $soname == "libmarrowvale_c.so.$soversion" ]] || fail "SONAME of libmarrowvale_c is '$soname'"
[[ -f $prefix/include/marrowvale/marrowvale.h ]] || fail "no include/marrowvale/marrowvale.h"
strays=$(nm -D --defined-only "$c_so" | awk '$3 !~ /^mv_/ { print $3 }')
[[ -z $strays ]] || fail "libmarrowvale_c exports more than mv_ functions: $strays"
exports=$(nm -D --defined-only "$c_so" | wc -l)
c_pc=$libdir/pkgconfig/marrowvale-c.pc
[[ -f $c_pc ]] || fail "no marrowvale-c.pc installed"
if grep -q '^Requires.private:.*libcurl' "$c_pc"; then
  LD_LIBRARY_PATH=$libdir ldd "$c_so" | grep libcurl >/dev/null || fail "libmarrowvale_c has HTTP but no libcurl"
else
  ! LD_LIBRARY_PATH=$libdir ldd "$c_so" | grep libcurl >/dev/null || fail "libmarrowvale_c links libcurl without HTTP"
fi
ok "libmarrowvale_c.so.$soversion exports $exports mv_ functions and nothing else"
strays=$(find "$prefix" -iname '*forge*' -o -iname '*harness*')
[[ -z $strays ]] || fail "test-only parts installed: $strays"
! grep -rqE 'marrowvale::(forge|harness)|marrowvale_(forge|harness)' "$libdir/cmake" || fail "the CMake export names forge or harness"
[[ $(ls "$prefix/include") == marrowvale ]] || fail "include/ holds more than marrowvale/: $(ls "$prefix/include")"
# Implementation details stay out of the contract.
details=$(grep -rlE 'available_processors|remove_temporary_files|MVA_LOOKUP_|validate_utf8|decompress_zstd' \
  "$prefix/include" || true)
[[ -z $details ]] || fail "installed headers declare implementation details: $details"
[[ $(ls "$prefix/bin" | tr '\n' ' ') == "marrowvale-selfcheck mva " ]] || fail "bin/ holds $(ls "$prefix/bin")"
ok "nothing test-only installed"

# The programs run from the moved prefix and say their version. mva names no
# build or source tree; the runner keeps one path, the fixture's place beside
# the sources, which the environment overrides.
[[ $("$prefix/bin/mva" --version) == "mva $version" ]] || fail "mva --version: $("$prefix/bin/mva" --version)"
[[ $("$prefix/bin/mva" -V) == "mva $version" ]] || fail "mva -V"
[[ $("$prefix/bin/marrowvale-selfcheck" --version) == "marrowvale-selfcheck $version" ]] ||
  fail "marrowvale-selfcheck --version: $("$prefix/bin/marrowvale-selfcheck" --version)"
[[ $("$prefix/bin/marrowvale-selfcheck" -V) == "marrowvale-selfcheck $version" ]] || fail "marrowvale-selfcheck -V"
! grep -qF "$source" "$prefix/bin/mva" || fail "mva holds the path $source"
for program in mva marrowvale-selfcheck; do
  ! grep -qF "$build" "$prefix/bin/$program" || fail "$program holds the path $build"
done
mkdir "$work/run"
absent=$work/absent/assets.mva
(cd "$work/run" && MARROWVALE_SELFCHECK_FIXTURE=$absent "$prefix/bin/marrowvale-selfcheck" --test-threads 1 \
  --no-capture >out 2>err) || fail "the runner without a fixture: $(cat "$work/run/out" "$work/run/err")"
grep -q "test result: ok. 7 passed" "$work/run/out" || fail "runner without a fixture: $(cat "$work/run/out")"
[[ $(grep -cxF "skipping content repository fixture test; missing repo-local $absent" "$work/run/err") == 4 ]] ||
  fail "four notices: $(cat "$work/run/err")"
"$prefix/bin/mva" forge "$work/fixture.mva" >/dev/null
MARROWVALE_SELFCHECK_FIXTURE=$work/fixture.mva "$prefix/bin/marrowvale-selfcheck" --no-capture \
  >"$work/run/out" 2>"$work/run/err" || fail "the runner with a fixture: $(cat "$work/run/out")"
grep -q "test result: ok. 7 passed" "$work/run/out" && [[ ! -s $work/run/err ]] ||
  fail "runner with a fixture: $(cat "$work/run/out" "$work/run/err")"
ok "programs: --version, the runner with and without a fixture"

if [[ $man == 1 ]]; then
  for program in mva marrowvale-selfcheck; do
    page=$prefix/share/man/man1/$program.1
    [[ -f $page ]] || fail "no man page $page"
    upper=$(tr '[:lower:]' '[:upper:]' <<<"$program")
    grep -q "^\.TH \"\?$upper\"\? \"1\" .*\"$program $version\"" "$page" || fail "$page: $(grep '^\.TH' "$page")"
    grep -qF -- '\-\-version' "$page" || fail "$page lists no --version"
  done
  grep -q 'MARROWVALE_SELFCHECK_FIXTURE' "$prefix/share/man/man1/marrowvale-selfcheck.1" ||
    fail "the runner's page does not name its fixture setting"
  ok "man pages"
fi

# A consumer through find_package.
cmake -S "$source/tests/install/consumer" -B "$work/consumer" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >"$work/consumer.log" ||
  { cat "$work/consumer.log"; fail "configuring the consumer"; }
cmake --build "$work/consumer" >>"$work/consumer.log" || { cat "$work/consumer.log"; fail "building the consumer"; }
mkdir "$work/data-cmake"
"$work/consumer/consumer" "$work/data-cmake" "$version" || fail "the CMake consumer"
"$work/consumer/consumer_http" || fail "the CMake consumer of the HTTP layer"

# The same consumer through pkg-config, with the flags it gives.
export PKG_CONFIG_PATH=$libdir/pkgconfig
[[ $(pkg-config --modversion marrowvale) == "$version" ]] || fail "pkg-config --modversion"
# shellcheck disable=SC2046 # the flags are words
"$cxx" -o "$work/consumer-pc" "$source/tests/install/consumer/main.cpp" $(pkg-config --cflags --libs marrowvale) ||
  fail "building the consumer with pkg-config's flags: $(pkg-config --cflags --libs marrowvale)"
mkdir "$work/data-pc"
LD_LIBRARY_PATH=$libdir "$work/consumer-pc" "$work/data-pc" "$version" || fail "the pkg-config consumer"
# shellcheck disable=SC2046
"$cxx" -o "$work/consumer-http-pc" "$source/tests/install/consumer/http_main.cpp" \
  $(pkg-config --cflags --libs marrowvale-http) ||
  fail "building the HTTP consumer with pkg-config's flags: $(pkg-config --cflags --libs marrowvale-http)"
LD_LIBRARY_PATH=$libdir "$work/consumer-http-pc" || fail "the pkg-config consumer of the HTTP layer"

# The C consumer, through pkg-config with strict C99 and through the CMake target.
# shellcheck disable=SC2046
cc -std=c99 -pedantic -Wall -Wextra -Werror -o "$work/consumer-c-pc" \
  "$source/libs/marrowvale-c/tests/c_consumer.c" $(pkg-config --cflags --libs marrowvale-c) ||
  fail "building the C consumer with pkg-config's flags: $(pkg-config --cflags --libs marrowvale-c)"
for c_consumer in "$work/consumer-c-pc" "$work/consumer/consumer_c"; do
  data=$(mktemp -d "$work/data-c.XXXXXX")
  LD_LIBRARY_PATH=$libdir "$c_consumer" "$data" >"$work/c-consumer.log" ||
    { cat "$work/c-consumer.log"; fail "the C consumer $c_consumer"; }
done
readelf -d "$work/consumer-c-pc" | grep "NEEDED.*\[libmarrowvale_c.so.$soversion\]" >/dev/null ||
  fail "the C consumer is not linked to libmarrowvale_c.so.$soversion"
ok "the C consumer, built with pkg-config and with CMake"

# Mounting paths links no HTTP client; the HTTP layer does.
for consumer in "$work/consumer/consumer" "$work/consumer-pc" "$prefix/bin/marrowvale-selfcheck"; do
  ! LD_LIBRARY_PATH=$libdir ldd "$consumer" | grep libcurl >/dev/null || fail "$consumer links libcurl"
done
for consumer in "$work/consumer/consumer_http" "$work/consumer-http-pc"; do
  LD_LIBRARY_PATH=$libdir ldd "$consumer" | grep libcurl >/dev/null || fail "$consumer does not link libcurl"
done
ok "path-only consumers and the runner link no libcurl; HTTP consumers do"

if [[ $mode == --shared ]]; then
  for consumer in "$work/consumer/consumer" "$work/consumer-pc" "$prefix/bin/mva"; do
    readelf -d "$consumer" | grep "NEEDED.*\[libmarrowvale_content.so.$soversion\]" >/dev/null ||
      fail "$consumer is not linked to libmarrowvale_content.so.$soversion"
  done
  ok "the consumers and mva use the shared libraries"
fi
echo "install check passed"
