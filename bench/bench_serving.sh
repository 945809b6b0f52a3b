#!/usr/bin/env bash
# OrxShare as a user runs it (its request log on, its console echo going somewhere) serving "/GetFile"
# against nginx configured from this machine's /etc/nginx/nginx.conf (worker_processes, access log,
# sendfile), both serving the same 1 MiB and 1 KiB files to wrk -t2 -c100. Three places for the echo:
# a file, /dev/null and journald through systemd-cat (as the unit's standard output goes there). The
# sides take turns, round after round; before each measurement the served bytes are checked with curl
# and sha1sum, and after it the share's log must hold a "Requested" line for every request wrk saw
# answered and no "[Buffer Overflow]". Prints requests/s medians (min-max) and the ratio to nginx.
# When no journald runs, one is started in a private mount namespace for the run (needs root).
# Usage: bench_serving [ROUNDS [SECONDS [MODES]]]   (5 rounds of 5 s, MODES "file null journal")
set -euo pipefail

rounds=${1:-5}
seconds=${2:-5}
modes=${3:-file null journal}
here=$(cd "$(dirname "$0")" && pwd)
share_binary=${ORX_SHARE:-$here/OrxShare}

# journald for the journal mode: the machine's own, or a private one that leaves the host untouched.
if [[ $modes == *journal* && ! -S /run/systemd/journal/stdout && -z ${ORX_PRIVATE_JOURNAL:-} ]]; then
  if [[ $(id -u) != 0 ]]; then
    echo "bench_serving: no journald runs here; run as root to start a private one, or leave out 'journal'" >&2
    exit 2
  fi
  exec env ORX_PRIVATE_JOURNAL=1 unshare -m --propagation private "$0" "$@"
fi
journald_pid=""
if [[ -n ${ORX_PRIVATE_JOURNAL:-} ]]; then
  mkdir -p /run/systemd /var/log/journal
  mount -t tmpfs tmpfs /run/systemd
  mount -t tmpfs tmpfs /var/log/journal
  mkdir -p /run/systemd/journal
  /lib/systemd/systemd-journald &
  journald_pid=$!
  for _ in $(seq 100); do [[ -S /run/systemd/journal/stdout ]] && break; sleep 0.1; done
elif [[ $modes == *journal* ]]; then
  journald_pid=$(pidof systemd-journald || true)
fi

work=$(mktemp -d /tmp/bench_serving.XXXXXX)
chmod 755 "$work"
share_pid=""
nginx_pid=""
cleanup() {
  [[ -n $share_pid ]] && kill -TERM "$share_pid" 2>/dev/null && wait "$share_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill -QUIT "$nginx_pid" 2>/dev/null
  [[ -n ${ORX_PRIVATE_JOURNAL:-} && -n $journald_pid ]] && kill "$journald_pid" 2>/dev/null && wait "$journald_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

folder=$work/share
mkdir -p "$folder" "$work/nginx"
cp "$share_binary" "$folder/OrxShare"
head -c 1048576 /dev/urandom >"$folder/big.bin"
head -c 1024 /dev/urandom >"$folder/small.bin"
chmod 644 "$folder"/*.bin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx with the directives of the machine's configuration, its pid file, logs and server block ours.
nginx_port=$(free_port)
sed -e '/^\s*#/d' -e '/^\s*include \/etc\/nginx\/\(conf.d\|sites-enabled\)/d' \
    -e "s|^\(\s*pid\s\).*|\1$work/nginx/nginx.pid;|" \
    -e "s|^\(\s*error_log\s\).*|\1$work/nginx/error.log;|" \
    -e "s|^\(\s*access_log\s\).*|\1$work/nginx/access.log;|" \
    -e "s|^\(\s*http\s*{\)|\1\n\tserver { listen 127.0.0.1:$nginx_port; root $folder; }|" \
    /etc/nginx/nginx.conf >"$work/nginx/nginx.conf"
nginx -c "$work/nginx/nginx.conf" -g 'daemon off;' 2>"$work/nginx/stderr" &
nginx_pid=$!

sha1_of() { sha1sum "$1" | cut -d' ' -f1; }
served_sha1() { curl -sf -A wHttpClient "$1" | sha1sum | cut -d' ' -f1; }

wait_for() { # url
  for _ in $(seq 200); do curl -sf -o /dev/null -A wHttpClient "$1" && return 0; sleep 0.05; done
  echo "bench_serving: $1 does not answer" >&2
  exit 1
}

start_share() { # mode
  share_port=$(free_port)
  rm -rf "$folder/_logs"
  case $1 in
    file) "$folder/OrxShare" --port "$share_port" >"$work/echo.txt" 2>&1 & ;;
    null) "$folder/OrxShare" --port "$share_port" >/dev/null 2>&1 & ;;
    journal) systemd-cat -t OrxShare "$folder/OrxShare" --port "$share_port" & ;;
  esac
  share_pid=$!
}

stop_share() {
  kill -TERM "$share_pid"
  wait "$share_pid" || true
  share_pid=""
}

cpu_ticks() { [[ -n $1 ]] && awk '{print $14 + $15}' "/proc/$1/stat" || echo 0; }

run_wrk() { # url -> "rate completed"
  local out
  out=$(wrk -t2 -c100 -d"${seconds}s" -H 'User-Agent: wHttpClient' "$1" 2>&1)
  if grep -q -e 'Non-2xx' -e 'Socket errors' <<<"$out"; then
    echo "bench_serving: wrk saw errors on $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  echo "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out") $(awk '/requests in/ {print $1}' <<<"$out")"
}

# The log must hold a line for every answered request, none dropped.
check_log() { # completed, what was measured
  local logged dropped
  logged=$(cat "$folder"/_logs/OrxShare/*.log | grep -c '\[wHttpShare\] Requested\. ' || true)
  dropped=$(cat "$folder"/_logs/OrxShare/*.log | grep -c '^\[Buffer Overflow\]' || true)
  if ((logged < $1 || dropped > 0)); then
    echo "bench_serving: $2: the log holds $logged request lines for $1 answered requests; lines dropped $dropped times" >&2
    [[ -n ${ORX_KEEP_GOING:-} ]] || exit 1
  fi
}

declare -A rates journald_cpu
for name in big.bin small.bin; do
  file=$folder/$name
  size=$(stat -c %s "$file")
  digest=$(sha1_of "$file")
  nginx_url="http://127.0.0.1:$nginx_port/$name"
  wait_for "$nginx_url"
  [[ $(served_sha1 "$nginx_url") == "$digest" ]] || { echo "bench_serving: nginx serves $name wrongly" >&2; exit 1; }
  for ((round = 0; round < rounds; round++)); do
    for mode in $modes; do
      start_share "$mode"
      share_url="http://127.0.0.1:$share_port/GetFile?hash=$digest&size=$size"
      wait_for "$share_url"
      [[ $(served_sha1 "$share_url") == "$digest" ]] || { echo "bench_serving: OrxShare serves $name wrongly" >&2; exit 1; }
      before=$(cpu_ticks "$journald_pid")
      result=$(run_wrk "$share_url")
      read -r rate completed <<<"$result"
      after=$(cpu_ticks "$journald_pid")
      stop_share
      check_log "$completed" "$name, echo $mode"
      rates[$name,$mode]+="$rate "
      [[ $mode == journal ]] && journald_cpu[$name]+="$(((after - before) * 100 / $(getconf CLK_TCK) / seconds)) "
      result=$(run_wrk "$nginx_url")
      read -r rate _ <<<"$result"
      rates[$name,nginx]+="$rate "
    done
  done
done

spread() { # values -> "median min max"
  tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -g | awk '{v[NR]=$1} END {printf "%.0f %.0f %.0f\n", v[int((NR+1)/2)], v[1], v[NR]}'
}

echo "requests/s under wrk -t2 -c100 -d${seconds}s, median (min-max) of $rounds rounds, sides in turns"
for name in big.bin small.bin; do
  read -r nginx_median nginx_low nginx_high < <(spread "${rates[$name,nginx]}")
  printf '%s (%s bytes)\n  nginx                %7s (%s-%s)\n' "$name" "$(stat -c %s "$folder/$name")" \
    "$nginx_median" "$nginx_low" "$nginx_high"
  for mode in $modes; do
    read -r median low high < <(spread "${rates[$name,$mode]}")
    printf '  OrxShare echo %-7s%7s (%s-%s)  %.2fx nginx' "$mode" "$median" "$low" "$high" \
      "$(awk -v a="$median" -v b="$nginx_median" 'BEGIN {print a / b}')"
    [[ $mode == journal ]] && printf ', journald %s%% of a core' "$(spread "${journald_cpu[$name]}" | cut -d' ' -f1)"
    printf '\n'
  done
done
