// The initial RAM file system's unpacker over any bytes: the input is
// unpacked whole into a fresh in-memory root, and again in two pieces cut
// where its first two bytes say, as a decompressor would hand them over.
//
// Invariants: every unpack ends with no error or one of the unpacker's
// own texts; nothing outside the fresh root is touched (the task's root is
// that instance); nothing read lies past the input (it is an exactly sized
// copy); nothing is left open or allocated once the instance is gone, so
// that no input reaches into the next.
#include <cstring>
#include <string>

#include "fuzz.h"
#include "support/kdatafs.h"

#include <zelvo/initrd.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/err.h>

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_vfs_settle();

namespace {

const char *const known_errors[] = {
	"broken padding",
	"junk within compressed archive",
	"invalid magic at start of compressed archive",
	"junk at the end of compressed archive",
	"incorrect cpio method used: use -H newc option",
	"no cpio magic",
	"malformed archive",
	"write error",
	"bad data checksum",
};

bool known(const char *err)
{
	if (!err)
		return true;
	if (!strncmp(err, "compression method ", 19) && strstr(err, " not configured"))
		return true;
	for (const char *k : known_errors)
		if (!strcmp(err, k))
			return true;
	return false;
}

struct path saved_root;

// Unpacks with fn in a fresh instance that is the task's root meanwhile.
template <typename F> const char *in_fresh_root(F fn)
{
	struct vfsmount *mnt = kern_mount(&ktest_datafs_type);
	fuzz_check(!IS_ERR(mnt));
	struct path root = {mnt, mnt->mnt_root};
	set_fs_root(current->fs, &root);
	set_fs_pwd(current->fs, &root);
	const char *err = fn();
	set_fs_root(current->fs, &saved_root);
	set_fs_pwd(current->fs, &saved_root);
	kern_unmount(mnt);
	flush_delayed_fput();
	ktest_vfs_settle();
	return err;
}

// Both unpacks of one input: whole, then in two pieces cut where its
// first two bytes say.
void unpack_both(const uint8_t *data, size_t size)
{
	fuzz::Bytes in(data, size);
	const char *whole = in_fresh_root([&] { return initramfs_unpack((const char *)in.data(), size); });
	fuzz_check(known(whole), "%s", whole);

	size_t cut = size >= 2 ? ((size_t)data[0] << 8 | data[1]) % (size + 1) : 0;
	const char *pieces = in_fresh_root([&] {
		initramfs_unpack_begin();
		cpio_flush(in.data(), cut);
		cpio_flush(in.data() + cut, size - cut);
		return initramfs_unpack_end();
	});
	fuzz_check(known(pieces), "%s", pieces);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fuzz_check(register_filesystem(&ktest_datafs_type) == 0);
	get_fs_root(current->fs, &saved_root);
	// The first mount and the first files fill caches that stay: made once
	// here, they are no leak of the first input.
	static const char warm[] = "07070100000001000081A40000000000000000000000010000000000"
				   "000001000000000000000000000000000000000000000200000000f\0" "x\0\0\0";
	unpack_both((const uint8_t *)warm, sizeof(warm) - 1);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64 * 1024)
		return 0;
	// Whatever one input leaves allocated (a name kept for a hard link, an
	// open file, a node) would reach into the unpacks of the next.
	fuzz::NoLeaks no_leaks;
	unpack_both(data, size);
	return 0;
}
