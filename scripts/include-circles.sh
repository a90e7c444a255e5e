#!/usr/bin/env bash
# Lists the include circles of the tree (or of the given subtrees): cycles
# among the project's own files and among its folders, read from the
# #include lines. Exit 1 with the circles printed when there are any, 0
# otherwise. See scripts/include_circles.py for the rules.
#
#   bash scripts/include-circles.sh                 # the whole tree
#   bash scripts/include-circles.sh collection feeds
set -euo pipefail
exec python3 "$(dirname "$0")/include_circles.py" "$@"
