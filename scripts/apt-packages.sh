# Sourced by the install scripts: install_missing PACKAGE... installs those of the Debian
# packages that are not installed yet, and nothing when all are.
install_missing() {
  local missing=() p status
  for p in "$@"; do
    # A Node.js built outside Debian ships its own npm and conflicts with Debian's package.
    [[ "$p" == npm ]] && command -v npm >/dev/null 2>&1 && continue
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ "$status" == "install ok installed" ]] || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 ]]; then
    echo "install: missing packages: ${missing[*]} (run as root to install them)" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
