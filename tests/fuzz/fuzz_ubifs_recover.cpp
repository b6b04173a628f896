// Recovery of arbitrary flash contents after an unclean stop, on a NOR
// volume with 512-byte minimal and 2048-byte maximal units. The first
// input byte chooses: bit 0 the master pair (else the last bud of a
// journal head), bit 1 a read-only mount, bits 2-3 the head (0 GC, 1 base,
// 2 data, 3 none), bit 4 a grouped head, bit 5 (master) sealing every slot
// that starts with the magic, so that the slot combinations, not the CRCs,
// are what varies; the second byte's low two bits give the start of the
// bud scan in minimal units. The rest is the bud LEB, or LEB 1 and LEB 2
// of the master area, half each; what it does not cover is erased.
//
// Invariants: a bud gives a record or -EUCLEAN; a record lists nodes in
// order from the start, each inside the LEB and sound, a grouped head's
// last node is not inside an unfinished group, its end point is a unit
// boundary with erased bytes after it in the buffer, and the LEB as
// written (at once, or on a read-only mount listed without any flash
// operation and written by the cleaning, which refuses a LEB whose bytes
// before the start are unsound) scans strictly to the same nodes. The master pair gives 0, -EINVAL or (out of sequence numbers for
// the rewrite) -EROFS; a recovered node is a sound
// master node taken from one of the two LEBs, kept in memory on a
// read-only mount (marked dirty) and otherwise written alone to both LEBs
// with the recovery flag.
#include <gtest/gtest.h>

#include <algorithm>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/crc32.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "../../drivers/mtd/ubi/ubi.h"
#include "../../fs/ubifs/key.h"
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_volume *volume;

void settle()
{
	struct ubi_device *ubi = ubi_get_device(volume->ubi_num);
	fuzz_check(ubi_wl_flush(ubi, UBI_UNKNOWN, UBI_UNKNOWN) == 0);
	ubi_put_device(ubi);
}

void put_leb(int lnum, const u8 *data, size_t len)
{
	struct ubifs_info *c = volume->c;
	std::vector<u8> leb((size_t)c->leb_size, 0xFF);
	memcpy(leb.data(), data, std::min(len, leb.size()));
	fuzz_check(ubi_leb_change(volume->desc, lnum, leb.data(), c->leb_size) == 0);
}

std::vector<int> offsets(struct ubifs_scan_leb *sleb)
{
	std::vector<int> out;
	struct ubifs_scan_node *snod;
	list_for_each_entry(snod, &sleb->nodes, list)
		out.push_back(snod->offs);
	return out;
}

void bud(u8 flags, int start, const u8 *data, size_t len)
{
	struct ubifs_info *c = volume->c;
	const int lnum = c->leb_cnt - 1;
	int jhead = (flags >> 2) & 3;
	if (jhead == 3)
		jhead = -1;
	for (int i = 0; i < c->jhead_cnt; i++)
		c->jheads[i].grouped = !!(flags & 0x10);
	c->ro_mount = !!(flags & 2);

	put_leb(lnum, data, len);
	settle();
	long ops = volume->flash->op_count;
	struct ubifs_scan_leb *sleb = ubifs_recover_leb(c, lnum, start, volume->sbuf.data(), jhead);
	if (IS_ERR(sleb)) {
		fuzz_check(PTR_ERR(sleb) == -EUCLEAN, "recover %ld", PTR_ERR(sleb));
		fuzz_check(list_empty(&c->unclean_leb_list));
		c->ro_mount = 0;
		return;
	}
	int prev_end = start, endpt = start;
	struct ubifs_scan_node *snod;
	list_for_each_entry(snod, &sleb->nodes, list) {
		fuzz_check(snod->offs >= prev_end && snod->offs % 8 == 0, "node at %d", snod->offs);
		fuzz_check(snod->len > 0 && snod->offs + snod->len <= sleb->endpt);
		fuzz_check(ubifs_check_node(c, snod->node, snod->len, lnum, snod->offs, 1, 1) == 0);
		prev_end = ALIGN(snod->offs + snod->len, 8);
		endpt = snod->offs + snod->len;
	}
	if (jhead != -1 && c->jheads[jhead].grouped && sleb->nodes_cnt) {
		snod = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
		fuzz_check(((struct ubifs_ch *)snod->node)->group_type != UBIFS_IN_NODE_GROUP);
	}
	fuzz_check(sleb->endpt % c->min_io_size == 0 && sleb->endpt >= start && sleb->endpt <= c->leb_size);
	const u8 *sb = volume->sbuf.data();
	fuzz_check(std::all_of(sb + sleb->endpt, sb + c->leb_size, [](u8 b) { return b == 0xFF; }));
	std::vector<int> kept = offsets(sleb);
	ubifs_scan_destroy(sleb);

	if (c->ro_mount) {
		fuzz_check(volume->flash->op_count == ops, "read-only recovery wrote");
		fuzz_check(!list_empty(&c->unclean_leb_list));
		auto *ucleb = list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list);
		fuzz_check(ucleb->lnum == lnum && ucleb->endpt == endpt && ucleb->list.next == &c->unclean_leb_list);
		c->ro_mount = 0;
		int err = ubifs_clean_lebs(c, volume->sbuf.data());
		// The cleaning verifies the LEB from offset 0: unsound bytes before
		// the bud's start refuse it, the flash untouched and the record kept.
		if (err == -EUCLEAN && start > 0) {
			fuzz_check(volume->flash->op_count == ops, "refused cleaning wrote");
			fuzz_check(!list_empty(&c->unclean_leb_list));
			ucleb = list_first_entry(&c->unclean_leb_list, struct ubifs_unclean_leb, list);
			list_del(&ucleb->list);
			kfree(ucleb);
			return;
		}
		fuzz_check(err == 0, "clean %d", err);
	}
	fuzz_check(list_empty(&c->unclean_leb_list));

	// The bytes before the start were not judged: the strict scan starts there too.
	sleb = ubifs_scan(c, lnum, start, volume->sbuf.data(), 1);
	fuzz_check(!IS_ERR(sleb), "rewritten LEB does not scan");
	fuzz_check(offsets(sleb) == kept);
	ubifs_scan_destroy(sleb);
}

void master(u8 flags, const u8 *data, size_t len)
{
	struct ubifs_info *c = volume->c;
	const int sz = c->mst_node_alsz;
	size_t half = len / 2;
	std::vector<u8> lebs[2];

	for (int i = 0; i < 2; i++) {
		lebs[i].assign((size_t)c->leb_size, 0xFF);
		memcpy(lebs[i].data(), data + i * half, std::min(half, lebs[i].size()));
		if (flags & 0x20) {
			for (int offs = 0; offs + UBIFS_MST_NODE_SZ <= c->leb_size; offs += sz) {
				auto *ch = (struct ubifs_ch *)(lebs[i].data() + offs);
				if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC)
					continue;
				ch->node_type = UBIFS_MST_NODE;
				ch->len = cpu_to_le32(UBIFS_MST_NODE_SZ);
				ubifs_crc_node(c, ch, UBIFS_MST_NODE_SZ);
			}
		}
		fuzz_check(ubi_leb_change(volume->desc, UBIFS_MST_LNUM + i, lebs[i].data(), c->leb_size) == 0);
	}
	settle();
	c->ro_mount = !!(flags & 2);
	c->mst_node = (struct ubifs_mst_node *)kzalloc((size_t)sz, GFP_KERNEL);
	long ops = volume->flash->op_count;
	int err = ubifs_recover_master_node(c);
	// Rewriting a node near the end of the sequence numbers switches to read-only first.
	fuzz_check(err == 0 || err == -EINVAL || (err == -EROFS && c->ro_error), "recover %d", err);
	c->ro_error = 0;
	if (!err) {
		fuzz_check(!c->ro_mount || c->rcvrd_mst_node);
		// On a read-only mount the node in use is marked dirty: the kept copy is the one found.
		const struct ubifs_mst_node *chosen = c->ro_mount ? c->rcvrd_mst_node : c->mst_node;
		// (The node in use was sealed with the recovery flag when written, then had it cleared.)
		fuzz_check(!c->ro_mount || ubifs_check_node(c, chosen, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0, 1, 1) == 0);
		bool found = false;
		for (auto &leb : lebs)
			for (int offs = 0; offs + UBIFS_MST_NODE_SZ <= c->leb_size && !found; offs += sz)
				found = !ubifs_compare_master_node(c, leb.data() + offs, chosen);
		fuzz_check(found, "recovered node not from the master area");
		if (c->ro_mount) {
			fuzz_check(volume->flash->op_count == ops, "read-only recovery wrote");
			fuzz_check(c->rcvrd_mst_node && (le32_to_cpu(c->mst_node->flags) & UBIFS_MST_DIRTY));
		} else {
			for (int lnum : {UBIFS_MST_LNUM, UBIFS_MST_LNUM + 1}) {
				struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, volume->sbuf.data(), 1);
				fuzz_check(!IS_ERR(sleb) && sleb->nodes_cnt == 1);
				auto *snod = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
				auto *m = (struct ubifs_mst_node *)snod->node;
				fuzz_check(snod->type == UBIFS_MST_NODE && (le32_to_cpu(m->flags) & UBIFS_MST_RCVRY));
				ubifs_scan_destroy(sleb);
			}
		}
	}
	kfree(c->rcvrd_mst_node);
	c->rcvrd_mst_node = nullptr;
	kfree(c->mst_node);
	c->mst_node = nullptr;
	c->ro_mount = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ubifs_fixture_boot();
	volume = new ubifs_volume(flash_mtd::NOR, 24 * 0x10000, 0x10000, UBIFS_IMAGE_NOR);
	if (volume->attach())
		abort();
	volume->init_info(512, 2048);
	volume->read_superblock_geometry();
	struct ubifs_info *c = volume->c;
	c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
	c->sbuf = volume->sbuf.data();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// The model's record of calls would grow with every input.
	volume->flash->ram.calls.clear();
	if (size < 2)
		return 0;
	u8 flags = data[0];
	int start = (data[1] & 3) * volume->c->min_io_size;
	if (flags & 1)
		master(flags, data + 2, size - 2);
	else
		bud(flags, start, data + 2, size - 2);
	return 0;
}
