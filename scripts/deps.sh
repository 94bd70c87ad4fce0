# Installs the Debian packages the build and the tests need, when missing.
# Sourced by scripts/test, scripts/demo and bench/run.
vuk_install_deps() {
  local pkgs="cmake ninja-build g++ clang pkg-config libncurses-dev libgtest-dev libvterm-dev libcli11-dev nlohmann-json3-dev libclang-rt-dev valgrind groff-base mandoc man-db dpkg-dev lintian"
  local missing=""
  for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "installing:$missing"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq $missing
}
