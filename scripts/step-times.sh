# Sourced by scripts/check and .ci/run: each step's wall time and the processor time (user +
# system) of the programs it waited for, read from this shell's own counters (no process is
# started to read them): "step NAME: W s wall, C s processor". On N cores a run takes about
# the processor total / N. step_mark starts a step; step_done NAME ends it, prints its line
# and keeps it in step_lines, and starts the next.
step_lines=()
step_mark() {
  local stat
  read -r -a stat </proc/$$/stat
  step_wall=$EPOCHREALTIME step_ticks=$((stat[15] + stat[16]))
}
step_done() {
  local name=$1 wall=$step_wall ticks=$step_ticks line
  step_mark
  line=$(awk -v a="$wall" -v b="$step_wall" -v t=$((step_ticks - ticks)) -v hz="$(getconf CLK_TCK)" -v n="$name" \
    'BEGIN { printf "step %s: %.1f s wall, %.1f s processor", n, b - a, t / hz }')
  echo "$line"
  step_lines+=("$line")
}
