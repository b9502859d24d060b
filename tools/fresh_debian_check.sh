#!/usr/bin/env bash
# Runs the README's set-up command and then `pytest` in a Debian 12 (bookworm) system that
# holds python3 and nothing else: a chroot made with debootstrap from a clean clone of
# this checkout's HEAD. Needs root, debootstrap and a Debian mirror.
#
#     sudo tools/fresh_debian_check.sh [DIR]      (DIR defaults to /var/tmp/npu-bookworm)
#
# The machine's own pip configuration, local wheel folders and extra certificate
# authorities are carried into the chroot, as a fresh machine of the same kind has them;
# nothing of this checkout's build or Python packages is. Prints the wall time of the
# set-up and of the tests; their logs stay in DIR/root.
set -euo pipefail
root=${1:-/var/tmp/npu-bookworm}
mirror=${DEBIAN_MIRROR:-http://deb.debian.org/debian}
repo=$(cd "$(dirname "$0")/.." && pwd)

[ "$(id -u)" -eq 0 ] || { echo "[ERROR] $0 must run as root (it makes a chroot)" >&2; exit 1; }
command -v debootstrap >/dev/null || { echo "[ERROR] debootstrap is missing: apt-get install debootstrap" >&2; exit 1; }
[ -e "$root" ] && { echo "[ERROR] $root exists: give a new folder" >&2; exit 1; }

mounts=()
cleanup() {
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do umount "${mounts[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
bind() {  # bind $1 of the machine at the same path in the chroot
  mkdir -p "$root$1"
  mount --bind "$1" "$root$1"
  mounts+=("$root$1")
}

debootstrap --variant=minbase bookworm "$root" "$mirror" >/dev/null
for d in /proc /sys /dev; do bind "$d"; done
cp /etc/resolv.conf "$root/etc/"
for d in /opt/wheels /opt/pypi /opt/pypi-more /etc/xdg/pip; do [ -d "$d" ] && bind "$d"; done
if [ -f /root/.config/pip/pip.conf ]; then
  mkdir -p "$root/root/.config/pip" && cp /root/.config/pip/pip.conf "$root/root/.config/pip/"
fi
chroot "$root" apt-get update -qq
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq python3 ca-certificates >/dev/null
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$root/usr/local/share/ca-certificates/"
  chroot "$root" update-ca-certificates >/dev/null
fi
git clone -q "$repo" "$root/root/npu_compiler"

cat > "$root/root/check.sh" <<'EOF'
#!/bin/bash
cd /root/npu_compiler
start=$(date +%s)
tools/setup.sh ~/npu-venv > /root/setup.log 2>&1 || { echo "set-up failed: see /root/setup.log"; exit 1; }
echo "set-up: $(( $(date +%s) - start )) s"
. ~/npu-venv/bin/activate
start=$(date +%s)
pytest -p no:cacheprovider > /root/pytest.log 2>&1; status=$?
echo "pytest: $(( $(date +%s) - start )) s, $(tail -1 /root/pytest.log)"
exit $status
EOF
chmod +x "$root/root/check.sh"
# a clean environment, but the pip settings a machine of this kind gives every shell
keep=()
for v in PIP_FIND_LINKS PIP_CERT PIP_DEFAULT_TIMEOUT PIP_DISABLE_PIP_VERSION_CHECK CMAKE_BUILD_PARALLEL_LEVEL; do
  [ -n "${!v:-}" ] && keep+=("$v=${!v}")
done
chroot "$root" env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  "${keep[@]}" /root/check.sh
