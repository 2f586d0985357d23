#!/usr/bin/env bash
# Builds the package twice (two versions), installs the first, checks what it
# put where, runs what its units run as the service user, upgrades with
# changed settings, removes and purges; nothing of it is left afterwards.
#   test_package.sh SOURCE_DIR BUILD_DIR SORTER_PLANT
set -uo pipefail
src=$1 build=$2 plant=$3
user=sorter home=/var/lib/sorter unit_dir=/lib/systemd/system

failures=0
check() {   # check WHAT COMMAND...: one line per check
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
give_up() { echo "FAIL $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || give_up "the package test installs a package: it runs as root"
if dpkg-query -W -f='${Status}' sorter 2>/dev/null | grep -q installed || getent passwd "$user" >/dev/null; then
  give_up "a sorter package or user is already on this machine: not touched"
fi

work=$(mktemp -d /tmp/sorter-package-test.XXXXXX)
cleanup() {
  for pid in $(ps -o pid= -u "$user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  if dpkg-query -W -f='${Status}' sorter 2>/dev/null | grep -q -e installed -e config-files; then
    dpkg --purge sorter >/dev/null 2>&1
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# ---- build ------------------------------------------------------------------
deb1=$(BUILD_DIR=$build "$src/scripts/package" --version 1.0.0 --output "$work/v1" | tail -1) ||
  give_up "scripts/package (1.0.0)"
deb2=$(BUILD_DIR=$build "$src/scripts/package" --version 1.0.1 --output "$work/v2" | tail -1) ||
  give_up "scripts/package (1.0.1)"
echo "built $deb1 and $deb2"

# ---- install ----------------------------------------------------------------
dpkg -i "$deb1" > "$work/install.log" 2>&1 || { cat "$work/install.log"; give_up "dpkg -i $deb1"; }
status() { dpkg-query -W -f='${Status} ${Version}' sorter 2>/dev/null; }
check "installed 1.0.0" test "$(status)" = "install ok installed 1.0.0"

IFS=: read -r _ _ uid gid _ user_home shell < <(getent passwd "$user")
check "system user $user (uid $uid)" test "$uid" -lt 1000
check "its home is the working directory" test "$user_home" = "$home"
check "no login shell" test "$shell" = /usr/sbin/nologin
check "its own group" test "$(getent group "$gid" | cut -d: -f1)" = "$user"
check "in the serial port's group (dialout)" bash -c "id -nG $user | tr ' ' '\n' | grep -qx dialout"
mode() { stat -c '%U:%G %a' "$1"; }
check "working directory sorter:sorter 750" test "$(mode $home)" = "sorter:sorter 750"
check "program root:root 755" test "$(mode /usr/bin/sorter)" = "root:root 755"
for f in $unit_dir/sorter.service $unit_dir/sorter-classifier@.service /usr/lib/sysctl.d/60-sorter.conf \
         /usr/share/polkit-1/rules.d/60-sorter.rules /etc/sorter/classifier/example.conf \
         /usr/share/doc/sorter/README.md /usr/lib/python3/dist-packages/sorter_classifier/protocol.py; do
  check "$f root:root 644" test "$(mode "$f" 2>/dev/null)" = "root:root 644"
done
check "the panel starts at boot" test "$(readlink /etc/systemd/system/multi-user.target.wants/sorter.service)" = \
  "$unit_dir/sorter.service"
check "classifier settings are a conffile" bash -c \
  "dpkg-query -W -f='\${Conffiles}' sorter | grep -q /etc/sorter/classifier/example.conf"
check "receive buffers for the cameras" grep -qx 'net.core.rmem_max = [0-9]*' /usr/lib/sysctl.d/60-sorter.conf
check "units verify" systemd-analyze verify --man=no sorter.service sorter-classifier@example.service
unit_key() { sed -n "s/^$2=//p" "$unit_dir/$1" | tail -1; }
check "panel restarts on failure only" test "$(unit_key sorter.service Restart)" = on-failure
check "classifier restarts always" test "$(unit_key sorter-classifier@.service Restart)" = always
check "classifier start limit" test -n "$(unit_key sorter-classifier@.service StartLimitBurst)"
check "panel logs to the journal" test "$(unit_key sorter.service StandardOutput)" = journal

# ---- run what the units run -----------------------------------------------
# As the unit does: its user, group, supplementary groups, working directory,
# ambient and bounding capabilities. setpriv's names are the unit's, lower
# case and without CAP_.
caps=$(unit_key sorter.service AmbientCapabilities | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')
bound=$(unit_key sorter.service CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed 's/cap_//g; s/ /,+/g')
as_service=(setpriv --reuid="$(unit_key sorter.service User)" --regid="$(unit_key sorter.service Group)"
            --init-groups --inh-caps="-all,+$caps" --ambient-caps="+$caps" --bounding-set="-all,+$bound")
wd=$(unit_key sorter.service WorkingDirectory)
panel=$(unit_key sorter.service ExecStart)

# The packaged program drives cameras through Aravis: only in a private
# network namespace, with /tmp of its own for the pipes and a pseudo-terminal
# where the serial port is, so nothing of the machine is reached.
run_panel() {   # run_panel LOG SETPRIV...
  local log=$1; shift
cat > "$work/panel.sh" <<SCRIPT
set -e
ip link set lo up
cd /   # the test may run from under /tmp
mount -t tmpfs tmpfs /tmp
/usr/bin/python3 -c 'import os, pty, time; m, s = pty.openpty(); print(os.ttyname(s), flush=True); time.sleep(60)' > /tmp/pty &
for i in \$(seq 100); do [ -s /tmp/pty ] && break; sleep 0.05; done
chgrp dialout "\$(cat /tmp/pty)"; chmod 660 "\$(cat /tmp/pty)"
mount --bind "\$(cat /tmp/pty)" /dev/ttyS0
cd "$wd"
timeout -s TERM 20 $* env -i HOME=$home PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen \
  $panel > /tmp/panel.out 2>&1 || true
cat /tmp/panel.out
kill %1
SCRIPT
unshare -n -m --propagation private bash "$work/panel.sh" > "$log" 2>&1
}
run_panel "$work/panel.log" "${as_service[@]}"
sed 's/^/  panel: /' "$work/panel.log" | head -60
check "the packaged program came up as $user" grep -q "hello tq" "$work/panel.log"
check "it streams over the packet socket (CAP_NET_RAW)" grep -q ">>> aravis: .*packet socket" "$work/panel.log"
check "it found no camera in its namespace" grep -q "No device found" "$work/panel.log"
# Without the unit's capabilities it says what it lacks and what to set.
run_panel "$work/panel-no-caps.log" setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
  --bounding-set=-all
check "without CAP_NET_RAW it says so" grep -q "^\*\*\* aravis: no CAP_NET_RAW: .*net.core.rmem_max" \
  "$work/panel-no-caps.log"

# The simulated build, same user, capabilities and working directory, with the
# classifier unit's command and settings, to a sorting report.
set -a; . /etc/sorter/classifier/example.conf; set +a
classifier=$(unit_key sorter-classifier@.service ExecStart | sed "s|\$SORTER_MODEL|$SORTER_MODEL|")
# The simulated build lies in the source tree, which is not the package's: a
# checkout in a folder only root may enter (mktemp -d makes them 0700) is
# searched with CAP_DAC_READ_SEARCH added to the unit's, for this run alone.
plant_as=("${as_service[@]}")
if ! "${as_service[@]}" test -x "$plant"; then
  echo "  (the service user cannot reach $plant: searched with CAP_DAC_READ_SEARCH for this run)"
  plant_as=(setpriv --reuid="$(unit_key sorter.service User)" --regid="$(unit_key sorter.service Group)"
            --init-groups --inh-caps="-all,+$caps,+dac_read_search" --ambient-caps="+$caps,+dac_read_search"
            --bounding-set="-all,+$bound,+dac_read_search")
fi
cat > "$work/plant.sh" <<SCRIPT
ip link set lo up
cd "$wd"
timeout -s TERM 300 ${plant_as[*]} env HOME=$home SORTER_MODEL_VERSION=$SORTER_MODEL_VERSION $plant --offscreen \
  --seconds 4 --workdir $wd --report $wd/sorting-report.txt --classifier-command "env -u PYTHONPATH $classifier"
SCRIPT
unshare -n bash "$work/plant.sh" > "$work/plant.log" 2>&1
plant_status=$?
[ $plant_status -eq 0 ] || sed 's/^/  plant: /' "$work/plant.log" | tail -20
check "the plant run ended" test $plant_status -eq 0
report=$home/sorting-report.txt
sed 's/^/  report: /' "$report" 2>/dev/null
pairs=$(sed -n 's/^  frame pairs *\([0-9]*\) handled: \([0-9]*\) exchanged.*/\2/p' "$report" 2>/dev/null)
maps=$(sed -n 's/^  valve maps *[0-9]* emitted, \([0-9]*\) received.*/\1/p' "$report" 2>/dev/null)
check "pairs exchanged with the packaged classifier (${pairs:-none})" test "${pairs:-0}" -gt 0
check "valve maps at the lower machine (${maps:-none})" test "${maps:-0}" -gt 0
check "the kit's lines name model and version" grep -q \
  "\[$SORTER_MODEL $SORTER_MODEL_VERSION\] sorter_classifier: linked" "$work/plant.log"
check "the report is the service user's" test "$(stat -c %U "$report" 2>/dev/null)" = "$user"
check "the settings file is the service user's" test "$(stat -c %U "$home/parameter" 2>/dev/null)" = "$user"
# A zombie is an ended process that the namespace's init has not reaped yet.
left=$(ps -o pid=,stat=,args= -u "$user" | awk '$2 !~ /^Z/')
check "nothing of the runs goes on${left:+: $left}" test -z "$left"

# ---- upgrade ----------------------------------------------------------------
printf '# changed by the test\n' >> "$home/parameter"
printf '# changed by the test\n' >> /etc/sorter/classifier/example.conf
printf 'a reference\n' > "$home/white"
sums() { sha256sum "$home/parameter" "$home/white" /etc/sorter/classifier/example.conf 2>&1; }
before=$(sums)
dpkg -i "$deb2" > "$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; give_up "dpkg -i $deb2"; }
check "upgraded to 1.0.1" test "$(status)" = "install ok installed 1.0.1"
check "settings, references and the changed conffile kept" test "$(sums)" = "$before"
check "same user" test "$(id -u "$user")" = "$uid"
check "working directory still sorter:sorter 750" test "$(mode $home)" = "sorter:sorter 750"
check "settings still the service user's" test "$(stat -c %U "$home/parameter")" = "$user"

# ---- remove, purge ----------------------------------------------------------
dpkg -r sorter > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; give_up "dpkg -r"; }
check "removed: program gone" test ! -e /usr/bin/sorter
check "removed: the kit gone" test ! -e /usr/lib/python3/dist-packages/sorter_classifier
check "removed: settings and references kept" test "$(sums)" = "$before"
check "removed: user kept" test "$(id -u "$user" 2>/dev/null)" = "$uid"
check "removed: only its configuration left" test "$(status)" = "deinstall ok config-files 1.0.1"
dpkg -P sorter > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; give_up "dpkg -P"; }
check "purged: not known to dpkg" test -z "$(dpkg-query -W -f='${Status}' sorter 2>/dev/null | grep -v not-installed)"
check "purged: working directory gone" test ! -e "$home"
check "purged: configuration gone" test ! -e /etc/sorter
check "purged: user and group gone" bash -c "! getent passwd $user && ! getent group $user"
check "purged: no unit links left" test -z "$(find /etc/systemd/system -name '*sorter*' 2>/dev/null)"
check "purged: no unit files left" test -z "$(ls $unit_dir | grep sorter)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
