# Sourced by scripts/vm-check.sh and scripts/powercut.sh: Debian's packages for the
# virtual machines (kernels, busybox-static, ...), downloaded with apt-get download into
# the cache $VM_DIR/debs/ and checked against the package index, never installed.
# The sourcing script sets VM_DIR and defines fail MESSAGE.

declare -A candidate=()

# resolve_candidates PACKAGE:ARCH...: their candidate versions into candidate[]. One
# apt-cache call for all names at a time: each call reads every package list. apt names
# a package of the machine's own architecture without it; the key always has one.
resolve_candidates() {
  local name ver native; native=$(dpkg --print-architecture)
  while read -r name ver; do
    case "$name" in *:*) ;; *) name=$name:$native ;; esac
    candidate[$name]=$ver
  done < <(
    apt-cache policy "$@" |
      awk '/^[^ ].*:$/ {n = substr($0, 1, length($0) - 1)} /^ +Candidate: / {print n, $2}')
}

# deb PACKAGE:ARCH: the path of its candidate's .deb in the cache, downloaded if missing.
deb() {
  local pkg=${1%:*} arch=${1#*:} ver=${candidate[$1]:-} file
  [ -n "$ver" ] && [ "$ver" != "(none)" ] || fail "no candidate for $1 (scripts/deps.sh vm adds the sources)"
  mkdir -p "$VM_DIR/debs"
  file="$VM_DIR/debs/${pkg}_${ver//:/%3a}_${arch}.deb"
  if [ ! -s "$file" ] && ! (cd "$VM_DIR/debs" && apt-get download -q=2 "$pkg:$arch=$ver" 2>/dev/null); then
    # Package lists older than the mirror: refresh them and take the new candidate.
    apt-get update -qq >&2 || true
    ver=$(apt-cache policy "$1" | sed -n 's/^ *Candidate: //p')
    file="$VM_DIR/debs/${pkg}_${ver//:/%3a}_${arch}.deb"
    [ -s "$file" ] || (cd "$VM_DIR/debs" && apt-get download -q=2 "$pkg:$arch=$ver") >&2 ||
      fail "cannot download $1 $ver"
  fi
  [ -s "$file" ] || fail "apt-get download left no $file"
  # apt-get checks a download against the signed package index, but a file already in
  # the cache is taken as it is: check it against the index every time.
  local want; want=$(apt-cache show "$pkg:$arch=$ver" 2>/dev/null | sed -n 's/^SHA256: //p' | head -n 1)
  [ -n "$want" ] || fail "no SHA256 for $1 $ver in the package index"
  if [ "$(sha256sum "$file" | cut -d' ' -f1)" != "$want" ]; then
    rm -f "$file"
    fail "$file does not match the package index (removed; run again)"
  fi
  echo "$file"
}

# unpack_deb PACKAGE:ARCH DIR: dpkg-deb -x into DIR (fresh).
unpack_deb() {
  local file; file=$(deb "$1")
  rm -rf "$2" && mkdir -p "$2" && dpkg-deb -x "$file" "$2"
  echo "$(basename "$file")"
}
