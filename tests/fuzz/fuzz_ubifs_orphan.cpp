// Arbitrary orphan areas through ubifs_orphan_mount of an unclean mount.
// The first input byte: bit 0 spreads the nodes over both orphan LEBs,
// bit 1 copies the rest of the input into the area as it is (no sealing),
// bit 2 mounts read-only. Otherwise the rest is a list of records, each
// one sealed node: a count byte n, a type byte (below 0x80: an orphan
// node; else the low four bits are the node type), the 8-byte commit
// number, then n 8-byte inode numbers; a number below 2^32 names one of
// the inodes 64..127 that the index holds (even ones have no link).
//
// Invariants: the answer is 0, -EINVAL (a foreign node or an out-of-order
// commit) or -EUCLEAN (a LEB the scanner refuses); linked inodes and
// unlinked ones no node named stay in the index; after success the head
// lies inside the area on an 8-byte boundary, every orphan found is marked
// for deletion, the tree, list and count agree, and the commit number is
// at least what it was.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <set>

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;
int ino_leb;
int ino_dirty;
const unsigned long first_ino = 64, last_ino = 127;

union ubifs_key ino_key(unsigned long inum)
{
	union ubifs_key k;
	ino_key_init(volume->c, &k, inum);
	return k;
}

bool indexed(unsigned long inum)
{
	struct ubifs_info *c = volume->c;
	union ubifs_key key = ino_key(inum);
	struct znode *zn;
	int n;
	mutex_lock(&c->tnc_mutex);
	int found = ubifs_tnc_find_leaf(c, &key, &zn, &n);
	mutex_unlock(&c->tnc_mutex);
	return found == 1;
}

int ino_offs(unsigned long inum) { return (int)(inum - first_ino) * UBIFS_INO_NODE_SZ; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 64 * 0x10000, 0x10000, UBIFS_IMAGE_ORPH2);
	if (volume->attach())
		abort();
	volume->init_info();
	volume->init_index_commit(volume->c->vi.size);
	volume->init_rw();
	struct ubifs_info *c = volume->c;
	if (c->orph_lebs != 2)
		abort();

	// The inodes orphan numbers name, in one main LEB.
	for (ino_leb = c->leb_cnt - 1; ino_leb >= c->main_first; ino_leb--) {
		struct ubifs_lprops lp;
		if (!ubifs_read_one_lp(c, ino_leb, &lp) && lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN))
			break;
	}
	std::vector<u8> leb((size_t)(last_ino - first_ino + 1) * UBIFS_INO_NODE_SZ, 0);
	for (unsigned long inum = first_ino; inum <= last_ino; inum++) {
		auto *in = (struct ubifs_ino_node *)(leb.data() + ino_offs(inum));
		in->ch.node_type = UBIFS_INO_NODE;
		union ubifs_key key = ino_key(inum);
		key_write(c, &key, in->key);
		in->nlink = cpu_to_le32(inum & 1);
		in->mode = cpu_to_le32(0100644);
		ubifs_prepare_node(c, in, UBIFS_INO_NODE_SZ, 0);
		if (ubifs_tnc_insert(c, &key, ino_leb, ino_offs(inum), UBIFS_INO_NODE_SZ))
			abort();
	}
	if (ubifs_leb_write(c, ino_leb, leb.data(), 0, (int)leb.size()))
		abort();
	ino_dirty = c->leb_size - (int)leb.size();
	if (ubifs_change_one_lp(c, ino_leb, 0, ino_dirty, 0, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	volume->flash->ram.calls.clear();
	if (size < 1)
		return 0;
	bool split = data[0] & 1, raw = data[0] & 2, read_only = data[0] & 4;
	std::vector<u8> area[2];
	std::set<unsigned long> named;

	if (raw) {
		size_t half = split ? (size - 1) / 2 : size - 1;
		area[0].assign(data + 1, data + 1 + half);
		area[1].assign(data + 1 + half, data + size);
		for (auto &a : area)
			a.resize(std::min(a.size(), (size_t)c->leb_size));
	} else {
		std::vector<std::vector<u8>> nodes;
		size_t pos = 1;
		while (pos + 10 <= size) {
			int n = data[pos], type = data[pos + 1];
			u64 cmt_no;
			memcpy(&cmt_no, data + pos + 2, 8);
			pos += 10;
			int len = UBIFS_ORPH_NODE_SZ + 8 * n;
			std::vector<u8> node((size_t)ALIGN(len, 8), 0);
			auto *o = (struct ubifs_orph_node *)node.data();
			o->ch.node_type = type < 0x80 ? (u8)UBIFS_ORPH_NODE : (u8)(type & 0xF);
			o->cmt_no = cpu_to_le64(cmt_no);
			for (int i = 0; i < n && pos + 8 <= size; i++, pos += 8) {
				u64 v;
				memcpy(&v, data + pos, 8);
				if (v < (1ULL << 32))
					v = first_ino + v % (last_ino - first_ino + 1);
				o->inos[i] = cpu_to_le64(v);
				named.insert((unsigned long)v);
			}
			ubifs_prepare_node(c, node.data(), len, 0);
			nodes.push_back(std::move(node));
		}
		size_t first = split ? (nodes.size() + 1) / 2 : nodes.size();
		for (size_t i = 0; i < nodes.size(); i++) {
			std::vector<u8> &a = area[i < first ? 0 : 1];
			if (a.size() + nodes[i].size() <= (size_t)c->leb_size)
				a.insert(a.end(), nodes[i].begin(), nodes[i].end());
		}
	}
	for (int l = 0; l < 2; l++) {
		int lnum = c->orph_first + l;
		if (area[l].empty())
			fuzz_check(ubi_leb_unmap(volume->desc, lnum) == 0);
		else
			fuzz_check(ubi_leb_change(volume->desc, lnum, area[l].data(), (int)area[l].size()) == 0);
	}

	unsigned long long cmt_no = c->cmt_no;
	vfree(c->orph_buf);
	c->orph_buf = nullptr;
	c->no_orphs = 0;
	int err = ubifs_orphan_mount(c, 1, read_only);
	fuzz_check(err == 0 || err == -EINVAL || err == -EUCLEAN, "mount %d", err);
	fuzz_check(!c->ro_error);
	fuzz_check(read_only == !c->orph_buf);
	for (unsigned long inum = first_ino; inum <= last_ino; inum++)
		if ((inum & 1) || (!raw && !named.count(inum)))
			fuzz_check(indexed(inum), "inode %lu", inum);
	if (!err) {
		fuzz_check(c->ohead_lnum >= c->orph_first && c->ohead_lnum <= c->orph_last);
		fuzz_check(c->ohead_offs >= 0 && c->ohead_offs <= c->leb_size && c->ohead_offs % 8 == 0);
		fuzz_check(c->cmt_no >= cmt_no);
	}
	int listed = 0, marked = 0;
	struct ubifs_orphan *o;
	list_for_each_entry(o, &c->orph_list, list) {
		listed++;
		fuzz_check(o->del && !o->is_new && !o->cmt);
	}
	for (o = c->orph_dnext; o; o = o->dnext)
		marked++;
	fuzz_check(listed == c->tot_orphans && marked == listed, "%d %d %d", listed, marked, c->tot_orphans);

	// Back to the state before: orphans forgotten, deleted inodes indexed again, the LEB's dirt as it was.
	spin_lock(&c->orphan_lock);
	while ((o = c->orph_dnext)) {
		c->orph_dnext = o->dnext;
		rb_erase(&o->rb, &c->orph_tree);
		list_del(&o->list);
		kfree(o);
	}
	c->tot_orphans = 0;
	spin_unlock(&c->orphan_lock);
	for (unsigned long inum = first_ino; inum <= last_ino; inum += 2) {
		if (indexed(inum))
			continue;
		union ubifs_key key = ino_key(inum);
		fuzz_check(ubifs_tnc_insert(c, &key, ino_leb, ino_offs(inum), UBIFS_INO_NODE_SZ) == 0);
	}
	fuzz_check(ubifs_change_one_lp(c, ino_leb, 0, ino_dirty, 0, 0, 0) == 0);
	c->cmt_no = cmt_no;
	return 0;
}
