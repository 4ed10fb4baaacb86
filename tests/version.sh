#!/bin/sh
# version.sh VERSION MANUAL CHANGELOG: the build's version is the one that
# the manual page's header and the Debian changelog name.
set -u
. "$(dirname "$0")/libtest.sh"

version=${1:?usage: version.sh VERSION MANUAL CHANGELOG}
manual=${2:?}
changelog=${3:?}

run_test "manual page header" assert_eq ".Os sync-tavrel-conf $version" \
  "$(grep '^\.Os' "$manual")" "header of $manual"
run_test "Debian changelog" assert_eq "$version" \
  "$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' "$changelog")" "version in $changelog"
finish_tests
