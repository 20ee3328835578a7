# Throughput against file size for quillane and openssl; called by bench/run.sh
# with datafile and outfile set.
set terminal pngcairo size 800,500 font "DejaVu Sans,10"
set output outfile
set title "Blowfish-CBC, whole run from the page cache: quillane against openssl enc"
set logscale x 2
set logscale y 10
set xlabel "file size"
set ylabel "MB/s (size / wall time)"
set xtics ("1 KiB" 1024, "64 KiB" 65536, "1 MiB" 1048576, "16 MiB" 16777216, "256 MiB" 268435456, "1 GiB" 1073741824)
set grid
set xrange [768:1610612736]
set key left top
plot datafile using 1:2 with linespoints lw 2 pt 7 title "quillane -e", \
     datafile using 1:3 with linespoints lw 2 pt 5 title "openssl enc", \
     datafile using 1:4 with linespoints lw 2 pt 9 title "quillane -d (every usable CPU)", \
     datafile using 1:5 with linespoints lw 2 pt 11 title "openssl enc -d"
