# Shared by the benchmark scripts: `seconds CMD...` runs the command and prints its
# wall-clock seconds; `median` prints the median of the numbers on its input.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}'
}
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
