# Draws docs/vault-scaling.png from vault_bench's CSV output: the median load
# and save time against the number of entries, log-log, with the time that
# 300 MB/s of vault file would allow. scripts/plot-vault runs the benchmark
# and calls this; to redraw from the committed data alone, from the top of
# the checkout:
#
#   gnuplot docs/plot-vault.gp
#
# or with other files: gnuplot -e "csv='in.csv'; png='out.png'" docs/plot-vault.gp
# Needs gnuplot 5 with the pngcairo terminal (Debian: gnuplot-nox).

if (!exists("csv")) csv = "docs/vault-scaling.csv"
if (!exists("png")) png = "docs/vault-scaling.png"

set datafile separator comma
set terminal pngcairo size 900,600 font "sans,11"
set output png

# Rows are named like BM_VaultLoad/1000/real_time_median; the number between
# the first two slashes is the entry count.
series(s, name) = strstrt(s, name . "/") == 1 && strstrt(s, "_median") > 0
tail(s) = s[strstrt(s, "/") + 1:]
entries(s) = strstrt(tail(s), "/") > 1 ? real(tail(s)[1:strstrt(tail(s), "/") - 1]) : NaN

# Column 3 is real_time, in ms (the benchmarks report in milliseconds);
# column 11 is the file_MB counter, the file size in 10^6 bytes. The rows of
# each series go into a table of their own first, so that the lines join.
set table $load
plot csv using (entries(strcol(1))):3:($11 / 300 * 1000) with table \
    if series(strcol(1), "BM_VaultLoad")
set table $save
plot csv using (entries(strcol(1))):3 with table if series(strcol(1), "BM_VaultSave")
unset table
set datafile separator whitespace  # the tables are not CSV

set title "Vault load and save time (median of 3 runs)"
set xlabel "entries"
set ylabel "time (ms)"
set logscale xy
set format x "10^{%L}"
set format y "10^{%L}"
set xrange [500:2000000]
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left box opaque
plot $load using 1:2 with linespoints lw 2 pt 7 title "load: check + decode + decipher", \
     $save using 1:2 with linespoints lw 2 pt 5 title "save: encipher + encode", \
     $load using 1:3 with lines dt 2 lw 1.5 lc rgb "#888888" title "target: 300 MB/s of vault file"
