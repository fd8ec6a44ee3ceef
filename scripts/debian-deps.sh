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
