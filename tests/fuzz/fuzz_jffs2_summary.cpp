// Reading an eraseblock summary as the mount does, over any bytes: the
// input is the summary node at the end of a 64 KiB block. A first byte
// with its low bit set asks for the length and the three CRCs to be put
// right first, so that the record walk is reached.
//
// Invariants: the block's space accounting adds up whatever the records
// say; a block sent back to the full scan holds no reference and all its
// space is free again; the result is a block state, 0, -EIO or -ENOMEM;
// nothing is read past the input (an exactly sized copy).
#include "fuzz.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/jffs2/records.h"
#include "../../fs/jffs2/summary.h"
#include "../../fs/jffs2/xattr.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	ktest_boot();
	if (jffs2_create_slab_caches())
		abort();
	return 0;
}

static constexpr u32 kSector = 0x10000;

static void reseal(u8 *p, u32 len)
{
	auto *s = (struct jffs2_raw_summary *)p;
	s->totlen = cpu_to_be32(len);
	s->hdr_crc = cpu_to_be32(crc32_le(0, s, sizeof(struct jffs2_unknown_node) - 4));
	s->sum_crc = cpu_to_be32(crc32_le(0, p + sizeof(*s), len - sizeof(*s)));
	s->node_crc = cpu_to_be32(crc32_le(0, s, sizeof(*s) - 8));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size - 1 > kSector)
		return 0;
	bool fix = data[0] & 1;
	u32 len = (u32)(size - 1);
	fuzz::Bytes sum(data + 1, len);
	if (fix && len >= sizeof(struct jffs2_raw_summary))
		reseal(sum.data(), len);

	static jffs2_sb_info c;
	static jffs2_inode_cache *buckets[8];
	jffs2_eraseblock blocks[2] = {};
	memset((void *)&c, 0, sizeof(c));
	memset(buckets, 0, sizeof(buckets));
	c.sector_size = kSector;
	c.nr_blocks = 2;
	c.flash_size = c.free_size = 2 * kSector;
	c.blocks = blocks;
	c.cleanmarker_size = 12;
	c.inocache_hashsize = 8;
	c.inocache_list = buckets;
	c.flags = JFFS2_SB_FLAG_SCANNING;
	// Attribute and reference records set up datums and references, as a mount's scan would.
	jffs2_init_xattr_subsystem(&c);
	for (u32 i = 0; i < 2; i++) {
		blocks[i].offset = i * kSector;
		blocks[i].free_size = kSector;
		INIT_LIST_HEAD(&blocks[i].list);
	}
	jffs2_eraseblock *jeb = &blocks[1];

	u32 rotation = 0;
	int ret = jffs2_sum_scan_sumnode(&c, jeb, (struct jffs2_raw_summary *)sum.data(), len, &rotation);
	fuzz_check(ret == -EIO || ret == -ENOMEM || (ret >= 0 && ret <= SCAN_BADBLOCK), "result %d", ret);
	fuzz_check(jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size ==
			   kSector,
		   "block accounting");
	fuzz_check(c.used_size + c.dirty_size + c.free_size + c.wasted_size + c.unchecked_size == c.flash_size,
		   "mount accounting");
	if (ret == 0) {
		fuzz_check(!jeb->first_node && jeb->free_size == kSector);
	}

	for (auto *&head : buckets)
		for (auto *ic = head; ic; ic = ic->next)
			while (ic->scan_dents) {
				auto *next = ic->scan_dents->next;
				jffs2_free_full_dirent(ic->scan_dents);
				ic->scan_dents = next;
			}
	jffs2_clear_xattr_subsystem(&c);
	jffs2_free_raw_node_refs(&c);
	jffs2_free_ino_caches(&c);
	return 0;
}
