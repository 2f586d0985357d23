#!/usr/bin/env bash
# Builds the package twice (two versions), checks it with lintian and its
# units' exposure, installs the first, checks what it put where, runs what its
# units run as their users (the classifier's on a fresh working directory),
# upgrades with changed settings, removes and purges after the README's own
# steps; nothing of it is left afterwards.
#   test_package.sh SOURCE_DIR BUILD_DIR SORTER_PLANT
set -uo pipefail
src=$1 build=$2 plant=$3
user=sorter classifier_user=sorter-classifier home=/var/lib/sorter unit_dir=/lib/systemd/system
pipe_dir=/run/sorter

failures=0
check() {   # check WHAT COMMAND...: one line per check
  local what=$1; shift
  if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}
give_up() { echo "FAIL $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || give_up "the package test installs a package: it runs as root"
if dpkg-query -W -f='${Status}' sorter 2>/dev/null | grep -q installed || getent passwd "$user" >/dev/null ||
   getent passwd "$classifier_user" >/dev/null; then
  give_up "a sorter package or user is already on this machine: not touched"
fi

work=$(mktemp -d /tmp/sorter-package-test.XXXXXX)
cleanup() {
  for account in "$user" "$classifier_user"; do
    for pid in $(ps -o pid= -u "$account" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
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
lintian --fail-on error "$deb1" > "$work/lintian.log" 2>&1
lintian_status=$?
grep -v '^running with root' "$work/lintian.log" | sed 's/^/  lintian: /'
check "lintian finds no error" test $lintian_status -eq 0
dpkg-deb -x "$deb1" "$work/tree"
check "the program is stripped (no symbols)" bash -c "file -b '$work/tree/usr/bin/sorter' | grep -qw stripped &&
  ! file -b '$work/tree/usr/bin/sorter' | grep -q 'not stripped'"
# Each unit's exposure as a plant's review measures it.
exposure() {
  systemd-analyze security --offline=yes --no-pager "$work/tree$unit_dir/$1" 2>/dev/null |
    sed -n 's/^.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p'
}
panel_score=$(exposure sorter.service) classifier_score=$(exposure sorter-classifier@.service)
check "the panel's unit exposure ${panel_score:-unknown} is at most 5.0" \
  awk -v s="${panel_score:-99}" 'BEGIN { exit !(s <= 5.0) }'
check "the classifier's unit exposure ${classifier_score:-unknown} is at most 2.5" \
  awk -v s="${classifier_score:-99}" 'BEGIN { exit !(s <= 2.5) }'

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
check "not in input (every keyboard) nor render" bash -c "! id -nG $user | tr ' ' '\n' | grep -qx -e input -e render"
IFS=: read -r _ _ cuid cgid _ _ cshell < <(getent passwd "$classifier_user")
check "classifier user $classifier_user (uid $cuid), no login" test "${cuid:-1000}" -lt 1000 -a "$cshell" = /usr/sbin/nologin
check "in the machine's group only" test "$(id -nG "$classifier_user" 2>/dev/null)" = "$user"
mode() { stat -c '%U:%G %a' "$1"; }
check "working directory sorter:sorter 750" test "$(mode $home)" = "sorter:sorter 750"
check "program root:root 755" test "$(mode /usr/bin/sorter)" = "root:root 755"
check "pipe directory sorter:sorter 750" test "$(mode $pipe_dir 2>/dev/null)" = "sorter:sorter 750"
doc=/usr/share/doc/sorter
for f in $unit_dir/sorter.service $unit_dir/sorter-classifier@.service /usr/lib/sysctl.d/60-sorter.conf \
         /usr/lib/tmpfiles.d/sorter.conf /lib/udev/rules.d/60-sorter-touchscreen.rules \
         /usr/share/polkit-1/rules.d/60-sorter.rules /etc/sorter/classifier/example.conf /etc/sorter/endpoints \
         $doc/README.md $doc/docs/reference.md $doc/copyright $doc/changelog.gz /usr/share/sorter/image/lorv.jpg \
         /usr/lib/python3/dist-packages/sorter_classifier/protocol.py; do
  check "$f root:root 644" test "$(mode "$f" 2>/dev/null)" = "root:root 644"
done
check "the changelog is this version's" bash -c "zcat $doc/changelog.gz | head -1 | grep -q '^sorter (1.0.0) '"
links=$(grep -o '](docs/[^)#]*' $doc/README.md | cut -c3- | sort -u)
check "the installed README's links lead somewhere (${links//$'\n'/ })" \
  bash -c "for l in $(echo $links); do [ -f $doc/\$l ] || exit 1; done; [ -n '$links' ]"
check "the welcome picture where the panel looks" cmp -s "$home/image/lorv.jpg" "$src/image/lorv.jpg"
check "the panel starts at boot" test "$(readlink /etc/systemd/system/multi-user.target.wants/sorter.service)" = \
  "$unit_dir/sorter.service"
for f in /etc/sorter/classifier/example.conf /etc/sorter/endpoints; do
  check "$f is a conffile" bash -c "dpkg-query -W -f='\${Conffiles}' sorter | grep -q ' $f '"
done
check "receive buffers for the cameras" grep -qx 'net.core.rmem_max = [0-9]*' /usr/lib/sysctl.d/60-sorter.conf
check "units verify" systemd-analyze verify --man=no sorter.service sorter-classifier@example.service
unit_key() { sed -n "s/^$2=//p" "$unit_dir/$1" | tail -1; }
check "panel restarts on failure only" test "$(unit_key sorter.service Restart)" = on-failure
check "classifier restarts always" test "$(unit_key sorter-classifier@.service Restart)" = always
check "classifier start limit" test -n "$(unit_key sorter-classifier@.service StartLimitBurst)"
check "panel logs to the journal" test "$(unit_key sorter.service StandardOutput)" = journal
check "classifier's working directory off its import path (-P)" bash -c \
  "sed -n 's/^ExecStart=//p' $unit_dir/sorter-classifier@.service | grep -q '^/usr/bin/python3 -P '"
unit_env() { sed -n "s/^Environment=$2=//p" "$unit_dir/$1" | tail -1; }
for u in sorter.service sorter-classifier@.service; do
  check "$u: pipes in $pipe_dir" test "$(unit_env $u SORTER_PIPE_DIR)" = $pipe_dir
done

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
panel_env="SORTER_ENDPOINTS=$(unit_env sorter.service SORTER_ENDPOINTS) SORTER_PIPE_DIR=$(unit_env sorter.service SORTER_PIPE_DIR)"

# The packaged program drives cameras through Aravis: only in a private
# network namespace, with /tmp of its own for the pipes and a pseudo-terminal
# where the serial port is, so nothing of the machine is reached.
# Its mounts must not reach the machine. In a chroot (a fresh system's root
# made for a test) the root is no mount point, so its propagation cannot be
# changed; there the mounts the run covers must be private already.
propagation=private
if ! unshare -m --propagation private true 2>/dev/null; then
  for target in /tmp /dev; do
    [ "$(findmnt -n -o PROPAGATION --target $target)" = private ] ||
      give_up "a private mount namespace: the root's propagation cannot be changed and $target is not private"
  done
  propagation=unchanged
  echo "  (the root is no mount point: the panel runs keep the mounts' propagation; /tmp and /dev are private)"
fi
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
umask $(unit_key sorter.service UMask)
timeout -s TERM 20 $* env -i HOME=$home PATH=/usr/bin:/bin QT_QPA_PLATFORM=offscreen $panel_env \
  $panel > /tmp/panel.out 2>&1 || true
cat /tmp/panel.out
kill %1
SCRIPT
unshare -n -m --propagation "$propagation" bash "$work/panel.sh" > "$log" 2>&1
}
# The machine's endpoints are root's file; one the service user could write
# in its working directory is not read.
printf 'lower_port = none\n' >> /etc/sorter/endpoints
printf 'monitor_port = none\n' > "$home/endpoints"
run_panel "$work/panel.log" "${as_service[@]}"
rm -f "$home/endpoints"
sed 's/^/  panel: /' "$work/panel.log" | head -60
check "the packaged program came up as $user" grep -q "hello tq" "$work/panel.log"
check "it reads /etc/sorter/endpoints" grep -q '^\*\*\* /etc/sorter/endpoints line [0-9]*: "none" is no port' \
  "$work/panel.log"
check "it does not read ./endpoints" bash -c "! grep -q 'monitor_port' '$work/panel.log'"
check "it made its pipes in $pipe_dir for the machine's group" \
  test "$(stat -c '%F %U:%G %a' $pipe_dir/tqimg.fifo 2>/dev/null)" = "fifo sorter:sorter 660"
check "a fresh machine's run writes no settings file" test ! -e "$home/parameter"
check "it streams over the packet socket (CAP_NET_RAW)" grep -q ">>> aravis: .*packet socket" "$work/panel.log"
check "it found no camera in its namespace" grep -q "No device found" "$work/panel.log"
# Without the unit's capabilities it says what it lacks and what to set.
run_panel "$work/panel-no-caps.log" setpriv --reuid="$user" --regid="$user" --init-groups --inh-caps=-all \
  --bounding-set=-all
check "without CAP_NET_RAW it says so" grep -q "^\*\*\* aravis: no CAP_NET_RAW: .*net.core.rmem_max" \
  "$work/panel-no-caps.log"

# The simulated build as the panel's user with its capabilities, and the
# classifier unit's command as the classifier's user (its groups, no
# capabilities, its umask) in the unit's working directory, fresh: no
# settings file there, and a planted numpy.py the kit must not import. The
# program of the simulated plant works in a directory of its own (its pipes
# there) on an empty settings file, so both sides take the safe values; the
# kit logs to its output only, as in the unit (the plant's pair log is the
# plant's).
set -a; . /etc/sorter/classifier/example.conf; set +a
classifier=$(unit_key sorter-classifier@.service ExecStart | sed "s|\$SORTER_MODEL|$SORTER_MODEL|")
cwd=$(unit_key sorter-classifier@.service WorkingDirectory)
as_classifier="setpriv --reuid=$(unit_key sorter-classifier@.service User) \
--regid=$(unit_key sorter-classifier@.service Group) --init-groups --inh-caps=-all --ambient-caps=-all \
--bounding-set=-all --no-new-privs"
printf 'raise SystemExit("a planted numpy.py was imported")\n' > "$cwd/numpy.py"
plant_wd=$pipe_dir/plant
mkdir -p "$plant_wd" && : > "$plant_wd/parameter" && chown -R "$user:$user" "$plant_wd" && chmod 750 "$plant_wd"
# The plant's program starts and stops the classifier: it may change to the
# classifier's user and signal it for this run (CAP_SETUID, CAP_SETGID,
# CAP_KILL). The simulated build
# lies in the source tree, which is not the package's: a checkout in a folder
# only root may enter (mktemp -d makes them 0700) is searched with
# CAP_DAC_READ_SEARCH as well.
extra=setuid,+setgid,+kill
echo "  (the plant's program may become $classifier_user: CAP_SETUID, CAP_SETGID, CAP_KILL added for this run)"
if ! "${as_service[@]}" test -x "$plant"; then
  echo "  (the service user cannot reach $plant: searched with CAP_DAC_READ_SEARCH for this run)"
  extra+=,+dac_read_search
fi
plant_as=(setpriv --reuid="$(unit_key sorter.service User)" --regid="$(unit_key sorter.service Group)"
          --init-groups --inh-caps="-all,+$caps,+$extra" --ambient-caps="+$caps,+$extra"
          --bounding-set="-all,+$bound,+$extra")
cat > "$work/plant.sh" <<SCRIPT
ip link set lo up
cd "$cwd"
timeout -s TERM 300 ${plant_as[*]} env HOME=$home SORTER_MODEL_VERSION=$SORTER_MODEL_VERSION $plant --offscreen \
  --seconds 4 --workdir $plant_wd --report $plant_wd/sorting-report.txt \
  --classifier-command "umask $(unit_key sorter-classifier@.service UMask); exec $as_classifier \
env -u PYTHONPATH -u SORTER_PARAMETER -u SORTER_CLASSIFIER_LOG $classifier"
SCRIPT
unshare -n bash "$work/plant.sh" > "$work/plant.log" 2>&1
plant_status=$?
rm -f "$cwd/numpy.py"
[ $plant_status -eq 0 ] || grep -v "^  " "$work/plant.log" | sed 's/^/  plant: /' | head -60
check "the plant run ended" test $plant_status -eq 0
report=$plant_wd/sorting-report.txt
sed 's/^/  report: /' "$report" 2>/dev/null
pairs=$(sed -n 's/^  frame pairs *\([0-9]*\) handled: \([0-9]*\) exchanged.*/\2/p' "$report" 2>/dev/null)
maps=$(sed -n 's/^  valve maps *[0-9]* emitted, \([0-9]*\) received.*/\1/p' "$report" 2>/dev/null)
check "pairs exchanged with the packaged classifier (${pairs:-none})" test "${pairs:-0}" -gt 0
check "valve maps at the lower machine (${maps:-none})" test "${maps:-0}" -gt 0
check "the kit took the safe bands of a fresh machine" grep -q \
  "\[$SORTER_MODEL $SORTER_MODEL_VERSION\] sorter_classifier: linked: 1 bands a frame (rows 0)" "$work/plant.log"
check "the planted numpy.py was not imported" bash -c "! grep -q 'planted numpy' '$work/plant.log'"
check "the report is the service user's" test "$(stat -c %U "$report" 2>/dev/null)" = "$user"
check "nothing left in the fresh working directory by the classifier" test -z "$(find "$cwd" -user "$classifier_user")"
rm -rf "$plant_wd" "$pipe_dir"/tq*.fifo
# A zombie is an ended process that the namespace's init has not reaped yet.
left=$(ps -o pid=,stat=,args= -u "$user","$classifier_user" | awk '$2 !~ /^Z/')
check "nothing of the runs goes on${left:+: $left}" test -z "$left"

# ---- upgrade ----------------------------------------------------------------
printf '100\n# the machine saved its settings\n' > "$home/parameter"
printf '# changed by the test\n' >> /etc/sorter/classifier/example.conf
printf 'a reference\n' > "$home/white"
chown "$user:$user" "$home/parameter" "$home/white"
sums() { sha256sum "$home/parameter" "$home/white" /etc/sorter/classifier/example.conf /etc/sorter/endpoints 2>&1; }
before=$(sums)
dpkg -i "$deb2" > "$work/upgrade.log" 2>&1 || { cat "$work/upgrade.log"; give_up "dpkg -i $deb2"; }
check "upgraded to 1.0.1" test "$(status)" = "install ok installed 1.0.1"
check "settings, references and the changed conffile kept" test "$(sums)" = "$before"
check "same users" test "$(id -u "$user"):$(id -u "$classifier_user")" = "$uid:$cuid"
check "working directory still sorter:sorter 750" test "$(mode $home)" = "sorter:sorter 750"
check "settings still the service user's" test "$(stat -c %U "$home/parameter")" = "$user"

# ---- remove, purge ----------------------------------------------------------
# What the README's steps and runs by hand leave: a classifier unit enabled,
# an administrator's model settings, pipes and Qt's runtime directory of a run
# outside the units (made only where no such file is: /tmp is shared).
wants=/etc/systemd/system/multi-user.target.wants
mkdir -p $wants && ln -sf $unit_dir/sorter-classifier@.service $wants/sorter-classifier@example.service
printf 'SORTER_MODEL=mine:classify\n' > /etc/sorter/classifier/mine.conf
made_in_tmp=()
for f in /tmp/tqimg.fifo /tmp/runtime-sorter; do
  [ -e $f ] || [ -L $f ] && continue
  case $f in *.fifo) setpriv --reuid=$user --regid=$user --clear-groups mkfifo -m 660 $f ;;
             *) setpriv --reuid=$user --regid=$user --clear-groups mkdir -m 700 $f ;; esac && made_in_tmp+=($f)
done
dpkg -r sorter > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; give_up "dpkg -r"; }
check "removed: program gone" test ! -e /usr/bin/sorter
check "removed: the kit gone" test ! -e /usr/lib/python3/dist-packages/sorter_classifier
check "removed: settings and references kept" test "$(sums)" = "$before"
check "removed: user kept" test "$(id -u "$user" 2>/dev/null)" = "$uid"
check "removed: only its configuration left" test "$(status)" = "deinstall ok config-files 1.0.1"
check "removed: the panel's unit masked" test "$(readlink /etc/systemd/system/sorter.service)" = /dev/null
dpkg -P sorter > "$work/purge.log" 2>&1 || { cat "$work/purge.log"; give_up "dpkg -P"; }
check "purged: not known to dpkg" test -z "$(dpkg-query -W -f='${Status}' sorter 2>/dev/null | grep -v not-installed)"
check "purged: working directory gone" test ! -e "$home"
check "purged: configuration gone" test ! -e /etc/sorter
check "purged: users and group gone" bash -c "! getent passwd $user && ! getent passwd $classifier_user &&
  ! getent group $user"
check "purged: pipe directory gone" test ! -e $pipe_dir
for f in "${made_in_tmp[@]}"; do check "purged: $f gone" test ! -e $f; done
check "purged: no unit links left" test -z "$(find /etc/systemd/system -name '*sorter*' 2>/dev/null)"
check "purged: no unit files left" test -z "$(ls $unit_dir | grep sorter)"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all checks passed"
