# Runs inside the test virtual machine: every scenario whose folder came in the transfer
# (/work/NAME, with the disks the host made for it) runs /scenarios/NAME.sh in that
# folder, bounded in time. Its output goes to the console prefixed with its name, then
# one verdict line: "VMTEST SCENARIO NAME: PASS" or "... FAIL". The files a scenario
# lists in back.list return to the host.
# Twelve scenarios at this limit still end inside the boot's own limit (900 s), so a
# scenario that hangs costs its own verdict only.
limit=${SCENARIO_TIMEOUT:-70}
: >/work/transfer-back
for dir in /work/*/; do
  name=$(basename "$dir")
  [ -f "/scenarios/$name.sh" ] || continue
  cd "$dir" || continue
  timeout "$limit" sh "/scenarios/$name.sh" >scenario.log 2>&1
  rc=$?
  sed "s/^/VMTEST $name: /" scenario.log
  # A scenario that ran out of time leaves its exports behind: end them, so the next
  # one starts clean (their devices are their own).
  if [ -f pids ]; then
    for p in $(cat pids); do kill -KILL "$p" 2>/dev/null; done
  fi
  if [ $rc = 0 ]; then
    echo "VMTEST SCENARIO $name: PASS"
  elif [ $rc = 143 ]; then
    echo "VMTEST SCENARIO $name: FAIL (no end within ${limit}s)"
  else
    echo "VMTEST SCENARIO $name: FAIL"
  fi
  [ -f back.list ] && sed "s|^|$name/|" back.list >>/work/transfer-back
  cd /work
done
