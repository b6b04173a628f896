// An arbitrary entry node through the entry check and the entry cache: the
// input (a flags byte, bit 0 choosing an extended-attribute entry, then
// the node) gets a sealed header and a key of that type, is put at the
// start of the last LEB of a NOR volume, and is looked up through a
// one-branch index naming it.
//
// Invariants: the check passes exactly when the length is 57 + nlen,
// nlen is at most 255, the name is followed by a zero byte (and holds none
// for an attribute), the type is below 7 and the inode number fits 32
// bits; a lookup then answers the node and caches an equal copy on the
// branch, and a refused node answers -EINVAL and caches nothing.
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
	// One level-0 znode, its branch filled in for each input.
	auto *root = (struct znode *)kzalloc((size_t)volume->c->max_znode_sz, GFP_KERNEL);
	root->child_cnt = 1;
	volume->c->zroot.znode = root;
	volume->c->zroot.lnum = volume->c->main_first;
	volume->c->zroot.len = UBIFS_IDX_NODE_SZ + 20;
	atomic_long_inc(&volume->c->clean_zn_cnt);
	atomic_long_inc(&ubifs_clean_zn_cnt);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	if (size < 1 + (size_t)UBIFS_DENT_NODE_SZ || size > 1 + (size_t)UBIFS_MAX_DENT_NODE_SZ)
		return 0;
	const bool xent = data[0] & 1;
	data++;
	size--;
	const int lnum = c->leb_cnt - 1;
	std::vector<u8> node(data, data + size);
	auto *dent = (struct ubifs_dent_node *)node.data();
	union ubifs_key key;
	key_read(c, dent->key, &key);
	if (xent)
		xent_key_init_hash(c, &key, key_inum(c, &key), key_hash(c, &key));
	else
		dent_key_init_hash(c, &key, key_inum(c, &key), key_hash(c, &key));
	key_write(c, &key, dent->key);
	dent->ch.magic = cpu_to_le32(UBIFS_NODE_MAGIC);
	dent->ch.node_type = xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
	dent->ch.len = cpu_to_le32((u32)size);
	dent->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, node.data() + 8, size - 8));

	int nlen = le16_to_cpu(dent->nlen);
	bool sound = (int)size == UBIFS_DENT_NODE_SZ + nlen + 1 && nlen <= UBIFS_MAX_NLEN && dent->name[nlen] == 0 &&
		     dent->type < 7 && le64_to_cpu(dent->inum) <= 0xFFFFFFFFu &&
		     (!xent || memchr(dent->name, 0, (size_t)nlen) == nullptr);
	int err = ubifs_validate_entry(c, dent);
	fuzz_check((err == 0) == sound, "check %d, expected %s", err, sound ? "pass" : "refusal");

	std::vector<u8> unit = node;
	unit.resize(ALIGN(size, 8), 0xFF);
	fuzz_check(ubi_leb_change(volume->desc, lnum, unit.data(), (int)unit.size()) == 0);
	struct zbranch *zbr = &c->zroot.znode->zbranch[0];
	*zbr = {};
	zbr->key = key;
	zbr->lnum = lnum;
	zbr->len = (int)size;

	std::vector<u8> buf(UBIFS_MAX_DENT_NODE_SZ);
	int found = ubifs_tnc_find(c, &key, buf.data(), nullptr, nullptr);
	if (sound) {
		fuzz_check(found == 0, "lookup %d", found);
		fuzz_check(!memcmp(buf.data(), node.data(), size));
		fuzz_check(zbr->leaf && !memcmp(zbr->leaf, node.data(), size));
	} else {
		fuzz_check(found == -EINVAL && !zbr->leaf, "lookup %d", found);
	}
	kfree(zbr->leaf);
	zbr->leaf = nullptr;
	return 0;
}
