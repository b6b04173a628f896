// Scanning one arbitrary LEB of a UBI volume on NOR flash: the input is
// put into the last LEB of volume 0 (the rest erased) and scanned from 0.
//
// Input: a flags byte (bits 0-2: the minimal I/O unit 8 << n; bit 3:
// quiet), then the LEB's bytes.
//
// Invariants: the scan answers a record or -EUCLEAN (corrupt content);
// a record lists its nodes_cnt nodes in increasing offset order, none of
// them a padding node, each inside the LEB, passing the node check and
// pointing into the scan buffer at its offset; the end point is a multiple
// of the minimal unit, at or after the last node's end, and from it to the
// LEB end every byte is erased.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ubifs_fixture.h"

#include <zelvo/errno.h>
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
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	struct ubifs_info *c = volume->c;
	const u8 flags = data[0];
	data++;
	size--;
	c->min_io_size = 8 << (flags & 7);
	const int lnum = c->leb_cnt - 1;

	std::vector<u8> leb((size_t)c->leb_size, 0xFF);
	memcpy(leb.data(), data, std::min<size_t>(size, leb.size()));
	fuzz_check(ubi_leb_change(volume->desc, lnum, leb.data(), c->leb_size) == 0);

	u8 *sbuf = volume->sbuf.data();
	struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, sbuf, flags & 8);
	if (IS_ERR(sleb)) {
		fuzz_check(PTR_ERR(sleb) == -EUCLEAN, "scan %ld", PTR_ERR(sleb));
		return 0;
	}
	int count = 0, end = 0;
	struct ubifs_scan_node *snod;
	list_for_each_entry(snod, &sleb->nodes, list) {
		fuzz_check(snod->offs >= end && snod->offs % 8 == 0, "node at %d after %d", snod->offs, end);
		fuzz_check(snod->type != UBIFS_PAD_NODE && snod->offs + snod->len <= c->leb_size);
		fuzz_check(snod->node == sbuf + snod->offs);
		fuzz_check(ubifs_check_node(c, snod->node, snod->len, lnum, snod->offs, 1, 1) == 0);
		end = snod->offs + snod->len;
		count++;
	}
	fuzz_check(count == sleb->nodes_cnt, "%d listed, %d counted", count, sleb->nodes_cnt);
	fuzz_check(sleb->endpt % c->min_io_size == 0 && sleb->endpt >= end && sleb->endpt <= c->leb_size);
	for (int i = sleb->endpt; i < c->leb_size; i++)
		fuzz_check(sbuf[i] == 0xFF, "byte %d after the end point", i);
	ubifs_scan_destroy(sleb);
	return 0;
}
