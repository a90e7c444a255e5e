#!/usr/bin/env bash
# lintian on the package built from this tree: no error and no warning
# (packaging/debian/lintian-overrides says why each overridden one is so,
# and an override that no longer matches is reported too).
#
#   lintian_check.sh BUILD_DIR
set -euo pipefail

fail() { echo "lintian check: $*" >&2; exit 1; }

build=${1:?usage: lintian_check.sh BUILD_DIR}
command -v lintian >/dev/null || fail "lintian is missing (scripts/install-deps.sh)"
command -v cpack >/dev/null || fail "cpack is missing"
work=$(mktemp -d /tmp/halvex_lintian.XXXXXX)
trap 'rm -rf "$work"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack failed"; }
deb=$(ls "$work"/pkg/halvex_*.deb) || fail "cpack made no .deb"
ls "$work"/pkg/halvex-dbgsym_*.ddeb >/dev/null 2>&1 || fail "cpack made no debug symbols package"
# lintian's exit status counts errors only; warnings and unused overrides
# are read from its report.
report=$(lintian --info --display-info "$deb" 2>&1) || true
echo "$report"
bad=$(grep -E '^(E|W): |unused-override' <<<"$report" || true)
[ -z "$bad" ] || fail "lintian reports: $bad"
echo "lintian check: ok"
