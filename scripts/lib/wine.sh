# Sourced by the scripts that run the Windows build under wine: the private
# prefix below the Windows build folder and the variables every wine run
# gets. Needs a `say` function, and BUILD_DIR (the Windows build folder)
# unless WINEPREFIX names the prefix. A caller may add its own settings to
# wine_prefix_settings before wine_prepare.
#   wine_prepare   exports WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES (a value
#                  already set wins), makes the prefix when it is missing,
#                  gives it the settings below, starts a persistent wine
#                  server for it (one already running serves as well) and
#                  lets it set up the session.

# The prefix's settings, which wine reads when a session starts (so a
# session that began without them is ended first):
# - windows the programs open (Notepad, the manager's) need a window driver:
#   the X display when there is one, else wine's null driver, whose windows
#   exist and answer but are drawn nowhere;
# - wine's menu builder is off: it would turn every shell link a program
#   saves into launchers and icons in the Linux user's home folder.
wine_prefix_settings=(
  'HKCU\Software\Wine\Drivers|Graphics|x11,null'
  'HKCU\Software\Wine\DllOverrides|winemenubuilder.exe|'
)

wine_apply_prefix_settings() {
  local missing=() setting key name value
  for setting in "${wine_prefix_settings[@]}"; do
    IFS='|' read -r key name value <<<"$setting"
    grep -qxF "\"$name\"=\"$value\"" "$WINEPREFIX/user.reg" || missing+=("$setting")
  done
  [ "${#missing[@]}" -gt 0 ] || return 0
  say "ajustando o prefixo do wine (driver de janelas, construtor de menus)"
  for setting in "${missing[@]}"; do
    IFS='|' read -r key name value <<<"$setting"
    wine reg add "$key" /v "$name" /d "$value" /f >/dev/null 2>&1
  done
  wineserver -k 2>/dev/null || true
  wineserver -w
  for setting in "${missing[@]}"; do
    IFS='|' read -r key name value <<<"$setting"
    grep -qxF "\"$name\"=\"$value\"" "$WINEPREFIX/user.reg" ||
      { say "o wine não gravou $name em $WINEPREFIX"; return 1; }
  done
}

wine_prepare() {
  export WINEPREFIX=${WINEPREFIX:-$PWD/$BUILD_DIR/wine-prefix}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "criando o prefixo do wine em $WINEPREFIX"
    # wineboot's own status says little; the prefix is ready once the server
    # that wrote it has ended and its registry is on disk.
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w
    [ -f "$WINEPREFIX/system.reg" ] || { say "o wine não criou o prefixo em $WINEPREFIX"; return 1; }
  fi
  wine_apply_prefix_settings || return 1
  wineserver -p 2>/dev/null || true
  # The first program of a fresh wine server sets up the session; the
  # programs measured or tested after it must not pay for that.
  wine cmd /c exit >/dev/null 2>&1 || true
}
