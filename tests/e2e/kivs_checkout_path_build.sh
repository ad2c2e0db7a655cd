#!/usr/bin/env bash
# A checkout whose path holds a blank, "&" and glob characters builds as any other: the tree as a
# clone has it, copied to "<tmp>/j5 kivs&x[1]*?/j5kivs", is configured there by scripts/build.sh,
# beside a folder "j5 kivs&x1?*" whose name that path would match as a pattern, holding sources
# that fail to compile, and the program's schema link and the key-service SDK's tests are built.
# Then:
#   - the build's custom commands take the path as data: the schema link points into the copy,
#     and nothing was made outside it (a shell reading "&" made "<tmp>/j5 kivs" before);
#   - the source globs read the path as data: no file of the other folder is compiled, and the
#     copy builds exactly the objects the source tree does;
#   - the SDK's tests, which start its programs through a shell, pass there;
#   - build.sh refuses, before CMake runs, a checkout whose path holds a character CMake or ccache
#     cannot take (";" here), naming it.
# (The whole suite in such a checkout is what scripts/test.sh runs there.) Arguments: the source
# tree and the build directory, whose objects are compared.
set -euo pipefail
src=$1
build=$2
for tool in git cmake ninja; do
  command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d /tmp/kivs-checkout-path.XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# copy_tree DEST: the source tree's tracked and new files, as a clone has them.
copy_tree() {
  mkdir -p -- "$1"
  git -C "$src" ls-files -z --cached --others --exclude-standard \
    | (cd "$src" && tar --null --no-recursion --ignore-failed-read -T - -cf - 2>/dev/null) | tar -C "$1" -xf -
}
checkout=$work/places/j5\ kivs\&x[1]*?/j5kivs
copy_tree "$checkout"
# What the checkout's path matches as a pattern: sources that must never be compiled here.
decoy=$work/places/j5\ kivs\&x1?*/j5kivs
mkdir -p "$decoy/cpp/base" "$decoy/tests/base" "$decoy/tests/decoy"
for f in "$decoy/cpp/base/kivs_decoy.cpp" "$decoy/tests/base/kivs_decoy_test.cpp" "$decoy/tests/decoy/kivs_decoy_test.cpp"; do
  printf '#error "compiled from a folder the checkout'"'"'s path matches as a pattern"\n' >"$f"
done
before=$(cd "$work/places" && ls -A)

KIVS_BUILD_DIR=$checkout/build bash "$checkout/scripts/build.sh" --target kivs_schema_link kivs_tests_zvl \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "the checkout at $checkout did not build"; }
[ "$(readlink "$checkout/build/sql/j5kivs.sql")" = "$checkout/sql/j5kivs.sql" ] \
  || fail "the schema link leads to $(readlink "$checkout/build/sql/j5kivs.sql" || echo nothing)"
[ "$(cd "$work/places" && ls -A)" = "$before" ] || fail "the build made something beside the checkout: $(cd "$work/places" && ls -A)"
if grep -rl "kivs_decoy" "$checkout/build/build.ninja"; then fail "the build compiles the other folder's sources"; fi
# The objects each tree builds, named relative to its build directory.
objects() { grep -o '^build [^:]*\.o:' "$1/build.ninja" | sort; }
[ "$(objects "$checkout/build")" = "$(objects "$build")" ] || fail "the checkout builds other sources than the source tree:
$(diff <(objects "$build") <(objects "$checkout/build") | head -n 20)"
# The key-service SDK's tests, which run its programs through a shell.
(cd "$checkout/build" && exec tests/zvl/kivs_tests_zvl --gtest_brief=1) >"$work/tests.log" 2>&1 \
  || { tail -n 40 "$work/tests.log" >&2; fail "the SDK's tests fail in the checkout at $checkout"; }

# A path CMake cannot configure in is named before CMake runs.
odd=$work/semi\;colon/j5kivs
copy_tree "$odd"
status=0
KIVS_BUILD_DIR=$odd/build bash "$odd/scripts/build.sh" >"$work/odd.log" 2>&1 || status=$?
[ "$status" -ne 0 ] || fail "a checkout whose path holds ; was built"
grep -qF "build.sh: the path $odd holds ;" "$work/odd.log" || fail "no message naming the character: $(cat "$work/odd.log")"
[ ! -e "$odd/build" ] || fail "CMake ran in a checkout whose path holds ;"
echo "a checkout at $checkout builds and passes its base tests"
