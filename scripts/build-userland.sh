#!/usr/bin/env bash
# Builds the run image's userland into the dependency cache: musl (a static
# C library), compiler-rt's builtins (the soft-float and 64-bit helpers clang
# calls) and a static busybox against them, all with the image's clang for
# the image's processor (e500, big-endian, soft-float). The sources are the
# ones scripts/fetch-deps.sh fetched; the recipe is this script and
# scripts/userland/ (busybox's switches, each with its reason, and the
# patches applied to musl's and busybox's sources, each saying why).
#
# Built once per recipe: the result goes to a folder named by a digest of
# the recipe, the sources and the compiler, and a run whose folder is there
# does nothing. Checkouts with different recipes (branches, worktrees)
# share the cache without rebuilding each other's userland;
# `build-userland.sh --print-dir` names the folder of this checkout's
# recipe (the build reads it from there). Folders no checkout has used for
# 30 days are removed. A failing step names itself and its log.
#
# Result, under $CACHE/userland-builds/DIGEST: sysroot/ (musl's headers and libraries),
# lib/libclang_rt.builtins.a, bin/cc (the compiler driver for this target),
# bin/busybox, busybox.config (the configuration built) and busybox.list
# (one archive-list line per applet link, for scripts/initramfs-archive.py).
set -euo pipefail
cd "$(dirname "$0")/.."

CACHE=${ZELVO_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvo/deps}
BUILDS=$CACHE/userland-builds
LOGS=$CACHE/userland-logs
RECIPE=(scripts/build-userland.sh scripts/userland/busybox.config scripts/userland/musl-*.patch
	scripts/userland/busybox-*.patch scripts/userland/include/*/*.h)
CLANG=${ZELVO_USER_CLANG:-clang}
JOBS=${JOBS:-$(nproc)}

die() {
	echo "build-userland: error: $*" >&2
	exit 1
}

for d in musl busybox compiler-rt; do
	[ -f "$CACHE/$d/.zelvo-source" ] || die "$CACHE/$d is missing: run scripts/setup.sh"
done

digest() {
	{
		sha256sum "${RECIPE[@]}"
		cat "$CACHE/musl/.zelvo-source" "$CACHE/busybox/.zelvo-source" "$CACHE/compiler-rt/.zelvo-source"
		"$CLANG" --version | head -1
	} | sha256sum | cut -d' ' -f1
}
WANT=$(digest)
OUT=$BUILDS/${WANT:0:16}
if [ "${1:-}" = --print-dir ]; then
	echo "$OUT"
	exit 0
fi
built() { [ "$(cat "$OUT/.zelvo-build" 2>/dev/null)" = "$WANT" ]; }
# A build in use is kept: its mark of use is renewed at each run.
used() { touch "$OUT/.zelvo-used"; }

if built; then used; exit 0; fi

mkdir -p "$CACHE"
# Two checkouts may set up at once; one builds.
exec 9>"$CACHE/.userland.lock"
flock 9
if built; then used; exit 0; fi

echo "build-userland: building musl, compiler-rt's builtins and busybox (about a minute)"
WORK=$(mktemp -d "$CACHE/.userland-work.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
NEW=$WORK/out
mkdir -p "$NEW/bin" "$NEW/lib" "$LOGS"
rm -f "$LOGS"/*.log

# step NAME COMMAND...: runs COMMAND with its output in NAME's log.
step() {
	local name=$1 log=$LOGS/$1.log
	shift
	if ! "$@" >"$log" 2>&1; then
		tail -n 20 "$log" >&2
		die "step '$name' failed; its log: $log"
	fi
}

TARGET=(--target=powerpc-unknown-linux-musl -mcpu=e500 -msoft-float -mno-altivec)
RESOURCE=$("$CLANG" -print-resource-dir)

# --- musl -----------------------------------------------------------------

cp -a "$CACHE/musl" "$WORK/musl"
# apply_patches SOURCE PREFIX: the recipe's PREFIX-*.patch files on SOURCE.
apply_patches() {
	local p
	for p in scripts/userland/"$2"-*.patch; do
		echo "$p"
		patch -d "$1" -p1 --forward --no-backup-if-mismatch <"$p" || return 1
	done
}
# musl-longjmp-value.patch: longjmp's value survives the SPE probe of the
# soft-float port, which made setjmp return the probe's bit or 1 whatever
# the value (the shell's errors then ended with status 0).
step musl-patch apply_patches "$WORK/musl" musl
(
	cd "$WORK/musl"
	# -ffp-contract=off: clang would fuse the x*y+z of musl's own
	# soft-float fma into a call of fma, which then recurses for ever.
	step musl-configure env CC="$CLANG ${TARGET[*]}" CFLAGS="-O2 -ffp-contract=off" AR=llvm-ar RANLIB=llvm-ranlib \
		./configure --prefix="$NEW/sysroot" --target=powerpc-linux-musl --disable-shared
	# The soft-float port: anything else would use registers this build
	# does not have.
	grep -qx 'ARCH = powerpc' config.mak && grep -qx 'SUBARCH = -sf' config.mak ||
		die "step 'musl-configure' chose another port than powerpc-sf; its log: $LOGS/musl-configure.log"
	step musl-build make -j"$JOBS"
	step musl-install make install
)
# The kernel interface headers the flash tools include, written for this
# system (scripts/userland/include): beside the C library's.
cp -r scripts/userland/include/. "$NEW/sysroot/include/"

# --- compiler-rt's builtins -----------------------------------------------

# The generic list of the builtins' own build, less what only other
# systems use (Apple's version checks, trampolines needing a cache flush).
BUILTINS=$CACHE/compiler-rt/compiler-rt/lib/builtins
mapfile -t rt_sources < <(awk '/^set\(GENERIC_SOURCES/,/^\)/' "$BUILTINS/CMakeLists.txt" |
	grep -o '[a-z0-9_]*\.c' | grep -v -x -e apple_versioning.c -e os_version_check.c -e trampoline_setup.c)
[ ${#rt_sources[@]} -gt 50 ] || die "no GENERIC_SOURCES list in $BUILTINS/CMakeLists.txt"
build_builtins() {
	mkdir -p "$WORK/rt"
	printf '%s\n' "${rt_sources[@]}" | xargs -P "$JOBS" -I{} "$CLANG" "${TARGET[@]}" -O2 -fno-builtin \
		-nostdinc -isystem "$NEW/sysroot/include" -isystem "$RESOURCE/include" \
		-c "$BUILTINS/{}" -o "$WORK/rt/{}.o"
	llvm-ar rcs "$NEW/lib/libclang_rt.builtins.a" "$WORK"/rt/*.o
}
step builtins build_builtins

# --- the compiler driver --------------------------------------------------

# Compiles against musl's headers only (no host header, no kernel header)
# and links statically with musl and the builtins; partial links (-r) and
# links that bring their own start files (-nostdlib) get nothing added.
cat >"$NEW/bin/cc" <<EOF
#!/bin/sh
# The run image's C compiler: $CLANG for ${TARGET[*]}, musl, static.
here=\$(cd "\$(dirname "\$0")/.." && pwd)
sys=\$here/sysroot
mode=link
for a; do
	case \$a in
	-c | -S | -E | -M | -MM) mode=compile ;;
	-r | -nostdlib) mode=raw ;;
	esac
done
case \$mode in
raw) exec $CLANG ${TARGET[*]} -fuse-ld=lld "\$@" ;;
compile) exec $CLANG ${TARGET[*]} -nostdinc -isystem "\$sys/include" -isystem $RESOURCE/include "\$@" ;;
esac
exec $CLANG ${TARGET[*]} -nostdinc -isystem "\$sys/include" -isystem $RESOURCE/include \\
	-fuse-ld=lld -nostdlib -static "\$sys/lib/crt1.o" "\$sys/lib/crti.o" "\$@" \\
	-L"\$sys/lib" -lc "\$here/lib/libclang_rt.builtins.a" "\$sys/lib/crtn.o"
EOF
chmod +x "$NEW/bin/cc"

# --- busybox --------------------------------------------------------------

cp -a "$CACHE/busybox" "$WORK/busybox"
step busybox-patch apply_patches "$WORK/busybox" busybox
BB_MAKE=(make -C "$WORK/busybox" CC="$NEW/bin/cc" HOSTCC=gcc AR=llvm-ar STRIP=llvm-strip)
# The recipe's switches as "NAME VALUE" lines (split at the first "=": a
# value may hold one).
switches() {
	sed -e 's/[[:space:]]#.*//' -e 's/^#.*//' scripts/userland/busybox.config |
		awk 'NF { i = index($1, "="); print substr($1, 1, i - 1), substr($1, i + 1) }'
}
configure_busybox() {
	"${BB_MAKE[@]}" defconfig
	local cfg=$WORK/busybox/.config name value
	while read -r name value; do
		grep -q -e "^CONFIG_$name=" -e "^# CONFIG_$name is not set" "$cfg" ||
			{ echo "busybox has no switch $name"; return 1; }
		sed -i -e "/^CONFIG_$name=/d" -e "/^# CONFIG_$name is not set/d" "$cfg"
		if [ "$value" = n ]; then echo "# CONFIG_$name is not set"; else echo "CONFIG_$name=$value"; fi >>"$cfg"
	done < <(switches)
	yes '' | "${BB_MAKE[@]}" oldconfig
	# Each switch must have held (none is forced back by another).
	while read -r name value; do
		if [ "$value" = n ]; then
			! grep -q "^CONFIG_$name=y" "$cfg" || { echo "CONFIG_$name came back on"; return 1; }
		else
			grep -qxF "CONFIG_$name=$value" "$cfg" || { echo "CONFIG_$name is not $value"; return 1; }
		fi
	done < <(switches)
}
step busybox-config configure_busybox
step busybox-build "${BB_MAKE[@]}" -j"$JOBS" busybox busybox.links
cp "$WORK/busybox/busybox" "$NEW/bin/busybox"
cp "$WORK/busybox/.config" "$NEW/busybox.config"

# The applet links, as entries of the archive builder's lists.
make_links_list() {
	echo "# The links of the applets busybox was built with (made by scripts/build-userland.sh)."
	sort "$WORK/busybox/busybox.links" | while read -r path; do
		[ "$path" != /bin/busybox ] || continue
		printf '%-24s link  0777  0   0    /bin/busybox\n' "$path"
	done >"$NEW/busybox.list"
}
step busybox-links make_links_list
[ "$(grep -c ' link ' "$NEW/busybox.list")" -gt 100 ] || die "busybox.links names almost no applet"

echo "$WANT" >"$NEW/.zelvo-build"
touch "$NEW/.zelvo-used"
mkdir -p "$BUILDS"
rm -rf "$OUT"
# Static libraries and a driver that finds its files from its own place:
# the tree works after the move.
mv "$NEW" "$OUT"
# Builds of recipes no checkout has used for 30 days.
find "$BUILDS" -mindepth 2 -maxdepth 2 -name .zelvo-used -mtime +30 -printf '%h\n' | xargs -r rm -rf
echo "build-userland: done ($OUT)"
