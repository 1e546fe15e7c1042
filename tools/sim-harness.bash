# Sourced by bash scripts that run tavex-portal-sim as a program (bench/run-bench,
# tests/router/run-e2e): start it on free loopback ports, read its ports, read back its record of
# every exchange with the verdict it gave, stop it. Everything stays on 127.0.0.1.
#
#   sim_start PROGRAM WORK_DIR   starts PROGRAM with WORK_DIR/scenario.json (written by the
#                                caller), its log in WORK_DIR/portal.log; waits for its ports
#   sim_port NAME                one port: probe, gateway, tls, ntp, update, push
#   sim_record_count             exchanges recorded so far
#   sim_check_since BEFORE N WHAT  fails (exit 1) unless the exchanges after the first BEFORE are
#                                N in number and all accepted
#   sim_stop                     ends it (also from an EXIT trap; safe to call twice)
# A caller names itself in messages with sim_who (default: the script's name).

sim_pid="" sim_dir=""
sim_who=${sim_who:-$(basename "$0")}

sim_start() {  # PROGRAM WORK_DIR
  sim_dir=$2
  # --duration: the simulator ends by itself should the caller be killed before its cleanup.
  "$1" --scenario "$sim_dir/scenario.json" --ports-file "$sim_dir/ports.json" \
    --log "$sim_dir/portal.log" --duration 1800 >"$sim_dir/sim.out" 2>&1 &
  sim_pid=$!
  for _ in $(seq 1 100); do
    [[ -s $sim_dir/ports.json ]] && return 0
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      cat "$sim_dir/sim.out" >&2
      echo "$sim_who: the simulator did not start" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "$sim_who: the simulator did not start within 10 s" >&2
  exit 1
}

sim_stop() {
  if [[ -n $sim_pid ]] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  sim_pid=""
}

sim_port() { sed -E "s/.*\"$1\": ([0-9]+).*/\\1/" "$sim_dir/ports.json"; }

# The record headers ("HH:MM:SS.mmm #N service ... [verdict]"), one a line.
sim_records() { grep -E '^[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]+ #[0-9]+ ' "$sim_dir/portal.log" || true; }
sim_record_count() { sim_records | wc -l; }

sim_check_since() {  # BEFORE EXPECTED WHAT
  local got bad
  for _ in $(seq 1 50); do  # the update report may land a moment after the command ends
    got=$(($(sim_record_count) - $1))
    ((got >= $2)) && break
    sleep 0.02
  done
  bad=$(sim_records | tail -n +"$(($1 + 1))" | grep -v '\[ok\]$' || true)
  if ((got != $2)) || [[ -n $bad ]]; then
    echo "$sim_who: $3: the simulator saw $got exchanges (expected $2)${bad:+, not all accepted:}" >&2
    [[ -n $bad ]] && printf '  %s\n' "$bad" >&2
    exit 1
  fi
}
