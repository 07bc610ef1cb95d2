# Sourced by the scripts that run Windows binaries: a quiet, headless Wine with
# one server kept alive between the many short test processes.
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-quorin}"
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i >/dev/null 2>&1 || true
fi
wineserver -p 60 >/dev/null 2>&1 || true
