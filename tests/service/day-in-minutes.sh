#!/usr/bin/env bash
# A day of a site in minutes: the real service (vantrel-timelapse: the shipped program on a clock
# that runs RATE times as fast), platform-sim as the platform and meter-sim as the field, on
# 127.0.0.1, through a day and a bit of the service's time (by default 12:00 to 12:10 the next day):
# hourly device-list reloads and submissions, clock settings, hourly readings, the logs' day roll.
#
# The field: a gateway carrying two meters that answer at once, a slow one (its replies come a while
# after each request) and a late one (its replies are held until the gateway is next asked about
# another meter: they arrive after its command was given up, while another meter's command is in
# flight); three meters with their own 4G link, one of which drops its link and connects again every
# DROP seconds. All day long the script sends platform commands to every meter, at least one every
# few minutes of the service's time to each 4G meter, so some arrive around every hourly reload.
#
# At the end it checks:
#   - every command got exactly one answer, the right one: its command code, and for a 0811 the
#     balance of the meter it was sent to (meter-sim --balance-from-serial: each meter's own); the
#     late meter's commands are given up ("转发失败[设备无回应]"), and the commands sent to another
#     meter while its late replies arrive are answered by that meter's own reply (a late reply
#     answers nothing); a command to a prompt meter is given up only when the loaded machine held
#     its reply back past the gate, at most 1 in 50;
#   - the two 4G meters that stay connected were never "连接已断开" but between the service's
#     cut-off of their link (after a command given up) and their next registration: never because
#     of an hourly reload;
#   - every meter's reading was stored (t_b_device) and submitted every hour (platform-sim);
#   - the logs rolled at midnight: a gzip-compressed SYS_*.log.gz holding the first day, a SYS.log
#     starting with the new day's "[yyyy-mm-dd]" line, every log of the first day still there.
# It prints a summary with the figures.
#
# Usage: day-in-minutes.sh VANTREL_TIMELAPSE PLATFORM_SIM METER_SIM SOAK_CONTROL
# Environment: VANTREL_DAY_RATE (default 180 on a machine of 4 processors or more, a day in about 8
# minutes; 120 on fewer, about 12 minutes; see below), VANTREL_DAY_HOURS (default 24; the run lasts
# that many hours and 10 minutes of the service's time; the day roll is checked from 12),
# VANTREL_E2E_KEEP=1 keeps the work folder.
#
# The rate: a 4G meter's command is sent once and given up after 3.5 s of the service's time (a
# gateway's after three sends 3 s apart), 19 ms of real time at 180, 29 ms at 120. The round trip
# from the service's write to the reply's decoding takes under 1 ms of real time (half of them) to
# 6 ms (1 in 100) on a loaded 2-core machine, and the service's clock stands still while the process
# is held up (LapseClock.h). The field is another process, though, and on two processors that the
# builds beside this run keep busy, meter-sim itself was held up past 19 ms again and again: each
# time the service gave the command up and closed the meter's link, as it must for a meter that
# stops answering. Hence the slower rate where processors are few.
#
# The field never gives up its links (meter-sim's limits set past anything a day can reach): a
# stable 4G meter whose link the service cut for a late reply connects again at once. Each failing
# check says whether what it saw comes from the field (meter-sim gave up, or answered too late on a
# loaded machine) or from the service (a frame the field never received, a clock setting not queued
# while the meter was connected, a command answered twice or not at all).
set -euo pipefail
timelapse=$1 platform_sim=$2 meter_sim=$3 control=$4
default_rate=180
(($(nproc) < 4)) && default_rate=120
rate=${VANTREL_DAY_RATE:-$default_rate}
hours=${VANTREL_DAY_HOURS:-24}
drop_seconds=${VANTREL_DAY_DROP_SECONDS:-20}

work=$(mktemp -d /tmp/vantrel-day-XXXXXX)
home=$work/home
prepose=P7300
gateway_serial=DAY00001
gateway_id=0D0A01
meter_a=210000001101    # way 0: answers at once
meter_b=210000001102    # way 1: answers at once
meter_slow=210000001103 # way 2: answers a while after each request
meter_late=210000001104 # way 3: answers only when the gateway is next asked about another meter
g4_a=981000002201       # own 4G link, stays connected
g4_b=981000002202       # own 4G link, stays connected
g4_drop=981000002203    # own 4G link, drops and connects again every $drop_seconds s
stable_4g=("$g4_a" "$g4_b")
all_meters=("$meter_a" "$meter_b" "$meter_slow" "$meter_late" "$g4_a" "$g4_b" "$g4_drop")
# meter-sim --balance-from-serial: 1000.00 plus the serial's last four digits.
balance_of() { printf '%d.00' $((1000 + 10#${1: -4})); }
sim_pid='' svc_pid='' field_pid=''
failed=0
# A meter must answer within a few milliseconds of real time (the service's dispatch gates are
# seconds of its time), so the three programs of the run get a higher priority than the builds
# beside them, where allowed: each in a session of its own, whose scheduling group (autogroup, when
# the kernel has them: nice values only weigh within a group) and process get nice -10.
prioritised() {  # prioritised PROGRAM FILE: FILE runs PROGRAM so, with its arguments
  cat >"$2" <<EOF
#!/bin/sh
[ "\$1" = --in-own-session ] || exec setsid "\$0" --in-own-session "\$@"
shift
echo -10 >/proc/self/autogroup 2>/dev/null || true
exec nice -n -10 "$1" "\$@"
EOF
  chmod +x "$2"
}

say() { echo "day-in-minutes: $*"; }
die() { echo "day-in-minutes: FAIL: $*" >&2; failed=1; exit 1; }
# A check that fails as a command (set -e) says where, instead of ending the run without a word.
trap 'echo "day-in-minutes: FAIL: the command at line $LINENO failed" >&2' ERR
source "$(dirname "${BASH_SOURCE[0]}")/service-test-lib.sh"


trap 'site_cleanup $? day-in-minutes SYS Business WS GATAWAY DEVICE -- field.out field.err vantrel.err sim.err verify.out' EXIT

# ---- the service's clock: it starts at 12:00 today and runs $rate times as fast.
start_text="$(date +%F) 12:00:00"
start_epoch=$(date -d "$start_text" +%s)
end_epoch=$((start_epoch + hours * 3600 + 600))
day2=$(date -d "@$((start_epoch + 86400))" +%F)
# The programs as the site helpers start them, with their priority (exec: the PID is the program's).
printf '#!/bin/sh\nexec "%s" --time-rate %s --time-start "%s" --time-file "%s" "$@"\n' "$timelapse" "$rate" "$start_text" \
  "$work/service-time" >"$work/timelapse"
chmod +x "$work/timelapse"
vantrel=$work/vantrel
prioritised "$work/timelapse" "$vantrel"
prioritised "$platform_sim" "$work/platform-sim"
prioritised "$meter_sim" "$work/meter-sim"
# The service's time now, in seconds since the epoch (vantrel-timelapse writes it every 20 ms).
service_now() {
  local t=''
  [[ -f $work/service-time ]] && read -r t <"$work/service-time"
  echo "${t:-$start_epoch}"
}
service_text() { date -d "@$(service_now)" '+%F %T'; }

# ---- the platform, its device list and heartbeat reply (readings hourly, clocks every 2 hours; no
# platform time, so the service keeps its own clock)
site_launch_platform "$work/platform-sim"
site_post /heartbeat '{"code":200,"msg":"成功","intermeterreadval":60,"updateeletime":120,"jumpcleartime":180,"data":{}}' \
  >/dev/null || die "platform-sim refused the heartbeat reply"
fleet=(--gateway-serial "$gateway_serial" --gateway-id "$gateway_id" --gateway-meter "$meter_a:0"
       --gateway-meter "$meter_b:1" --gateway-meter "$meter_slow:2" --gateway-meter "$meter_late:3"
       --meter-4g "$g4_a" --meter-4g "$g4_b" --meter-4g "$g4_drop" --balance-from-serial)
"$meter_sim" "${fleet[@]}" --write-devices "$work/devices.json" || die "meter-sim could not write the device list"
site_post /meters "$(cat "$work/devices.json")" | grep -q '"ok":true' || die "platform-sim refused the meter list"

# ---- the service: three sends per command, so a meter has three gates to answer in
site_init_home "$prepose"
site_set_ini OTHER iReTrySendCount 3
site_start_service
say "rate $rate: $hours h 10 min of the service's time from $start_text in about $(((end_epoch - start_epoch) / rate)) s"
say "platform-sim on $sim_port (control $control_port), vantrel on $gateway_port and $device_port"
wait_for_log Business "[HTTP]重载设备信息 - 成功" 60
site_wait_platform_link 30

# ---- the field
# The slow meter answers after a third of a gateway's send gate (3 s of the service's time).
slow_ms=$((1000 / rate + 1))
"$work/meter-sim" --gateway-port "$gateway_port" --device-port "$device_port" "${fleet[@]}" \
  --late "$meter_late" --slow-meter "$meter_slow:$slow_ms" --drop-every "$g4_drop:$drop_seconds" \
  --reconnect-limit 1000000 --connect-tries 1000000 --max-seconds $(((end_epoch - start_epoch) / rate + 300)) >"$work/field.out" 2>"$work/field.err" &
field_pid=$!
wait_for_log Business "[TCP]收到网关上报信息 - SN[BR-$gateway_serial] ID[$gateway_id]" 30
for sn in "$g4_a" "$g4_b" "$g4_drop"; do wait_for_log Business "[TCP]收到电表终端上报信息 - SN[$sn]" 30; done
say "gateway and 4G meters registered at $(service_text) (service time)"

# ---- the day: commands to every meter, all day long
sent=$work/sent.tsv
: >"$sent"
n=0
send() {  # send METER COMMAND EXPECTED_CODE EXPECTED_MSG
  local action reply extra='' road=-
  n=$((n + 1))
  action=DAY-$(printf %05d "$n")-$2-$1
  if [[ $2 == 0811 ]]; then extra=',"road":"1100","dataNum":1' road=1100; fi
  reply=$(site_post /send "{\"action\":\"$action\",\"preposeCode\":\"$prepose\",\"data\":{\"electricDeviceNum\":\"$1\",\"command\":\"$2\"$extra}}") || reply=''
  [[ $reply == *'"sent":1'* ]] || die "command $action not delivered to the service: $reply"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$action" "$2" "$1" "$road" "$3" "$4" "$(balance_of "$1")" >>"$sent"
}
code_of() { ((tick % 2)) && echo 0811 || echo 0311; }
# What a prompt meter's command may get besides a success: a loaded machine can hold the meter's
# reply back past the dispatch gate (tens of milliseconds now and then), and the service then gives
# the command up; a 4G meter whose command was given up has its link closed by the service, and is
# "连接已断开" until it has connected again. Both are counted and bounded below, and a 连接已断开 must
# follow such a cut.
no_answer='转发失败[设备无回应]'
prompt() {  # prompt METER: the expected code and msg of a command to a meter that answers at once
  if [[ $1 == 98* ]]; then echo "* $no_answer|设备[$1]连接已断开"; else echo "* $no_answer"; fi
}
send_prompt() {  # send_prompt METER COMMAND
  local expected
  expected=$(prompt "$1")
  send "$1" "$2" "${expected%% *}" "${expected#* }"
}

tick=0 next_report=0 first_day_logs=''
# The service's clock stands still while it is held up, so the day may take longer than planned:
# up to twice, and two minutes (within the TIMEOUT of the ctest registration: 2 x 725 s + 120 at 120).
real_deadline=$((SECONDS + 2 * (end_epoch - start_epoch) / rate + 120))
day_started=$SECONDS service_started=$(service_now)
while :; do
  now=$(service_now)
  ((now < end_epoch)) || break
  ((SECONDS < real_deadline)) || die "the service's clock reached only $(service_text) by the deadline"
  kill -0 "$svc_pid" 2>/dev/null || die "vantrel ended at $(service_text) (service time)"
  kill -0 "$field_pid" 2>/dev/null || die "meter-sim ended at $(service_text) (service time)"
  tick=$((tick + 1))
  # The 4G meters that stay connected, at every tick (a few minutes of the service's time apart).
  for sn in "${stable_4g[@]}"; do send_prompt "$sn" "$(code_of)"; done
  # The gateway's meters in turn, and the meter whose link drops (any answer: its link may be down).
  case $((tick % 4)) in
    0) send_prompt "$meter_a" "$(code_of)" ;;
    1) send_prompt "$meter_b" "$(code_of)" ;;
    2) send_prompt "$meter_slow" "$(code_of)" ;;
    3) send "$g4_drop" "$(code_of)" '*' '*' ;;
  esac
  # Every tenth tick the late meter, then at once a command to another meter on its gateway: the
  # late meter's replies come while that command is in flight, and must not answer it.
  if ((tick % 10 == 5)); then
    send "$meter_late" "$( ((tick / 10 % 2)) && echo 0811 || echo 0311)" 401 "$no_answer"
    send_prompt "$meter_b" 0811
  fi
  if ((now >= next_report)); then
    say "$(date -d "@$now" '+%F %T') (service time): $n commands sent"
    next_report=$((now + 3 * 3600))
  fi
  # The logs of the first day, seen in its last hour.
  if [[ -z $first_day_logs && $(date -d "@$now" '+%F %H') == "$(date -d "@$start_epoch" +%F) 23" ]]; then
    first_day_logs=$(cd "$home/log" && ls -- *.log | grep -v '_[0-9]' | sed 's/\.log$//' | tr '\n' ' ')
  fi
  sleep 0.25
done
day_seconds=$((SECONDS - day_started))
say "the day is over at $(service_text) (service time): $n commands sent in $day_seconds s (the service's time ran $(((now - service_started) / (day_seconds > 0 ? day_seconds : 1))) times as fast); waiting for the last answers"

# ---- every command answered once, the right answer
state() { site_post /state >"$work/state.json" || die "platform-sim does not answer"; }
for ((i = 0; i < 60 * 5; i++)); do
  state
  read -r answered total < <("$control" verify "$work/state.json" "$sent" --count-only) || true
  [[ ${answered:-0} == "${total:-x}" ]] && break
  sleep 0.2
done
sleep 1  # a second answer would follow at once
state
"$control" verify "$work/state.json" "$sent" >"$work/verify.out" || { cat "$work/verify.out" >&2; die "not every command got exactly one right answer"; }
verify_line=$(grep '^commands sent=' "$work/verify.out")

business=$(all_log_text Business)
# The late meter's replies arrived while another meter's command was in flight, and answered nothing.
mismatched=$(grep -cF "[TCP]应答与在途指令不符" <<<"$business" || true)
((mismatched > 0)) || die "no late reply ever arrived while another meter's command was in flight"
# A prompt meter answers out of turn only after the machine held its reply back past its command's
# gate (counted below): the command was then sent again (each send is answered) or given up, and a
# reply arrives while the next command is in flight. So an out-of-turn reply of a meter other than
# the late one is explained when a command to that meter (the platform's or the collection's own)
# was handed out more than once, or never answered by a reply.
answered_numbers=$(grep -oP '\[TCP\]转发数据 -> WS - 编号\[\K[^]]*' <<<"$business" | sort -u)
# (A grep that finds nothing fails its pipeline under pipefail: each one here may rightly find nothing.)
unexplained=$({ grep -F "[TCP]应答与在途指令不符" <<<"$business" || true; } | { grep -v "应答 表号\[$meter_late\]" || true; } |
  while IFS= read -r line; do
    m=$(sed -n 's/.*应答 表号\[\([0-9]*\)\].*/\1/p' <<<"$line")
    handed=$({ grep -F "[TASK]取出队列 - 编号[" <<<"$business" || true; } | { grep -F "\"electricDeviceNum\":\"$m\"" || true; } |
      { grep -oP '取出队列 - 编号\[\K[^]]*' || true; } | sort)
    resent=$(uniq -d <<<"$handed" | awk 'NR == 1')
    unanswered=$(uniq <<<"$handed" | comm -23 - <(printf '%s\n' "$answered_numbers") | awk 'NR == 1')
    [[ -n $resent || -n $unanswered ]] || echo "$line"
  done)
[[ -z $unexplained ]] ||
  die "a reply of another meter than the late one, each of whose commands went out once and was answered, came out of turn: $(head -n 3 <<<"$unexplained")"
given_up=$(grep -cP "^DAY-\d+-\d+-$meter_late\t" "$sent" || true)

# ---- whose fault: the field's or the service's
# meter-sim gives a link up only past limits a day cannot reach (set above): a link given up is the
# field's fault (it could not connect, or lost its link more than a million times), not the
# service's, and every check after it would only repeat that.
field_gave_up=$(grep -hF 'giving up' "$work/field.out" "$work/field.err" | head -n 3 || true)
[[ -z $field_gave_up ]] || die "the field (meter-sim) gave a link up, a fault of the field, not of the service: $field_gave_up"
# What the field saw of a 4G meter: the frames the service took from the meter's queue and wrote
# (each once: a 4G command is not sent again) against the frames meter-sim received for it and
# answered. When they agree, every frame reached the meter and was answered, so a command given up
# was answered too late for its gate: the machine held the field or the reply back. When the field
# received fewer, the service lost frames it says it wrote.
field_of_4g() {  # field_of_4g SN: "SENT RECEIVED ANSWERED"
  local sent_frames received answered
  sent_frames=$({ grep -F "[TASK]取出队列 - 编号[" <<<"$business" || true; } | grep -cF "\"electricDeviceNum\":\"$1\"" || true)
  received=$(grep -cP "^\s*[\d.]+ 4g rx [0-9A-F]{4} meter=$1 " "$work/field.out" || true)
  answered=$(grep -P "^\s*[\d.]+ 4g rx [0-9A-F]{4} meter=$1 " "$work/field.out" | grep -cF -- '-> reply' || true)
  echo "$sent_frames $received $answered"
}
# A sentence on the field's part in what happened to 4G meter SN (for a failing check).
field_note() {  # field_note SN
  local f cuts
  read -r -a f < <(field_of_4g "$1")
  cuts=$({ grep -F "强制断开连接" <<<"$business" || true; } | grep -cF "SN[$1]" || true)
  cuts=$((cuts + $({ all_log_text DEVICE | grep -F "强制断开连接" || true; } | grep -cF "SN[$1]" || true)))
  if ((f[1] < f[0])); then
    echo "the service took ${f[0]} commands for $1 from its queue but the field received only ${f[1]} frames: a fault of the service (frames lost)"
  elif ((f[2] < f[1])); then
    echo "the field received ${f[1]} frames for $1 and answered only ${f[2]}: a fault of the field"
  else
    echo "the field received and answered every one of the ${f[0]} frames the service wrote to $1; the service cut its link $cuts times after a reply came too late for its gate (the machine held the field back; rate $rate)"
  fi
}

# ---- the prompt meters' commands given up because the machine held a reply back: at most 1 in 50
prompt_sent=$(grep -cvP "^DAY-\d+-\d+-($meter_late|$g4_drop)\t" "$sent" || true)
timing_given_up=$(grep -F "[WS]写入发送队列 - 成功 - {\"action\":\"DAY-" <<<"$business" | grep -F "\"msg\":\"$no_answer\"" |
  grep -vcF -e "-$meter_late\"" -e "-$g4_drop\"" || true)
((timing_given_up * 50 <= prompt_sent)) ||
  die "$timing_given_up of $prompt_sent commands to meters that answer at once were given up: more than the machine's load explains; $(field_note "$g4_a"); $(field_note "$g4_b")"

# ---- the 4G meters that stayed connected were never unreachable: a 连接已断开 only after the service
# cut the link (a command given up) and before the meter registered again; never at a reload
cut_offs=0 unreachable=0
for sn in "${stable_4g[@]}"; do
  # Business.log and DEVICE.log merged in time order (day, time of day; DEVICE first at the same ms).
  verdict=$({ all_log_text DEVICE | awk -v d="[$day2]" -v src=0 '$0 == d { day = 1 } { print day + 0, substr($0, 2, 12), src, $0 }'
              awk -v d="[$day2]" -v src=1 '$0 == d { day = 1 } { print day + 0, substr($0, 2, 12), src, $0 }' <<<"$business"; } |
    sort -s -k1,1n -k2,2 -k3,3n |
    awk -v sn="$sn" '
      index($0, "强制断开连接") && index($0, "SN[" sn "]") { down = 1; cuts++ }
      index($0, "[TCP]收到电表终端上报信息 - SN[" sn "]") { down = 0 }
      index($0, "丢弃数据 - 设备[" sn "]连接已断开") { refused++; if (!down) { bad++; if (!first) first = $0 } }
      END { printf "%d %d %d %s\n", cuts, refused, bad, first }')
  read -r cuts refused bad first <<<"$verdict"
  ((bad == 0)) || die "the 4G meter $sn, connected, was answered 连接已断开 $bad times, the first: $first"
  cut_offs=$((cut_offs + cuts)) unreachable=$((unreachable + refused))
done
reloads=$(grep -cF "[HTTP]重载设备信息 - 成功" <<<"$business" || true)
((reloads >= hours)) || die "$reloads device-list reloads in $hours hours"
commands_4g=$(grep -cP "\t($g4_a|$g4_b)\t" "$sent" || true)

# ---- clock settings: every two hours for the gateway (broadcast) and each 4G meter
clock_gateway=$(grep -cF "[TaskThread/CollectData]更新时钟 - 压入队列成功 - 网关[$gateway_id]" <<<"$business" || true)
((clock_gateway >= hours / 2 - 1)) || die "the gateway's clock was set $clock_gateway times in $hours hours"
clock_4g=0
for sn in "${stable_4g[@]}"; do
  c=$(grep -cF "[TaskThread/CollectData]更新时钟 - 压入队列成功 - 网关[$sn]" <<<"$business" || true)
  if ((c < hours / 2 - 1)); then
    note=$(field_note "$sn")
    # A field that answered everything connects again half a second after each cut: the meter was
    # there for every setting the service should have queued.
    [[ $note == "the field received and answered every"* ]] && note="a fault of the service: $note, and connected again each time"
    die "the clock of the 4G meter $sn was set $c times in $hours hours; $note"
  fi
  clock_4g=$((clock_4g + c))
done

# ---- readings: stored hourly and submitted hourly
"$control" readings "$work/state.json" >"$work/readings.tsv"
submissions=$(cut -f1 "$work/readings.tsv" | sort -un | wc -l)
((submissions >= hours)) || die "$submissions submissions of readings in $hours hours"
stored_total=0
now=$(service_now)
for sn in "${all_meters[@]}"; do
  times=$(awk -F'\t' -v sn="$sn" '$2 == sn { print $3 }' "$work/readings.tsv" | sort -u)
  count=$(grep -c . <<<"$times" || true)
  # The readings are hourly; the one submitted first may be the start's, and the last hour's may
  # not be submitted yet.
  ((count >= hours - 2)) || die "meter $sn: $count distinct readings submitted in $hours hours: $(tr '\n' ' ' <<<"$times")"
  # No gap of more than 90 minutes between two submitted readings (an hour, and the time a reading
  # waits for its turn on the link). The late meter's readings are its late replies, stored when
  # they come, up to half an hour later: 120 minutes.
  gap=$(while read -r t; do date -d "$t" +%s; done <<<"$times" | awk 'NR > 1 && $1 - p > max { max = $1 - p } { p = $1 } END { print max + 0 }')
  most=90
  [[ $sn == "$meter_late" ]] && most=120
  ((gap <= most * 60)) || die "meter $sn: the submitted readings are $((gap / 60)) minutes apart at most, not within $most"
  collect=$(sqlite3 "$home/config/vantrel.db" "SELECT CollectTime FROM t_b_device WHERE SN = '$sn' AND CollectJson IS NOT NULL AND CollectJson <> ''")
  [[ -n $collect ]] || die "meter $sn: no reading in t_b_device"
  age=$((now - $(date -d "$collect" +%s)))
  ((age <= 5400)) || die "meter $sn: the reading in t_b_device is from $collect, $((age / 60)) minutes before the end"
  stored_total=$((stored_total + count))
done
submitted_total=$(wc -l <"$work/readings.tsv")

# ---- the logs rolled at midnight, and none was removed (a run of 12 hours or more reaches it)
roll_checks() {
rolled_sys=$(cd "$home/log" && ls SYS_"${day2//-/}"*.log.gz 2>/dev/null | head -n 1 || true)
[[ -n $rolled_sys ]] || die "no rolled SYS_${day2//-/}….log.gz: $(ls "$home/log" | tr '\n' ' ')"
gzip -t "$home/log/$rolled_sys" || die "$rolled_sys is not a whole gzip file"
gzip -dc "$home/log/$rolled_sys" | iconv -f UTF-16LE -t UTF-8 | tr -d '\r' >"$work/sys-day1.txt"
grep -qF "TCP端口[$gateway_port]-开启" "$work/sys-day1.txt" || die "$rolled_sys does not hold the first day's start"
! grep -qxF "[$day2]" "$work/sys-day1.txt" || die "$rolled_sys holds the new day's line"
head_line=$(log_text SYS | awk 'NR == 1 { sub(/^\xEF\xBB\xBF/, ""); print }')
[[ $head_line == "[$day2]" ]] || die "SYS.log starts with '$head_line', not [$day2]"
[[ -n $first_day_logs ]] || die "the logs of the first day were never listed (the run did not reach 23:00)"
# A log rolls at its first line of the new day; one that has written nothing since is still whole.
rolled_count=0
for name in $first_day_logs; do
  if compgen -G "$home/log/${name}_${day2//-/}*.log*" >/dev/null; then
    rolled_count=$((rolled_count + 1))
  else
    [[ -s $home/log/$name.log ]] || die "the first day's $name.log is gone: $(ls "$home/log" | tr '\n' ' ')"
  fi
done
logs_first_day=$(wc -w <<<"$first_day_logs")
logs_line="$rolled_sys holds the first day, SYS.log starts [$day2], $rolled_count of the $logs_first_day logs of the first day rolled (the others unchanged since)"
}
logs_line="not checked: the run does not reach midnight"
((hours < 12)) || roll_checks

# ---- the end: a clean stop
stop_process "$field_pid"
field_pid=''
kill -TERM "$svc_pid"
end_within "$svc_pid" 30 "vantrel after SIGTERM"
svc_pid=''
((ended_status == 0)) || die "vantrel exited with status $ended_status after SIGTERM"
site_sanitizer_reports "$work/vantrel.err" "$work/field.err" "$work/sim.err" >&2 || die "sanitizer report"

field_4g=$(grep '^summary 4g:' "$work/field.out" || true)
field_gw=$(grep '^summary gw:' "$work/field.out" || true)
say "commands: $verify_line"
sed -n 's/^  \([0-9]* x .*\)/day-in-minutes:   \1/p' "$work/verify.out"
say "late meter: $given_up commands given up; $mismatched late replies arrived while another command was in flight and answered nothing"
say "given up because the machine held a reply back: $timing_given_up of $prompt_sent commands to meters that answer at once (1 in 50 allowed)"
read -r -a fa < <(field_of_4g "$g4_a")
read -r -a fb < <(field_of_4g "$g4_b")
say "4G meters that stay connected: the service wrote $((fa[0] + fb[0])) frames, the field received $((fa[1] + fb[1])) and answered $((fa[2] + fb[2]))"
say "4G meters that stay connected: $commands_4g commands; 连接已断开 $unreachable times, each after one of the service's $cut_offs cut-offs of a meter whose command was given up, never at one of the $reloads device-list reloads"
say "clock settings queued: gateway $clock_gateway, connected 4G meters $clock_4g"
say "readings: $submissions submissions carrying $submitted_total readings, $stored_total distinct, every meter's hourly and in t_b_device"
say "logs: $logs_line"
say "field: ${field_gw#summary } | ${field_4g#summary }"
say "OK"
