# Sourced by the scripts that run the Windows build under wine: the private
# prefix below the Windows build folder and the variables every wine run
# gets. Needs BUILD_DIR (the Windows build folder) and a `say` function.
#   wine_prepare   exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES (a value
#                  already set wins), makes the prefix when it is missing,
#                  starts a persistent wine server for it (one already running
#                  serves as well) and lets it set up the session.

wine_prepare() {
  export WINEPREFIX=${WINEPREFIX:-$PWD/$BUILD_DIR/wine-prefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "criando o prefixo do wine em $WINEPREFIX"
    # wineboot's own status says little; the prefix is ready once the server
    # that wrote it has ended and its registry is on disk.
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { say "o wine não criou o prefixo em $WINEPREFIX"; return 1; }
  fi
  wineserver -p 2>/dev/null || true
  # The first program of a fresh wine server sets up the session; the
  # programs measured or tested after it must not pay for that.
  wine cmd /c exit >/dev/null 2>&1 || true
}
