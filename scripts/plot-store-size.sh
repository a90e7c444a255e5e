#!/usr/bin/env bash
# The plot of bench/store_size_bench.cc's sweep: records per second on new
# and on seen URLs, and the resident set, against the number of URLs in the
# store (log scale), from the file STORE_SWEEP_DAT names; with a second file,
# that run (an earlier build) is drawn beside it, dashed.
#
#   plot-store-size.sh PNG DAT [EARLIER_DAT [EARLIER_LABEL]]
set -euo pipefail
png=$1 dat=$2 earlier=${3:-} label=${4:-earlier build}
plots_rate="\"$dat\" using 1:(\$2/1000) with linespoints lw 2 pt 7 lc rgb '#4a7ab0' title 'new URLs', \
  \"$dat\" using 1:(\$3/1000) with linespoints lw 2 pt 5 lc rgb '#c0504d' title 'seen URLs'"
plots_rss="\"$dat\" using 1:4 with linespoints lw 2 pt 7 lc rgb '#4a7ab0' title 'RSS', \
  \"$dat\" using 1:6 with linespoints lw 1 pt 6 lc rgb '#9bbb59' title 'of it file-backed'"
if [ -n "$earlier" ]; then
  plots_rate="$plots_rate, \"$earlier\" using 1:(\$2/1000) with linespoints dt 2 pt 6 lc rgb '#4a7ab0' title 'new URLs, $label', \
    \"$earlier\" using 1:(\$3/1000) with linespoints dt 2 pt 4 lc rgb '#c0504d' title 'seen URLs, $label'"
  plots_rss="$plots_rss, \"$earlier\" using 1:4 with linespoints dt 2 pt 6 lc rgb '#4a7ab0' title 'RSS, $label', \
    \"$earlier\" using 1:6 with linespoints dt 2 pt 6 lc rgb '#9bbb59' title 'file-backed, $label'"
fi
gnuplot <<GP
set terminal pngcairo size 1100,480 font "DejaVu Sans,10"
set output "$png"
set multiplot layout 1,2 title "Collection analysis against the size of the learnt store (10-parameter requests)"
set logscale x
set grid
set xlabel "URLs in the store"
set key top right
set ylabel "thousand records per second"
set yrange [0:*]
plot $plots_rate
set ylabel "MiB"
set key top left
plot $plots_rss
unset multiplot
GP
