// Mounting a JFFS2 medium of any contents and reading back every inode it
// holds, as the mount and the inode reads do, on the flash model: two
// 8 KiB eraseblocks taken from the input (erased where it ends), summaries
// included. First byte: bit 0 a flash with a write buffer (read through a
// 4 KiB scan buffer) instead of mapped NOR, bit 1 a read-only mount, bit 2
// no clean markers.
//
// Invariants: the mount gives 0, -EIO or -ENOMEM; a mounted medium's space
// accounting adds up, per block and in all, before and after every inode
// read; a read gives 0 or one of its specified errors, and a file reads to
// its size; everything allocated is freed again.
#include "fuzz.h"

#include <vector>

#include <zelvo/crc32.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/workqueue.h>
#include "sim/flash_mtd.h"
#include "../../fs/jffs2/records.h"
#include "../../fs/jffs2/summary.h"
#include "../../fs/jffs2/compr.h"
#include "jffs2_accounting.h"



namespace {

constexpr u32 kSector = 0x2000;
constexpr u32 kBlocks = 2;

flash_mtd &flash_of(bool buffered)
{
	// Made once and kept to the end: the models' own registry goes first at exit.
	static flash_mtd *models[2];
	auto *&m = models[buffered];
	if (!m)
		m = new flash_mtd(buffered ? flash_mtd::ECC_NOR : flash_mtd::NOR, kSector * kBlocks, kSector,
				  buffered ? "fuzzecc" : "fuzznor");
	return *m;
}

void read_every_inode(struct jffs2_sb_info *c)
{
	std::vector<u32> inos;
	for (int i = 0; i < c->inocache_hashsize; i++)
		for (auto *ic = c->inocache_list[i]; ic; ic = ic->next)
			inos.push_back(ic->ino);
	inos.push_back(1);
	for (u32 ino : inos) {
		auto *f = (struct jffs2_inode_info *)kzalloc(sizeof(struct jffs2_inode_info), GFP_KERNEL);
		struct jffs2_raw_inode latest;
		mutex_init(&f->sem);
		mutex_lock(&f->sem);
		int ret = jffs2_do_read_inode(c, f, ino, &latest);
		mutex_unlock(&f->sem);
		fuzz_check(ret == 0 || ret == -EIO || ret == -ENOENT || ret == -ENAMETOOLONG || ret == -ENOMEM,
			   "read of ino %u: %d", ino, ret);
		if (!ret && S_ISREG(be32_to_cpu(latest.mode))) {
			u32 size = be32_to_cpu(latest.isize);
			// The fragment tree ends at the size, so that nothing past it is read.
			auto *last = jffs2_frag_last(&f->fragtree);
			fuzz_check(!last || last->ofs + last->size <= size, "ino %u: fragments beyond size %u", ino, size);
			if (size <= 4 * kSector) {
				std::vector<u8> buf(size + 1);
				int r = jffs2_read_inode_range(c, f, buf.data(), 0, size);
				fuzz_check(r == 0 || r == -EIO || r == -ENOMEM || r == -EINVAL, "data of ino %u: %d", ino, r);
			}
		}
		jffs2_do_clear_inode(c, f);
		kfree(f->target);
		kfree(f);
		fuzz_check(accounting_adds_up(c), "accounting after reading ino %u", ino);
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	ktest_boot();
	device_model_init();
	if (jffs2_create_slab_caches() || jffs2_compressors_init())
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > kSector * kBlocks)
		return 0;
	const u8 flags = data[0];
	flash_mtd &flash = flash_of(flags & 1);
	std::fill(flash.contents().begin(), flash.contents().end(), 0xff);
	memcpy(flash.contents().data(), data + 1, size - 1);

	fuzz::NoLeaks no_leaks;
	static struct jffs2_sb_info c;
	static struct jffs2_inode_cache *buckets[16];
	static struct super_block sb;
	memset((void *)&c, 0, sizeof(c));
	memset(buckets, 0, sizeof(buckets));
	c.mtd = flash.mtd();
	c.sector_size = kSector;
	c.flash_size = kSector * kBlocks;
	c.cleanmarker_size = flags & 4 ? 0 : sizeof(struct jffs2_unknown_node);
	mutex_init(&c.alloc_sem);
	mutex_init(&c.erase_free_sem);
	init_waitqueue_head(&c.erase_wait);
	init_waitqueue_head(&c.inocache_wq);
	c.inocache_hashsize = 16;
	c.inocache_list = buckets;
	jffs2_init_xattr_subsystem(&c);
	sb.s_flags = SB_RDONLY;
	if (flags & 2)
		c.os_priv = &sb;
	if ((flags & 1) && jffs2_nor_wbuf_flash_setup(&c))
		abort();

	int ret = jffs2_do_mount_fs(&c);
	fuzz_check(ret == 0 || ret == -EIO || ret == -ENOMEM, "mount: %d", ret);
	if (!ret) {
		fuzz_check(accounting_adds_up(&c), "accounting after the mount");
		read_every_inode(&c);
		jffs2_sum_exit(&c);
		jffs2_free_raw_node_refs(&c);
		jffs2_free_ino_caches(&c);
		jffs2_clear_xattr_subsystem(&c);
		kvfree(c.blocks);
	}
	if (c.wbuf) {
		cancel_delayed_work_sync(&c.wbuf_dwork);
		kfree(c.wbuf);
	}
	return 0;
}
