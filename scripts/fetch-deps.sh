#!/usr/bin/env bash
# Fetches the sources of the libraries the kernel is built with (zlib, zstd,
# liblzma, the LZMA SDK, libfdt) into a cache outside the work tree, where
# cmake/deps.cmake builds them for each tree, and those of the run image's
# userland (musl, busybox, and compiler-rt's builtins from the LLVM 14
# source), which scripts/build-userland.sh builds. Downloads come from the Debian
# mirror this machine already uses, and every downloaded file is checked
# against the SHA-256 of the signed Sources index before it is unpacked; the
# LZMA SDK is copied from the installed lzma-dev after dpkg verifies it.
#
# Idempotent and quiet once the cache is complete. A failure names the
# package and leaves nothing half-unpacked behind.
set -euo pipefail

CACHE=${ZELVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvo/deps}
# The tarball of libfdt's upstream release is taken from this suite's index.
DTC_SUITE=trixie
DTC_UPSTREAM=1.7.2
SRC_LIST=/etc/apt/sources.list.d/zelvo-deb-src.sources

SUDO=
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi

die() {
	echo "fetch-deps: error: $*" >&2
	exit 1
}

# Source package -> directory name in the cache.
declare -A DIRS=([zlib]=zlib [libzstd]=zstd [xz-utils]=xz [musl]=musl [busybox]=busybox
	[llvm-toolchain-14]=compiler-rt)

stamp_ok() { [ -f "$CACHE/$1/.zelvo-source" ]; }

lzma_sdk_version() { dpkg-query -W -f='${Version}' lzma-dev 2>/dev/null || true; }

complete() {
	local d
	for d in zlib zstd xz dtc musl busybox compiler-rt; do stamp_ok "$d" || return 1; done
	stamp_ok lzma-sdk || return 1
	[ "$(cat "$CACHE/lzma-sdk/.zelvo-source")" = "lzma-dev $(lzma_sdk_version)" ]
}

if complete; then exit 0; fi

mkdir -p "$CACHE"
# Two builds (or two checkouts) may set up at once; one fetches.
exec 9>"$CACHE/.lock"
flock 9
if complete; then exit 0; fi

# The Debian mirror of the machine's own bookworm entry.
mirror() {
	local uri=
	if [ -f /etc/apt/sources.list.d/debian.sources ]; then
		uri=$(awk '/^[[:space:]]*$/{u="";s=0} /^URIs:/{u=$2}
			/^Suites:/{for(i=2;i<=NF;i++) if($i=="bookworm") s=1}
			u!="" && s==1 {print u; exit}' /etc/apt/sources.list.d/debian.sources)
	fi
	if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
		uri=$(awk '$1=="deb" && $3=="bookworm" {print $2; exit}' /etc/apt/sources.list)
	fi
	echo "${uri:-http://deb.debian.org/debian}"
}
MIRROR=$(mirror)
MIRROR=${MIRROR%/}
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
[ -f "$KEYRING" ] || die "Debian archive keyring $KEYRING missing (package debian-archive-keyring)"

STAGE=$(mktemp -d /tmp/zelvo-deps.XXXXXX)
trap 'rm -rf "$STAGE"' EXIT
# apt downloads as the unprivileged _apt user where it can.
if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then chown _apt "$STAGE"; fi
LOG=$STAGE/log

run() {
	local what=$1
	shift
	if ! "$@" >>"$LOG" 2>&1; then
		cat "$LOG" >&2
		die "$what"
	fi
}

# sha256_list <apt-cache options...> -- <package> <version>: the
# "hash name" lines of the source record's Checksums-Sha256 field.
sha256_list() {
	local opts=() pkg ver
	while [ "$1" != -- ]; do opts+=("$1"); shift; done
	shift
	pkg=$1 ver=$2
	apt-cache "${opts[@]}" showsrc --only-source "$pkg" | awk -v ver="$ver" '
		/^$/ { inrec = 0; insum = 0 }
		/^Version:/ { inrec = ($2 == ver) }
		/^[^ \t][^:]*:/ { insum = ($1 == "Checksums-Sha256:") ; next }
		inrec && insum && NF == 3 { print $1, $3 }'
}

# verify <dir> <package>: every file of the list on stdin is in <dir> with
# the listed SHA-256.
verify() {
	local dir=$1 pkg=$2 hash name n=0
	while read -r hash name; do
		[ -f "$dir/$name" ] || die "$pkg: $name was not downloaded"
		[ "$(sha256sum "$dir/$name" | cut -d' ' -f1)" = "$hash" ] ||
			die "$pkg: $name does not match the SHA-256 of the Sources index"
		n=$((n + 1))
	done
	[ "$n" -gt 0 ] || die "$pkg: no SHA-256 checksums in the Sources index"
}

# install_dir <tmpdir> <name> <stamp text>: moves a finished tree into place.
install_dir() {
	echo "$3" >"$1/.zelvo-source"
	rm -rf "${CACHE:?}/$2"
	mv "$1" "$CACHE/$2"
}

# --- bookworm source packages -------------------------------------------

need_src=()
for pkg in zlib libzstd xz-utils musl busybox llvm-toolchain-14; do
	stamp_ok "${DIRS[$pkg]}" || need_src+=("$pkg")
done

if [ ${#need_src[@]} -gt 0 ]; then
	echo "fetch-deps: fetching ${need_src[*]}"
	want="Types: deb-src
URIs: $MIRROR
Suites: bookworm
Components: main
Signed-By: $KEYRING"
	if [ "$(cat "$SRC_LIST" 2>/dev/null)" != "$want" ]; then
		echo "$want" | $SUDO tee "$SRC_LIST" >/dev/null
	fi
	# Refresh just this entry's index when a package is not known yet.
	for pkg in "${need_src[@]}"; do
		known=$(apt-cache showsrc --only-source "$pkg" 2>/dev/null || true)
		if ! grep -q '^Version:' <<<"$known"; then
			run "apt-get update of the bookworm deb-src index failed" \
				$SUDO apt-get update -q -o Dir::Etc::sourcelist="$SRC_LIST" \
				-o Dir::Etc::sourceparts=- -o APT::Get::List-Cleanup=0
			break
		fi
	done
	for pkg in "${need_src[@]}"; do
		name=${DIRS[$pkg]}
		ver=$(apt-cache showsrc --only-source "$pkg" 2>/dev/null |
			awk '/^Version:/ {print $2}' | sort -V | tail -1)
		[ -n "$ver" ] || die "$pkg: not in the bookworm Sources index"
		dl=$STAGE/$name
		mkdir -p "$dl"
		if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then chown _apt "$dl"; fi
		(cd "$dl" && run "$pkg: apt-get source failed" \
			apt-get source -q --download-only "$pkg=$ver")
		sha256_list -- "$pkg" "$ver" >"$STAGE/$name.sha256"
		verify "$dl" "$pkg" <"$STAGE/$name.sha256"
		if [ "$pkg" = llvm-toolchain-14 ]; then
			# Only compiler-rt's builtins are used (the soft-float and
			# 64-bit helpers clang calls): they come straight from the
			# upstream tarball, the rest of LLVM is not unpacked.
			orig=$(awk '/\.orig\.tar\.xz$/ {print $2}' "$STAGE/$name.sha256")
			[ -n "$orig" ] || die "$pkg: no upstream tarball in the Sources index"
			tmp=$CACHE/.new-$name
			rm -rf "$tmp"
			mkdir -p "$tmp"
			run "$pkg: unpacking compiler-rt's builtins from $orig failed" \
				tar -xJf "$dl/$orig" -C "$tmp" --strip-components=1 --wildcards '*/compiler-rt/lib/builtins/*'
			[ -f "$tmp/compiler-rt/lib/builtins/CMakeLists.txt" ] ||
				die "$pkg: $orig holds no compiler-rt/lib/builtins"
			install_dir "$tmp" "$name" "$pkg $ver"
			rm -rf "$dl"
			continue
		fi
		dsc=$(awk '/\.dsc$/ {print $2}' "$STAGE/$name.sha256")
		[ -n "$dsc" ] || die "$pkg: no .dsc in the Sources index"
		# dpkg-source leaves a copy of the tarball beside the tree it
		# unpacks: unpack in the staging directory, then move the tree.
		run "$pkg: unpacking $dsc failed" dpkg-source -x "$dl/$dsc" "$dl/src"
		tmp=$CACHE/.new-$name
		rm -rf "$tmp"
		mv "$dl/src" "$tmp"
		install_dir "$tmp" "$name" "$pkg $ver"
	done
fi

# --- libfdt: the upstream tarball of device-tree-compiler ----------------

if ! stamp_ok dtc; then
	pkg=device-tree-compiler
	echo "fetch-deps: fetching $pkg $DTC_UPSTREAM ($DTC_SUITE)"
	# A private apt state for the other suite's index: the machine's own
	# sources stay as they are.
	apt_dir=$STAGE/apt
	mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache"
	cat >"$apt_dir/src.sources" <<EOF
Types: deb-src
URIs: $MIRROR
Suites: $DTC_SUITE
Components: main
Signed-By: $KEYRING
EOF
	if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then chown -R _apt "$apt_dir/lists"; fi
	apt_opts=(-o Dir::Etc::sourcelist="$apt_dir/src.sources" -o Dir::Etc::sourceparts=-
		-o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
		-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)
	run "$pkg: apt-get update of the $DTC_SUITE deb-src index failed" \
		apt-get "${apt_opts[@]}" update -q
	ver=$(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" 2>/dev/null |
		awk -v up="$DTC_UPSTREAM" '/^Version:/ && index($2, up "-") == 1 {print $2}' |
		sort -V | tail -1)
	[ -n "$ver" ] || die "$pkg: version $DTC_UPSTREAM not in the $DTC_SUITE Sources index"
	dir=$(apt-cache "${apt_opts[@]}" showsrc --only-source "$pkg" | awk -v ver="$ver" '
		/^$/ { inrec = 0 } /^Version:/ { inrec = ($2 == ver) }
		inrec && /^Directory:/ { print $2; exit }')
	[ -n "$dir" ] || die "$pkg: no Directory in the $DTC_SUITE Sources index"
	sha256_list "${apt_opts[@]}" -- "$pkg" "$ver" | grep "\.orig\.tar\." >"$STAGE/dtc.sha256" ||
		die "$pkg: no upstream tarball in the $DTC_SUITE Sources index"
	read -r hash tarball <"$STAGE/dtc.sha256"
	dl=$STAGE/dtc
	mkdir -p "$dl"
	if id _apt >/dev/null 2>&1 && [ "$(id -u)" = 0 ]; then chown _apt "$dl"; fi
	# apt-helper checks the hash as it downloads; verify checks it again.
	run "$pkg: download of $tarball failed" /usr/lib/apt/apt-helper download-file \
		"$MIRROR/$dir/$tarball" "$dl/$tarball" "SHA256:$hash"
	verify "$dl" "$pkg" <"$STAGE/dtc.sha256"
	tmp=$CACHE/.new-dtc
	rm -rf "$tmp"
	mkdir -p "$tmp"
	run "$pkg: unpacking $tarball failed" tar -xf "$dl/$tarball" -C "$tmp" --strip-components=1
	[ -f "$tmp/libfdt/libfdt.h" ] || die "$pkg: $tarball holds no libfdt/libfdt.h"
	install_dir "$tmp" dtc "$pkg $ver $tarball"
fi

# --- the LZMA SDK, as installed by lzma-dev ------------------------------

sdk_ver=$(lzma_sdk_version)
[ -n "$sdk_ver" ] || die "lzma-dev is not installed (scripts/setup.sh installs it)"
if [ "$(cat "$CACHE/lzma-sdk/.zelvo-source" 2>/dev/null)" != "lzma-dev $sdk_ver" ]; then
	# dpkg's own checksums: the files are as the package shipped them.
	out=$(dpkg --verify lzma-dev 2>&1) || die "lzma-dev: dpkg --verify failed: $out"
	[ -z "$out" ] || die "lzma-dev: installed files differ from the package: $out"
	tmp=$CACHE/.new-lzma-sdk
	rm -rf "$tmp"
	mkdir -p "$tmp"
	for f in LzmaDec.c LzmaDec.h LzmaEnc.c LzmaEnc.h LzFind.c LzFind.h LzHash.h Types.h; do
		cp /usr/include/lzma/$f "$tmp/" || die "lzma-dev: /usr/include/lzma/$f missing"
	done
	install_dir "$tmp" lzma-sdk "lzma-dev $sdk_ver"
fi

complete || die "the dependency cache $CACHE is incomplete after fetching"
