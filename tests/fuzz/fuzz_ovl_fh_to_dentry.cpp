// Decoding of overlay file handles, which reach the overlay from user space
// (open by handle) with any bytes, length and type: on an exported overlay
// of tmpfs layers holding a few files and directories. The input's first
// byte picks the type (0: the whole record 0xf8, 1: the body-only 0xfb,
// else the byte itself), the second the length in words (up to 33), the
// rest are the handle's bytes.
//
// Invariants: a decode gives null, one of the errors a bad or stale handle
// gives, or a positive dentry of the overlay itself; the overlay stays
// usable (its root and a known file are still found by name).
#include <cstring>

#include "fuzz.h"

#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/namei.h>
#include <uapi/fcntl.h>

#include "overlay.h"

// From support/kfs.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_vfs_settle();

namespace {

struct super_block *ovl_sb;

void touch(const char *name)
{
	struct file *f = filp_open(name, O_WRONLY | O_CREAT, 0644);
	fuzz_check(!IS_ERR(f), "%s", name);
	fput(f);
}

bool expected_error(long err)
{
	return err == -EINVAL || err == -ESTALE || err == -EACCES || err == -ENOMEM || err == -EIO ||
	       err == -ENOENT || err == -EXDEV || err == -ENODATA;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	fuzz_check(ovl_module_init() == 0);
	fuzz_check(init_mkdir("/fz", 0755) == 0);
	fuzz_check(init_mount("tmpfs", "/fz", "tmpfs", 0, nullptr) == 0);
	for (const char *d : {"/fz/a", "/fz/a/d", "/fz/a/d/e", "/fz/u", "/fz/u/up", "/fz/w", "/fz/m"})
		fuzz_check(init_mkdir(d, 0755) == 0, "%s", d);
	touch("/fz/a/d/f");
	touch("/fz/u/up/g");
	static char data[4096] = "lowerdir=/fz/a,upperdir=/fz/u,workdir=/fz/w,index=on,nfs_export=on";
	fuzz_check(init_mount("overlay", "/fz/m", "overlay", 0, data) == 0);
	struct path path;
	fuzz_check(kern_path("/fz/m", 0, &path) == 0);
	ovl_sb = path.mnt->mnt_sb;
	path_put(&path);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	uint8_t pick = in.u8();
	int type = pick == 0 ? 0xf8 : pick == 1 ? 0xfb : pick;
	int words = in.u8() % 34;
	// The caller's buffer always holds the words it names.
	alignas(4) uint8_t buf[34 * 4] = {};
	size_t n;
	const uint8_t *p = in.remaining(&n);
	memcpy(buf, p, n < sizeof(buf) ? n : sizeof(buf));

	struct dentry *d = ovl_fh_to_dentry(ovl_sb, (struct fid *)buf, words, type);
	if (IS_ERR(d)) {
		fuzz_check(expected_error(PTR_ERR(d)), "error %ld", PTR_ERR(d));
	} else if (d) {
		fuzz_check(d->d_sb == ovl_sb && d_inode(d), "a decoded dentry of another file system or negative");
		dput(d);
	}
	struct path path;
	fuzz_check(kern_path("/fz/m/d/f", 0, &path) == 0, "the merged file is still found");
	path_put(&path);
	ktest_vfs_settle();
	return 0;
}
