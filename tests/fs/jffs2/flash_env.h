/*
 * A JFFS2 mount record over a flash model, as the mount leaves it before
 * anything is written: every block erased by the erase code itself, with
 * its clean marker, on the free list; the thresholds from the reservation
 * formula; the write buffer set up for the kind of flash; optionally the
 * summary collector.
 */
#pragma once

#include <memory>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "sim/flash_mtd.h"
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include "../../../fs/jffs2/records.h"
#include "../../../fs/jffs2/summary.h"
#include "support/kwarn.h"

// Once per test program: tasks and credentials, and JFFS2's object caches.
struct flash_suite : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		ASSERT_EQ(jffs2_create_slab_caches(), 0);
	}
	static void TearDownTestSuite()
	{
		// No worker runs here: the caches' per-processor flush cannot be
		// waited for, which the flush reports.
		ktest_allow_warning("kernel/workqueue.cpp:");
		jffs2_destroy_slab_caches();
	}
};

// A mount record over the flash, with the access the kind of flash needs, as the super block hands it to the mount.
inline void init_mount_record(jffs2_sb_info *c, flash_mtd &flash, enum flash_mtd::kind kind, u64 size,
			      std::vector<jffs2_inode_cache *> &buckets)
{
	memset((void *)c, 0, sizeof(*c));
	c->mtd = flash.mtd();
	c->sector_size = c->mtd->erasesize;
	c->flash_size = (u32)size;
	c->cleanmarker_size = sizeof(struct jffs2_unknown_node);
	mutex_init(&c->alloc_sem);
	mutex_init(&c->erase_free_sem);
	init_waitqueue_head(&c->erase_wait);
	init_waitqueue_head(&c->inocache_wq);
	for (auto *l : {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list,
			&c->erasable_pending_wbuf_list, &c->erasing_list, &c->erase_checking_list, &c->erase_pending_list,
			&c->erase_complete_list, &c->free_list, &c->bad_list, &c->bad_used_list})
		INIT_LIST_HEAD(l);
	c->inocache_hashsize = (int)buckets.size();
	c->inocache_list = buckets.data();
	jffs2_init_xattr_subsystem(c);
	switch (kind) {
	case flash_mtd::NAND:
		EXPECT_EQ(jffs2_nand_flash_setup(c), 0);
		break;
	case flash_mtd::ECC_NOR:
		EXPECT_EQ(jffs2_nor_wbuf_flash_setup(c), 0);
		break;
	case flash_mtd::DATAFLASH:
		EXPECT_EQ(jffs2_dataflash_setup(c), 0);
		break;
	case flash_mtd::NOR:
		break;
	}
}

struct flash_env {
	flash_mtd flash;
	std::unique_ptr<jffs2_sb_info> holder = std::make_unique<jffs2_sb_info>();
	jffs2_sb_info *c = holder.get();
	std::vector<jffs2_eraseblock> blocks;
	std::vector<jffs2_inode_cache *> buckets = std::vector<jffs2_inode_cache *>(16);

	flash_env(enum flash_mtd::kind kind, u64 size, bool summary = false, u32 erasesize = 0)
		: flash(kind, size, erasesize)
	{
		init_mount_record(c, flash, kind, size, buckets);
		c->nr_blocks = c->flash_size / c->sector_size;
		blocks.resize(c->nr_blocks);
		c->blocks = blocks.data();
		// Every block dirty and queued for erase: the erase code makes them free.
		for (u32 i = 0; i < c->nr_blocks; i++) {
			blocks[i] = {};
			blocks[i].offset = i * c->sector_size;
			blocks[i].dirty_size = c->sector_size;
			list_add_tail(&blocks[i].list, &c->erase_pending_list);
		}
		c->dirty_size = c->nr_blocks * c->sector_size;
		c->nr_erasing_blocks = c->nr_blocks;
		jffs2_set_reserve_levels(c);
		if (summary)
			EXPECT_EQ(jffs2_sum_init(c), 0);
		jffs2_erase_pending_blocks(c, -1);
		flash.ram.calls.clear();
	}

	~flash_env()
	{
		if (c->wbuf)
			cancel_delayed_work_sync(&c->wbuf_dwork);
		jffs2_sum_exit(c);
		jffs2_free_raw_node_refs(c);
		jffs2_free_ino_caches(c);
		kfree(c->wbuf);
		kfree(c->oobbuf);
	}

	jffs2_eraseblock *block_of(u32 ofs) { return &blocks[ofs / c->sector_size]; }

	static bool on(jffs2_eraseblock *jeb, list_head *head) { return jffs2_block_on_list(jeb, head); }

	// An inode node image of totlen bytes (at least the 68-byte header) for inode ino.
	static std::vector<u8> inode_node(u32 ino, u32 version, u32 totlen)
	{
		std::vector<u8> n(totlen, 0x5a);
		auto *ri = (struct jffs2_raw_inode *)n.data();
		memset(ri, 0, sizeof(*ri));
		ri->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
		ri->nodetype = cpu_to_be16(JFFS2_NODETYPE_INODE);
		ri->totlen = cpu_to_be32(totlen);
		ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));
		ri->ino = cpu_to_be32(ino);
		ri->version = cpu_to_be32(version);
		ri->csize = ri->dsize = cpu_to_be32(totlen - (u32)sizeof(*ri));
		ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));
		return n;
	}

	// Reserves, writes and records one node the way every writer does; returns its offset or an error.
	long write_node(const std::vector<u8> &node, jffs2_inode_cache *ic = nullptr,
			u32 sumsize = JFFS2_SUMMARY_NOSUM_SIZE, u32 ino = 0)
	{
		u32 len = 0;
		int ret = jffs2_reserve_space(c, (u32)node.size(), &len, ALLOC_NORMAL, sumsize);
		if (ret)
			return ret;
		u32 ofs = jffs2_write_pos(c, c->nextblock);
		struct kvec vec = {(void *)node.data(), node.size()};
		size_t retlen = 0;
		ret = jffs2_flash_writev(c, &vec, 1, ofs, &retlen, ino);
		if (!ret) {
			auto *ref = jffs2_add_physical_node_ref(c, ofs | REF_NORMAL, PAD((u32)node.size()), ic);
			if (IS_ERR(ref))
				ret = (int)PTR_ERR(ref);
		}
		jffs2_complete_reservation(c);
		return ret ? ret : (long)ofs;
	}
};
