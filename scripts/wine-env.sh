# Sourced by the scripts that run Windows binaries: a quiet, headless Wine with
# one server kept alive between the many short test processes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-quorin}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 </dev/null || true
  wineserver -w >/dev/null 2>&1 || true
fi
# Start the server and Wine's own background services (services.exe,
# plugplay, ...) before any test program does: whatever starts them hands them
# its output pipes, which they keep open for as long as they run, so whoever
# reads those pipes (ctest, pytest, a shell pipe) would wait for ever. The
# server lingers 10 minutes after the last client; scripts that start it stop
# it with `wineserver -k` when done.
wineserver -p 600 >/dev/null 2>&1 </dev/null || true
wineboot >/dev/null 2>&1 </dev/null || true
