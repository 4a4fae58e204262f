# Installs the Debian packages the project needs, only those missing. Sourced by the scripts.
aspservice_packages=(
  cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libsqlite3-dev sqlite3 libpq-dev postgresql
  unixodbc-dev odbc-mariadb odbc-postgresql mariadb-server mariadb-client libmariadb-dev libsqliteodbc
  libtomlplusplus-dev libcli11-dev libssl-dev libcrypt-dev openssl
  libxml2-dev libxml2-utils curl zlib1g-dev libzstd-dev zstd
  clang libclang-rt-14-dev wrk python3 help2man
  prometheus
  # The explorer's browser tests (tests/browser): the browser, and CJK glyphs for its screenshots.
  chromium fonts-wqy-microhei
)
# What scripts/package needs beyond the build.
aspservice_package_packages=(lintian dpkg-dev file)
# What tests/cluster/run needs beyond the build (network namespaces, pinning, the balancer, load);
# only tests/cluster/run installs these.
aspservice_cluster_packages=(iproute2 util-linux postgresql haproxy wrk curl nftables python3)
# What bench/run needs beyond the build and the tests; only bench/run installs these.
aspservice_bench_packages=(hyperfine wrk nginx linux-perf valgrind python3 stress-ng)

install_missing_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi
  echo "installing: ${missing[*]}"
  local sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
