# Shared by the benchmarks that measure the server beside a peer: both sides run in turns, the
# side that goes first alternating, so a burst of load on the machine or a warmer cache for the
# second runner does not decide a ratio. Figures are each side's median; the ratio is the median
# of the pair ratios (ours / theirs) with its spread (min..max).
# Source it, then:
#   pairs_run N OURS THEIRS [ARG…]   calls the functions OURS and THEIRS with ARG… N times each,
#                                   interleaved; each prints one line of figures (fields split
#                                   by spaces). Sets pairs_ours[] and pairs_theirs[].
#   pairs_field K                   "ours theirs ratio low high" for field K of those lines:
#                                   the medians, the median pair ratio and its spread
#   pairs_header CASE OURS THEIRS   the head of a table of pairs_row lines
#   pairs_row CASE K                one table line for field K

pairs_run() {
  local n=$1 ours=$2 theirs=$3 i
  shift 3
  pairs_ours=()
  pairs_theirs=()
  for (( i = 0; i < n; i++ )); do
    if (( i % 2 == 0 )); then
      pairs_ours+=("$("$ours" "$@")")
      pairs_theirs+=("$("$theirs" "$@")")
    else
      pairs_theirs+=("$("$theirs" "$@")")
      pairs_ours+=("$("$ours" "$@")")
    fi
  done
}

pairs_field() {
  local k=$1 i
  for (( i = 0; i < ${#pairs_ours[@]}; i++ )); do
    echo "$(cut -d' ' -f"$k" <<<"${pairs_ours[i]}") $(cut -d' ' -f"$k" <<<"${pairs_theirs[i]}")"
  done | awk '
    function median(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) {
        t = v[j]; v[j] = v[j - 1]; v[j - 1] = t
      }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    { n++; a[n] = $1; b[n] = $2; r[n] = ($2 > 0 ? $1 / $2 : 0) }
    END {
      if (n == 0) { print "0 0 0 0 0"; exit }
      low = r[1]; high = r[1]
      for (i = 2; i <= n; i++) { if (r[i] < low) low = r[i]; if (r[i] > high) high = r[i] }
      printf "%s %s %.3f %.3f %.3f\n", median(a, n), median(b, n), median(r, n), low, high
    }'
}

pairs_header() {
  printf '%-26s %14s %14s %8s %s\n' "$1" "$2" "$3" "ratio" "spread"
}

pairs_row() {
  local ours theirs ratio low high
  read -r ours theirs ratio low high < <(pairs_field "$2")
  printf '%-26s %14s %14s %8s %s\n' "$1" "$ours" "$theirs" "$ratio" "$low..$high"
}
