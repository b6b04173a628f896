// Arbitrary master areas through ubifs_read_master: the first input byte
// says how many slots LEB 1 gets (1 to 4) and whether LEB 2 gets the same
// or one slot fewer; the rest gives the 512-byte master nodes, each sealed
// (magic, master type, length, CRC) so that the fields, not the CRC, are
// what varies. The other LEBs are the build's NOR image.
//
// Invariants: the answer is 0, -EINVAL (a bad field, LEB count, node type,
// index root or copies recovery cannot reconcile), -EUCLEAN, or -EROFS when
// rewriting a recovered node ran out of sequence numbers; when the
// master node is accepted its loaded fields lie inside the volume's areas,
// the totals are 8-aligned and inside the main area, and the slot offset is
// the last slot's (slot 0 after a recovery rewrote both LEBs).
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
	volume->read_lprops_geometry();
	struct ubifs_info *c = volume->c;
	if (ubifs_calc_lpt_geom(c))
		abort();
	c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);
	c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
	c->sbuf = volume->sbuf.data();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	struct ubifs_info *c = volume->c;
	// The model's record of calls would grow with every input.
	volume->flash->ram.calls.clear();
	if (size < 1 + (size_t)UBIFS_MST_NODE_SZ)
		return 0;
	int slots = 1 + (data[0] & 3), fewer = !!(data[0] & 4);
	size_t given = (size - 1) / UBIFS_MST_NODE_SZ;
	std::vector<u8> leb((size_t)slots * c->mst_node_alsz, 0);
	for (int i = 0; i < slots; i++) {
		u8 *slot = leb.data() + (size_t)i * c->mst_node_alsz;
		memcpy(slot, data + 1 + (size_t)(i % (int)given) * UBIFS_MST_NODE_SZ, UBIFS_MST_NODE_SZ);
		auto *ch = (struct ubifs_ch *)slot;
		ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
		ch->node_type = UBIFS_MST_NODE;
		ch->group_type = 0;
		ch->len = cpu_to_le32(UBIFS_MST_NODE_SZ);
		ch->crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, slot + 8, UBIFS_MST_NODE_SZ - 8));
		ubifs_pad(c, slot + UBIFS_MST_NODE_SZ, c->mst_node_alsz - UBIFS_MST_NODE_SZ);
	}
	fuzz_check(ubi_leb_change(volume->desc, 1, leb.data(), (int)leb.size()) == 0);
	int slots2 = slots - fewer;
	if (slots2)
		fuzz_check(ubi_leb_change(volume->desc, 2, leb.data(), slots2 * c->mst_node_alsz) == 0);
	else
		fuzz_check(ubi_leb_unmap(volume->desc, 2) == 0);

	int leb_cnt = c->leb_cnt, main_lebs = c->main_lebs;
	kfree(c->mst_node);
	c->mst_node = nullptr;
	int err = ubifs_read_master(c);
	c->leb_cnt = leb_cnt;
	c->main_lebs = main_lebs;
	// A recovered node is written again with the next sequence number: near the end of
	// the numbers that switches the instance to read-only and the write is refused.
	fuzz_check(err == 0 || err == -EINVAL || err == -EUCLEAN || (err == -EROFS && c->ro_error), "read %d", err);
	c->ro_error = 0;
	if (err)
		return 0;
	long long main_sz = (long long)c->main_lebs * c->leb_size;
	// Copies one slot apart are recovered from LEB 1 and written anew to slot 0 of both.
	fuzz_check(c->mst_offs == (fewer ? 0 : (slots - 1) * c->mst_node_alsz), "slot %d", c->mst_offs);
	fuzz_check(c->zroot.lnum >= c->main_first && c->zroot.lnum < c->leb_cnt && c->zroot.offs % 8 == 0);
	fuzz_check(c->lhead_lnum >= UBIFS_LOG_LNUM && c->lhead_lnum < UBIFS_LOG_LNUM + c->log_lebs);
	fuzz_check(c->lpt_lnum >= c->lpt_first && c->lpt_lnum <= c->lpt_last);
	fuzz_check(c->cmt_no < c->max_sqnum && c->max_sqnum < SQNUM_WATERMARK && c->highest_inum < INUM_WATERMARK);
	fuzz_check(c->lst.total_free >= 0 && c->lst.total_free % 8 == 0 &&
		   c->lst.total_free + c->lst.total_dirty + c->lst.total_used <= main_sz);
	fuzz_check(!(le32_to_cpu(c->mst_node->flags) & UBIFS_MST_RCVRY));
	return 0;
}
