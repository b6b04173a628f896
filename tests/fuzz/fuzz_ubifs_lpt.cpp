// Reading an arbitrary LEB of the LEB properties area: the input replaces
// the first LPT LEB of a mkfs.ubifs volume on NOR (small or big model),
// and the root, ltab and lsave are taken from positions in that LEB; then
// the ltab is read, the lsave (big model) with the LEBs it names, and
// every leaf of the tree through the root until the first refusal.
//
// Input: a flags byte (bit 0: the big-model volume), the root, ltab and
// lsave offsets (16 bits each, little-endian, reduced modulo the LEB
// size), then the LEB's bytes.
//
// Invariants: every read answers 0, -EINVAL or -ENOMEM; each record read
// lies within the LEB (free and dirty multiples of 8, free a multiple of
// the minimal unit, their sum at most the LEB size) and numbers its own
// LEB; every record in memory is in exactly one category; each ltab entry
// is within the LEB. (Slab counts are no measure here: UBI's own
// background work allocates and frees around each input.)
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volumes[2];

bool read_ok(int err) { return err == 0 || err == -EINVAL || err == -ENOMEM; }

void check_record(struct ubifs_info *c, const struct ubifs_lprops *lp, int lnum)
{
	fuzz_check(lp->lnum == lnum, "LEB %d numbered %d", lnum, lp->lnum);
	fuzz_check(lp->free >= 0 && lp->dirty >= 0 && lp->free + lp->dirty <= c->leb_size);
	fuzz_check(!(lp->free & 7) && !(lp->dirty & 7) && lp->free % c->min_io_size == 0);
	int cat = lp->flags & LPROPS_CAT_MASK;
	fuzz_check(cat <= LPROPS_FRDI_IDX, "category %d", cat);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	const char *images[2] = { UBIFS_IMAGE_NOR, UBIFS_IMAGE_NOR_BIG };
	for (int i = 0; i < 2; i++) {
		volumes[i] = new ubifs_volume(flash_mtd::NOR, 32 * 0x10000, 0x10000, images[i]);
		if (volumes[i]->attach())
			abort();
		volumes[i]->init_info();
		volumes[i]->read_lprops_geometry();
		if (ubifs_calc_lpt_geom(volumes[i]->c) || (bool)volumes[i]->c->big_lpt != (i == 1))
			abort();
	}
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 7)
		return 0;
	struct ubifs_volume *v = volumes[data[0] & 1];
	struct ubifs_info *c = v->c;
	auto offs = [&](int i) { return (int)((data[1 + 2 * i] | data[2 + 2 * i] << 8) % c->leb_size); };
	c->lpt_lnum = c->ltab_lnum = c->lsave_lnum = c->lpt_first;
	c->lpt_offs = offs(0);
	c->ltab_offs = offs(1);
	c->lsave_offs = offs(2);
	data += 7;
	size -= 7;
	// Reads past the LEB end are the reader's to refuse.
	c->ltab_offs = min(c->ltab_offs, c->leb_size - c->ltab_sz);
	c->lsave_offs = min(c->lsave_offs, c->leb_size - c->lsave_sz);
	c->lpt_offs = min(c->lpt_offs, c->leb_size - c->nnode_sz);

	std::vector<u8> leb((size_t)c->leb_size, 0xFF);
	memcpy(leb.data(), data, std::min<size_t>(size, leb.size()));
	fuzz_check(ubi_leb_change(v->desc, c->lpt_first, leb.data(), c->leb_size) == 0);

	int err = ubifs_lpt_init(c, 1, 0);
	fuzz_check(read_ok(err), "init %d", err);
	if (err)
		return 0;
	for (int i = 0; i < c->lpt_lebs; i++)
		fuzz_check(c->ltab[i].free + c->ltab[i].dirty <= c->leb_size && c->ltab[i].free >= 0 &&
			   c->ltab[i].dirty >= 0);

	mutex_lock(&c->lp_mutex);
	if (c->big_lpt) {
		c->lsave = (int *)kmalloc_array((size_t)c->lsave_cnt, sizeof(int), GFP_KERNEL);
		fuzz_check(c->lsave != nullptr);
		void *buf = kmalloc((size_t)c->lsave_sz, GFP_KERNEL);
		err = ubifs_leb_read(c, c->lsave_lnum, buf, c->lsave_offs, c->lsave_sz, 1);
		if (!err)
			err = ubifs_unpack_lsave(c, buf, c->lsave);
		fuzz_check(read_ok(err), "lsave %d", err);
		for (int i = 0; !err && i < c->lsave_cnt; i++)
			fuzz_check(c->lsave[i] >= c->main_first && c->lsave[i] < c->leb_cnt);
		kfree(buf);
	}
	err = ubifs_read_nnode(c, nullptr, 0);
	fuzz_check(read_ok(err), "root %d", err);
	int leaves = 0;
	for (int lnum = c->main_first; !err && lnum < c->leb_cnt; lnum++) {
		struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		if (IS_ERR(lp)) {
			fuzz_check(read_ok((int)PTR_ERR(lp)), "lookup %ld", PTR_ERR(lp));
			break;
		}
		check_record(c, lp, lnum);
		leaves = c->pnodes_have;
	}
	int listed = 0;
	struct list_head *lists[] = { &c->uncat_list, &c->empty_list, &c->freeable_list, &c->frdi_idx_list };
	for (struct list_head *head : lists)
		for (struct list_head *p = head->next; p != head; p = p->next)
			listed++;
	for (int i = 0; i < LPROPS_HEAP_CNT; i++)
		listed += c->lpt_heap[i].cnt;
	fuzz_check(listed == c->in_a_category_cnt, "%d in categories, %d counted", listed, c->in_a_category_cnt);
	fuzz_check(c->in_a_category_cnt <= 4 * leaves, "%d categorized in %d leaves", c->in_a_category_cnt, leaves);
	mutex_unlock(&c->lp_mutex);
	ubifs_lpt_free(c, 0);
	return 0;
}
