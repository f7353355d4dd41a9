# Draws docs/vault-scaling.png, two panels against the number of entries,
# log-log:
# - time: the in-process load and save of vault_bench (median of 3, from
#   docs/vault-scaling.csv), and the whole program's list and create runs
#   (median of scripts/bench's runs, from docs/program-scaling.csv), with a
#   line of growth in proportion to the entries through the list run at 10^6;
# - peak resident memory of the whole program's list and create runs, with
#   the vault file's size and the bound of 1.25 x file + 32 MiB.
# scripts/plot-vault and scripts/bench call this; to redraw from the
# committed data alone, from the top of the checkout:
#
#   gnuplot docs/plot-vault.gp
#
# or with other files:
#   gnuplot -e "csv='in.csv'; program='p.csv'; png='out.png'" docs/plot-vault.gp
# Needs gnuplot 5 with the pngcairo terminal (Debian: gnuplot-nox).

if (!exists("csv")) csv = "docs/vault-scaling.csv"
if (!exists("program")) program = "docs/program-scaling.csv"
if (!exists("png")) png = "docs/vault-scaling.png"

set datafile separator comma
set terminal pngcairo size 1400,600 font "sans,11"
set output png

# vault_bench rows are named like BM_VaultLoad/1000/real_time_median; the
# number between the first two slashes is the entry count.
series(s, name) = strstrt(s, name . "/") == 1 && strstrt(s, "_median") > 0
tail(s) = s[strstrt(s, "/") + 1:]
entries(s) = strstrt(tail(s), "/") > 1 ? real(tail(s)[1:strstrt(tail(s), "/") - 1]) : NaN

# Column 3 is real_time in ms. The rows of each series go into a table of
# their own first, so that the lines join.
set table $load separator comma
plot csv using (entries(strcol(1))):3 with table if series(strcol(1), "BM_VaultLoad")
set table $save separator comma
plot csv using (entries(strcol(1))):3 with table if series(strcol(1), "BM_VaultSave")
unset table

# program-scaling.csv: entries,file_bytes,list_s,list_peak_kib,create_s,create_peak_kib
stats program using ($1 == 1000000 ? $3 : 0) every ::1 nooutput name "L"
list_at_1e6 = L_max

set multiplot layout 1,2
set logscale xy
set format x "10^{%L}"
set xrange [500:20000000]
set grid xtics ytics mxtics mytics lc rgb "#dddddd"
set key top left box opaque
set xlabel "entries"

set title "Time"
set ylabel "time (ms)"
set format y "10^{%L}"
plot program using 1:($3 * 1000) every ::1 with linespoints lw 2 pt 7 \
         title "program: log in, list every entry, quit", \
     program using 1:($5 * 1000) every ::1 with linespoints lw 2 pt 5 \
         title "program: log in, create one entry, quit", \
     $load using 1:2 with linespoints lw 1.5 pt 6 dt 3 title "in process: load (check + decipher)", \
     $save using 1:2 with linespoints lw 1.5 pt 4 dt 3 title "in process: encipher all + encode", \
     [1000:20000000] list_at_1e6 * 1000 * x / 1e6 with lines dt 2 lw 1.5 lc rgb "#888888" \
         title "in proportion to the entries"

set title "Peak resident memory of the whole process"
set ylabel "MiB"
set format y "%g"
plot program using 1:($4 / 1024) every ::1 with linespoints lw 2 pt 7 title "list run", \
     program using 1:($6 / 1024) every ::1 with linespoints lw 2 pt 5 title "create run", \
     program using 1:($2 / 1048576) every ::1 with lines lw 1.5 lc rgb "#444444" title "vault file", \
     program using 1:(1.25 * $2 / 1048576 + 32) every ::1 with lines dt 2 lw 1.5 \
         lc rgb "#888888" title "list run's bound: 1.25 x file + 32 MiB"
unset multiplot
