#!/usr/bin/env bash
# Installs what the two builds and the tests need on Debian 12. Idempotent and
# quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

PACKAGES=(
	clang libclang-rt-14-dev llvm-14 lld g++-multilib cmake ninja-build ccache python3
	qemu-system-ppc device-tree-compiler cpio squashfs-tools mtd-utils
	dpkg-dev lzma-dev xz-utils zstd patch
	libgtest-dev:i386 libbenchmark-dev:i386
	zlib1g-dev:i386 liblzo2-dev:i386 libxxhash-dev:i386 libssl-dev:i386
	libb2-dev:i386 libsodium-dev:i386 libgmp-dev:i386
	# The benchmarks' references: allocators and an event loop's timers.
	libjemalloc-dev:i386 libtcmalloc-minimal4:i386 libuv1-dev:i386
	# Partition tables as the tools write them: sfdisk, sgdisk.
	fdisk gdisk
)

missing=()
for p in "${PACKAGES[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
		missing+=("$p")
	fi
done

if [ ${#missing[@]} -gt 0 ]; then
	echo "setup: installing ${missing[*]}"
	if ! dpkg --print-foreign-architectures | grep -qx i386; then
		$SUDO dpkg --add-architecture i386
	fi
	$SUDO apt-get update -q
	DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# Dependency sources, fetched once into a cache outside the work tree.
bash scripts/fetch-deps.sh
# The run image's userland, built once from those sources.
bash scripts/build-userland.sh
