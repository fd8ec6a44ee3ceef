# shellcheck shell=bash
# shellcheck disable=SC2154  # root comes from the script that sources this
# The Debian packages that building and running need, read from debian/control, where they
# are listed once (sourced, not run; expects `root` to be the source tree).

deps_control=$root/debian/control

# Prints the packages that one relation field of debian/control names, one per line:
#   control_relations STANZA FIELD [PROFILE...]
# STANZA is "Source" for the source stanza or a binary package's name. Versions and
# architecture lists are dropped, the first of alternatives is taken, substitution variables
# are skipped, and an entry restricted to build profiles is kept only when its restriction
# holds for the PROFILEs given ("<!nocheck>" holds unless nocheck is given).
control_relations() {
  local stanza=$1 field=$2
  shift 2
  awk -v stanza="$stanza" -v field="$field" -v profiles=" $* " '
    function trim(s) { gsub(/^[ \t]+|[ \t]+$/, "", s); return s }
    function holds(group,   n, t, i, neg, name) {
      n = split(group, t, /[ \t]+/)
      for (i = 1; i <= n; i++) {
        if (t[i] == "") continue
        neg = substr(t[i], 1, 1) == "!"
        name = neg ? substr(t[i], 2) : t[i]
        if ((index(profiles, " " name " ") > 0) == neg) return 0
      }
      return 1
    }
    function emit(value,   n, e, i, entry, rest, keep, restricted) {
      n = split(value, e, ",")
      for (i = 1; i <= n; i++) {
        entry = e[i]
        rest = entry
        keep = 1
        restricted = 0
        while (match(rest, /<[^>]*>/)) {
          if (!restricted) keep = 0
          restricted = 1
          if (holds(substr(rest, RSTART + 1, RLENGTH - 2))) keep = 1
          rest = substr(rest, RSTART + RLENGTH)
        }
        if (!keep) continue
        sub(/\|.*/, "", entry)
        gsub(/\([^)]*\)|\[[^\]]*\]|<[^>]*>/, "", entry)
        entry = trim(entry)
        sub(/:(any|native)$/, "", entry)
        if (entry != "" && entry !~ /^\$\{/) print entry
      }
    }
    function end_stanza() {
      if (matched && value != "") emit(value)
      matched = 0; value = ""; capturing = 0; first = 1
    }
    BEGIN { first = 1 }
    /^#/ { next }
    /^[ \t]*$/ { end_stanza(); next }
    /^[ \t]/ { if (capturing) value = value " " $0; next }
    {
      key = tolower(substr($0, 1, index($0, ":") - 1))
      rest = trim(substr($0, index($0, ":") + 1))
      if (first) {
        matched = stanza == "Source" ? key == "source" : key == "package" && rest == stanza
        first = 0
      }
      capturing = key == tolower(field)
      if (capturing) value = rest
    }
    END { end_stanza() }
  ' "$deps_control"
}

# build-essential, which every Debian build assumes, and the source's Build-Depends for the
# build profiles given, without debhelper, which only packaging uses.
build_dependencies() {  # PROFILE...
  echo build-essential
  control_relations Source Build-Depends "$@" | grep -vx 'debhelper-compat'
}

# Those of the packages given that are not installed, one per line.
missing_packages() {  # PACKAGE...
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}

# Makes sure the packages given are installed. With INSTALL 1 the missing ones are installed
# (as root, or through sudo); otherwise they are named with the commands that install them
# and it returns 1, so that nothing is installed without being asked for. A PREPARE command
# (may be empty) runs, or is named, before apt-get: dpkg --add-architecture, for instance.
#   ensure_packages PROGRAM INSTALL PREPARE PACKAGE...
ensure_packages() {
  local program=$1 install=$2 prepare=$3
  shift 3
  local missing sudo=sudo
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  [ "$(id -u)" -ne 0 ] || sudo=""
  local no_sudo=0
  [ -z "$sudo" ] || command -v sudo >/dev/null || no_sudo=1
  if [ "$install" != 1 ] || [ "$no_sudo" = 1 ]; then
    {
      echo "$program: missing Debian packages: ${missing[*]}"
      if [ "$no_sudo" = 1 ]; then
        echo "Without root or sudo they cannot be installed here; ask an administrator to run:"
        sudo=""
      else
        echo "Install them with:"
      fi
      [ -z "$prepare" ] || echo "  ${sudo:+sudo }$prepare && ${sudo:+sudo }apt-get update"
      echo "  ${sudo:+sudo }apt-get install ${missing[*]}"
      [ "$install" = 1 ] || echo "or run again with --install-deps to have them installed."
    } >&2
    return 1
  fi
  # shellcheck disable=SC2086  # $prepare is a command line of our own
  # (called from a condition, where set -e does not hold: every step checked)
  [ -z "$prepare" ] || ${sudo} $prepare || return 1
  echo "Installing: ${missing[*]}"
  ${sudo} apt-get update -qq || return 1
  ${sudo} env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
}
