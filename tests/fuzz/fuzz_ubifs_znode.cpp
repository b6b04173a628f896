// An arbitrary index node through the loading that makes it a cached
// znode: the input, with a sealed header (magic, index type, its length,
// its CRC), is put at the start of the last LEB of a NOR volume and loaded
// as the root.
//
// Invariants: loading answers a znode or -EINVAL (a read error of a
// sealed node never happens); a loaded znode has 1 to fanout branches (or
// none), a level of at most 512, every branch inside the main area and the
// LEB at an 8-byte offset with a key type below 4, level-0 lengths in the
// range of their node type, keys that never decrease and are equal only
// when hashed; the clean count grows by one exactly when a znode is made.
// A loaded znode above level 0 has its children loaded too: each index
// branch is no longer than the largest index node, and a child load
// answers a znode or an error with the counts unchanged.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 24 * 0x10000, 0x10000, UBIFS_IMAGE_NOR);
	if (volume->attach())
		abort();
	volume->init_info();
	volume->read_superblock_geometry();
	volume->init_tnc();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	if (size < (size_t)UBIFS_IDX_NODE_SZ || size > (size_t)c->max_idx_node_sz)
		return 0;
	const int lnum = c->leb_cnt - 1;
	std::vector<u8> node(data, data + size);
	auto *ch = (struct ubifs_ch *)node.data();
	ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	ch->node_type = UBIFS_IDX_NODE;
	ch->len = cpu_to_le32((u32)size);
	ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, node.data() + 8, size - 8));
	node.resize(ALIGN(size, 8), 0xFF);
	fuzz_check(ubi_leb_change(volume->desc, lnum, node.data(), (int)node.size()) == 0);

	struct zbranch zbr = {};
	zbr.lnum = lnum;
	zbr.len = (int)size;
	long before = atomic_long_read(&c->clean_zn_cnt);
	mutex_lock(&c->tnc_mutex);
	struct znode *zn = ubifs_tnc_load_znode(c, &zbr, nullptr, 0);
	mutex_unlock(&c->tnc_mutex);
	if (IS_ERR(zn)) {
		fuzz_check(PTR_ERR(zn) == -EINVAL, "load %ld", PTR_ERR(zn));
		fuzz_check(atomic_long_read(&c->clean_zn_cnt) == before && !zbr.znode);
		return 0;
	}
	fuzz_check(zbr.znode == zn && atomic_long_read(&c->clean_zn_cnt) == before + 1);
	fuzz_check(zn->child_cnt >= 0 && zn->child_cnt <= c->fanout && zn->level <= UBIFS_MAX_LEVELS);
	for (int i = 0; i < zn->child_cnt; i++) {
		const struct zbranch *b = &zn->zbranch[i];
		int type = key_type(c, &b->key);
		fuzz_check(b->lnum >= c->main_first && b->lnum < c->leb_cnt && b->offs >= 0 && b->offs % 8 == 0 &&
			   (s64)b->offs + b->len <= c->leb_size, "branch %d at %d:%d", i, b->lnum, b->offs);
		fuzz_check(type < UBIFS_INVALID_KEY && !b->znode);
		if (zn->level == 0) {
			const struct ubifs_node_range *r = &c->ranges[type];
			fuzz_check(r->max_len ? b->len >= r->min_len && b->len <= r->max_len : b->len == r->len);
		}
		if (i) {
			int cmp = keys_cmp(c, &zn->zbranch[i - 1].key, &b->key);
			fuzz_check(cmp < 0 || (cmp == 0 && is_hash_key(c, &b->key)), "keys %d and %d", i - 1, i);
		}
	}
	// Above level 0 each branch names an index node: load it as the child
	// the walk would (the flash holds the image's nodes and this input, so a
	// branch may name the input itself); whatever the branch claims, the read
	// stays inside the child's buffer.
	for (int i = 0; zn->level > 0 && i < zn->child_cnt; i++) {
		struct zbranch *b = &zn->zbranch[i];
		fuzz_check(b->len >= c->ranges[UBIFS_IDX_NODE].min_len && b->len <= c->ranges[UBIFS_IDX_NODE].max_len,
			   "index branch %d of length %d", i, b->len);
		long count = atomic_long_read(&c->clean_zn_cnt);
		mutex_lock(&c->tnc_mutex);
		struct znode *child = ubifs_tnc_load_znode(c, b, zn, i);
		mutex_unlock(&c->tnc_mutex);
		if (IS_ERR(child)) {
			fuzz_check(!b->znode && atomic_long_read(&c->clean_zn_cnt) == count);
			continue;
		}
		fuzz_check(b->znode == child && child->parent == zn && child->iip == i);
		b->znode = nullptr;
		kfree(child);
		atomic_long_dec(&c->clean_zn_cnt);
		atomic_long_dec(&ubifs_clean_zn_cnt);
	}
	kfree(zn);
	atomic_long_dec(&c->clean_zn_cnt);
	atomic_long_dec(&ubifs_clean_zn_cnt);
	return 0;
}
