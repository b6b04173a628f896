// JFFS2 collecting over any medium: the input is the contents of a six-block
// NOR partition of 8 KiB blocks (erased where it ends). A mount that succeeds
// (writable, its collector thread stopped: the passes are called here) runs
// collection passes until one finds nothing to do or stops, which checks the
// inodes after mount, copies the nodes it finds intact (each one verified
// before it is copied) and rebuilds the others; then it is unmounted and
// mounted again.
//
// Invariants: a mount fails only with -22, -5, -12 or -28 (a medium refused
// writable with -30 is mounted read-only); a pass returns 0, -5, -11, -28,
// -12 or an inode read's -2 or -36; the space accounting of every block
// holds after each pass; the medium the passes left mounts again; nothing is
// left allocated once the mounts are gone.
#include "fuzz.h"

#include <algorithm>


#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include "sim/flash_mtd.h"
#include "support/kboot.h"
#include "../../drivers/mtd/mtdcore.h"
#include "../../fs/jffs2/compr.h"
#include "../../fs/jffs2/vfs.h"

// From support/kfs.h and support/ktask.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_workers_boot();
void ktest_vfs_settle();
struct fs_context *ktest_fs_context(struct file_system_type *type, unsigned int sb_flags, const char *source);
struct super_block *ktest_fs_mount_context(struct fs_context *fc);
void ktest_fs_umount(struct super_block *sb);

namespace {

constexpr u32 kSector = 0x2000;
constexpr u32 kBlocks = 6;

flash_mtd *flash;

bool mount_error(long err) { return err == -EINVAL || err == -EIO || err == -ENOMEM || err == -ENOSPC; }
bool pass_result(int ret)
{
	return ret == 0 || ret == -EIO || ret == -EAGAIN || ret == -ENOSPC || ret == -ENOMEM || ret == -ENOENT ||
	       ret == -ENAMETOOLONG;
}

struct super_block *mount_flags(unsigned int flags)
{
	struct fs_context *fc = ktest_fs_context(&jffs2_fs_type, flags, "mtd:fuzzjffs2");
	fuzz_check(fc != nullptr);
	return ktest_fs_mount_context(fc);
}

// Writable, as a running system mounts it; a medium with a node only
// readers may know is refused that and mounted read-only. The collector
// thread is stopped at once: the passes are the target's own, so that an
// input replays the same way.
struct super_block *mount_rw()
{
	struct super_block *sb = mount_flags(0);
	if (IS_ERR(sb) && PTR_ERR(sb) == -EROFS)
		sb = mount_flags(SB_RDONLY);
	if (IS_ERR(sb)) {
		fuzz_check(mount_error(PTR_ERR(sb)), "mount: %ld", PTR_ERR(sb));
		return nullptr;
	}
	jffs2_stop_gc_thread(jffs2_sb_of(sb));
	return sb;
}

void collect()
{
	struct super_block *sb = mount_rw();
	if (!sb)
		return;
	struct jffs2_sb_info *c = jffs2_sb_of(sb);
	for (int i = 0; i < 64; i++) {
		int ret = jffs2_garbage_collect_pass(c);
		fuzz_check(pass_result(ret), "pass %d: %d", i, ret);
		for (u32 b = 0; b < c->nr_blocks; b++)
			jffs2_dbg_acct_sanity_check(c, &c->blocks[b]);
		if (ret == -EIO || ret == -ENOSPC)
			break;
	}
	ktest_fs_umount(sb);
	// What the passes wrote is a file system again.
	sb = mount_rw();
	fuzz_check(sb != nullptr, "no mount after collection");
	if (sb)
		ktest_fs_umount(sb);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	ktest_vfs_boot();
	ktest_proc_root_boot();
	ktest_disk_boot();
	ktest_workers_boot();
	fuzz_check(mtd_core_start() == 0);
	fuzz_check(jffs2_fs_init() == 0);
	// Made once and kept to the end: the models' own registry goes first at exit.
	flash = new flash_mtd(flash_mtd::NOR, kSector * kBlocks, kSector, "fuzzjffs2");
	// The first mount makes what stays for all of them (the caches' first slabs, the type's records).
	collect();
	// So does the first LZMA packing, when a rebuilt node is compressed: the
	// encoder keeps its match finder from then on.
	static unsigned char page[4096], packed[4096];
	for (size_t i = 0; i < sizeof(page); i++)
		page[i] = (unsigned char)(i * i >> 3);
	u32 srclen = sizeof(page), dstlen = sizeof(packed);
	(void)jffs2_lzma_compressor.compress(page, packed, &srclen, &dstlen);
	ktest_vfs_settle();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > kSector * kBlocks)
		return 0;
	std::fill(flash->contents().begin(), flash->contents().end(), 0xff);
	memcpy(flash->contents().data(), data, size);

	fuzz::NoLeaks no_leaks;
	collect();
	ktest_vfs_settle();
	return 0;
}
