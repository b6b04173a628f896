// LEB access and write-buffers over a UBI volume on NOR flash: the
// buffer's arithmetic at a 2048-byte maximal and 512-byte minimal unit,
// direct writes of whole units, the padded sync, -ENOSPC and -EROFS before
// any flash operation, reads of nodes whose tail is still buffered, the
// timer and background sync, the inode list a sync by inode consults
// (also when one journal write names more inodes than it has room for),
// and emulated power cuts.
#include <algorithm>

#include "ubifs_test.h"
#include "support/krandom.h"

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

// Each test gets its own volume on simulated NOR flash, with 512-byte minimal and 2048-byte
// maximal write units. The usual path is to seek a journal head's write-buffer to an LEB near the
// end of the volume, push nodes through write(), and then compare three views: the buffer's
// fields, the bytes on flash, and the flash's operation counter. The seek has to come first,
// because it sets the offset and size that later writes are measured against.
struct ubifs_io : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	int lnum = 0;
	void SetUp() override
	{
		suite::SetUp();
		v = nor_volume();
		v->init_info(512, 2048);
		c = v->c;
		// The image uses the first LEBs; the last ones are unmapped.
		lnum = c->leb_cnt - 1;
		// Tests search the log for exact messages, so whatever the setup logged must not be left
		// to match.
		log.clear();
	}
	// Bytes with a pattern of their position.
	static std::vector<u8> pattern(int len, u8 seed = 1)
	{
		std::vector<u8> b((size_t)len);
		// Since 7 is odd, the values repeat only every 256 bytes, so data shifted by less than
		// that fails a comparison. Different seeds tell two nodes apart.
		for (int i = 0; i < len; i++)
			b[(size_t)i] = (u8)(i * 7 + seed);
		return b;
	}
	int write(struct ubifs_wbuf *w, std::vector<u8> &node)
	{
		// The _nolock call leaves locking to its caller. The size goes in unrounded; the buffer
		// itself rounds a node up to 8 bytes, so 100 bytes take 104.
		mutex_lock(&w->io_mutex);
		int err = ubifs_wbuf_write_nolock(w, node.data(), (int)node.size());
		mutex_unlock(&w->io_mutex);
		return err;
	}
	bool erased(int l, int offs, int len)
	{
		std::vector<u8> b = v->leb(l, offs, len);
		return std::all_of(b.begin(), b.end(), [](u8 x) { return x == 0xFF; });
	}
	// In each state checked here, used + avail equals size, and offs is the place in the LEB where
	// the buffer's first byte will land.
	static void state(struct ubifs_wbuf *w, int offs, int used, int avail, int size)
	{
		EXPECT_EQ(w->offs, offs);
		EXPECT_EQ(w->used, used);
		EXPECT_EQ(w->avail, avail);
		EXPECT_EQ(w->size, size);
	}
};

TEST_F(ubifs_io, a_small_node_is_buffered_and_the_sync_writes_one_padded_minimal_unit)
{
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	// The LEB is 511 * 128 = 65408 bytes, 128 short of a 65536-byte eraseblock, so data begins 128
	// bytes into the block and the first buffer holds 1920 bytes.
	EXPECT_EQ(w->size, 2048 - 128) << "the first buffer ends on a unit boundary of the eraseblock";
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, 0), 0);
	std::vector<u8> node = pattern(100);
	long ops = v->flash->op_count;
	ASSERT_EQ(write(w, node), 0);
	// 100 rounds up to 104, which leaves 2048 - 104 = 1944.
	state(w, 0, 104, 1944, 2048);
	EXPECT_EQ(v->flash->op_count, ops) << "nothing written yet";
	EXPECT_TRUE(erased(lnum, 0, 2048));

	ASSERT_EQ(ubifs_wbuf_sync(w), 0);
	// The sync wrote 512 bytes, so the next buffer starts there and is cut to 1536 bytes, making
	// it end at 2048 and putting later writes back on maximal units.
	state(w, 512, 0, 1536, 1536);
	std::vector<u8> b = v->leb(lnum, 0, 1024);
	EXPECT_TRUE(std::equal(node.begin(), node.end(), b.begin()));
	EXPECT_EQ(b[100], UBIFS_PADDING_BYTE) << "the node's own alignment";
	// The padding node follows the aligned node at 104. Its header takes 28 bytes, so pad_len is
	// 512 - 104 - 28 = 380, and the zeros begin at 132.
	const auto *pad = (const struct ubifs_pad_node *)(b.data() + 104);
	EXPECT_EQ(le32_to_cpu(pad->ch.magic), (u32)UBIFS_NODE_MAGIC);
	EXPECT_EQ(pad->ch.node_type, UBIFS_PAD_NODE);
	EXPECT_EQ(le32_to_cpu(pad->pad_len), 380u);
	EXPECT_TRUE(std::all_of(b.begin() + 132, b.begin() + 512, [](u8 x) { return x == 0; }));
	EXPECT_TRUE(std::all_of(b.begin() + 512, b.end(), [](u8 x) { return x == 0xFF; })) << "one unit only";
	EXPECT_EQ(ubifs_wbuf_sync(w), 0) << "an empty buffer has nothing to write";
	EXPECT_EQ(w->offs, 512);
}

TEST_F(ubifs_io, a_node_of_exactly_the_space_left_writes_the_whole_buffer_at_once)
{
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, 0), 0);
	// Both lengths are multiples of 8 and add up to 2048, so no padding comes between or after
	// them and the buffer fills to its last byte.
	std::vector<u8> first = pattern(104), second = pattern(1944, 9);
	ASSERT_EQ(write(w, first), 0);
	ASSERT_EQ(write(w, second), 0);
	state(w, 2048, 0, 2048, 2048);
	std::vector<u8> b = v->leb(lnum, 0, 2048);
	EXPECT_TRUE(std::equal(first.begin(), first.end(), b.begin()));
	EXPECT_TRUE(std::equal(second.begin(), second.end(), b.begin() + 104));
}

TEST_F(ubifs_io, a_large_node_goes_out_in_whole_units_and_leaves_its_tail_buffered)
{
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, 0), 0);
	std::vector<u8> node = pattern(5000);
	ASSERT_EQ(write(w, node), 0);
	// Two whole units, 4096 bytes, go to flash; 5000 - 4096 = 904 stay buffered and 2048 - 904 =
	// 1144 remain free.
	state(w, 4096, 904, 1144, 2048);
	std::vector<u8> b = v->leb(lnum, 0, 8192);
	EXPECT_TRUE(std::equal(node.begin(), node.begin() + 4096, b.begin()));
	EXPECT_TRUE(std::all_of(b.begin() + 4096, b.end(), [](u8 x) { return x == 0xFF; }));
	ASSERT_EQ(ubifs_wbuf_sync(w), 0);
	b = v->leb(lnum, 0, 8192);
	EXPECT_TRUE(std::equal(node.begin(), node.end(), b.begin()));
	// The 904 buffered bytes are padded to two minimal units, 1024 bytes, not to the full 2048.
	EXPECT_EQ(w->offs, 4096 + 1024);
}

TEST_F(ubifs_io, a_write_past_the_leb_end_fails_with_enospc_and_writes_nothing)
{
	// The LEB size is 511 units of 128 bytes.
	c->min_io_size = 128;
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	// 65408 - 512 = 64896 is a multiple of 128 but not of 512, so this offset is unit-aligned only
	// with the smaller minimal unit set above.
	int offs = c->leb_size - 512;
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, offs), 0);
	EXPECT_EQ(w->size, 512) << "the rest of the LEB";
	std::vector<u8> fits = pattern(512), too_big = pattern(520);
	long ops = v->flash->op_count;
	EXPECT_EQ(write(w, too_big), -ENOSPC);
	EXPECT_TRUE(log.contains("cannot write 520 bytes to LEB " + std::to_string(lnum) + ":" + std::to_string(offs) +
				 ", error -28"))
		<< log.joined();
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(w->used, 0);
	EXPECT_FALSE(c->ro_error) << "nothing reached the flash";
	ASSERT_EQ(write(w, fits), 0) << "the last byte that fits";
	EXPECT_EQ(w->offs, c->leb_size);
}

TEST_F(ubifs_io, after_an_error_switch_changes_fail_with_erofs_before_reaching_ubi)
{
	std::vector<u8> b = pattern(512);
	ubifs_ro_mode(c, -EIO);
	EXPECT_TRUE(log.contains("switched to read-only mode, error -5"));
	long ops = v->flash->op_count;
	EXPECT_EQ(ubifs_leb_write(c, lnum, b.data(), 0, 512), -EROFS);
	EXPECT_EQ(ubifs_leb_change(c, lnum, b.data(), 512), -EROFS);
	// LEB 0 belongs to the image and is mapped, so the mapping check further down can show whether
	// this unmap got through.
	EXPECT_EQ(ubifs_leb_unmap(c, 0), -EROFS);
	EXPECT_EQ(ubifs_leb_map(c, lnum), -EROFS);
	EXPECT_EQ(ubifs_write_node(c, b.data(), 160, lnum, 0), -EROFS);
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, 0), 0);
	// 512 bytes would fit in the empty 2048-byte buffer without any flash operation, so the
	// unchanged counter proves nothing here; the -EROFS shows that buffering itself is refused.
	EXPECT_EQ(write(w, b), -EROFS);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(ubifs_is_mapped(c, 0), 1) << "still mapped: the unmap never reached UBI";
	EXPECT_EQ(ubifs_leb_read(c, 0, b.data(), 0, 512, 0), 0) << "reads go on";
	log.clear();
	ubifs_ro_mode(c, -EIO);
	EXPECT_EQ(log.joined(), "") << "switched once";
}

TEST_F(ubifs_io, a_failed_flash_write_switches_to_read_only_with_the_error_from_ubi)
{
	std::vector<u8> b = pattern(512);
	// The budget is smaller than the 512 bytes written, so the write cannot complete.
	v->flash->write_budget = 100;
	// The exact code is UBI's choice, so only the sign is checked, and the log match below stops
	// before the number.
	EXPECT_LT(ubifs_leb_write(c, lnum, b.data(), 0, 512), 0);
	EXPECT_TRUE(log.contains("writing 512 bytes to LEB " + std::to_string(lnum) + ":0 failed, error"));
	EXPECT_TRUE(c->ro_error);
}

TEST_F(ubifs_io, node_reads_take_the_buffered_tail_from_the_write_buffer)
{
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum, 0), 0);
	std::vector<u8> small(160, 0), big(3000, 0);
	// Byte 20 of the common header is the node type. It is set before ubifs_prepare_node() because
	// the CRC computed there covers it.
	small[20] = UBIFS_INO_NODE;
	big[20] = UBIFS_DATA_NODE;
	ubifs_prepare_node(c, small.data(), 160, 0);
	ubifs_prepare_node(c, big.data(), 3000, 0);
	ASSERT_EQ(write(w, small), 0);
	ASSERT_EQ(write(w, big), 0);
	// The nodes end at 160 + 3000 = 3160, so flash holds the bytes up to 2048 and the buffer the
	// last 1112.
	EXPECT_EQ(w->offs, 2048) << "the big node straddles flash and buffer";

	std::vector<u8> got(3000);
	EXPECT_EQ(ubifs_read_node_wbuf(w, got.data(), UBIFS_INO_NODE, 160, lnum, 0), 0) << log.joined();
	EXPECT_TRUE(std::equal(small.begin(), small.end(), got.begin()));
	EXPECT_EQ(ubifs_read_node_wbuf(w, got.data(), UBIFS_DATA_NODE, 3000, lnum, 160), 0) << log.joined();
	EXPECT_TRUE(std::equal(big.begin(), big.end(), got.begin()));

	log.clear();
	EXPECT_EQ(ubifs_read_node_wbuf(w, got.data(), UBIFS_INO_NODE, 3000, lnum, 160), -EINVAL);
	EXPECT_TRUE(log.contains("bad node type (1 but expected 0)"));
	EXPECT_TRUE(log.contains("bad node at LEB " + std::to_string(lnum) + ":160"));
	// A whole node, but not of the length asked for.
	log.clear();
	// The type matches this time, so the check gets as far as the length.
	EXPECT_EQ(ubifs_read_node_wbuf(w, got.data(), UBIFS_INO_NODE, 168, lnum, 0), -EINVAL);
	EXPECT_TRUE(log.contains("bad node length 160, expected 168")) << log.joined();
	log.clear();
	// Data node CRCs may be skipped while this flag is set. The header at 160 is intact on flash,
	// so the CRC is what exposes the missing tail.
	c->no_chk_data_crc = 0;
	EXPECT_EQ(ubifs_read_node(c, got.data(), UBIFS_DATA_NODE, 3000, lnum, 160), -EUCLEAN)
		<< "the flash is still erased after the first unit";
	EXPECT_TRUE(log.contains("expected node type 1"));
}

TEST_F(ubifs_io, only_journal_heads_other_than_gc_arm_the_timer_and_the_background_sync_skips_busy_heads)
{
	struct ubifs_wbuf *gc = v->wbuf(GCHD), *base = v->wbuf(BASEHD), *data = v->wbuf(DATAHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(gc, lnum, 0), 0);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(base, lnum - 1, 0), 0);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(data, lnum - 2, 0), 0);
	std::vector<u8> node = pattern(64);
	ASSERT_EQ(write(gc, node), 0);
	ASSERT_EQ(write(base, node), 0);
	ASSERT_EQ(write(data, node), 0);
	EXPECT_FALSE(hrtimer_active(&gc->timer));
	EXPECT_TRUE(hrtimer_active(&base->timer));
	EXPECT_TRUE(hrtimer_active(&data->timer));

	// Both timers expire; the data head is being written meanwhile.
	for (struct ubifs_wbuf *w : {base, data}) {
		// The callback is run by hand instead of waiting for the timeout; cancelling first keeps
		// the real timer from firing as well.
		hrtimer_cancel(&w->timer);
		EXPECT_EQ(w->timer.function(&w->timer), HRTIMER_NORESTART);
		EXPECT_TRUE(w->need_sync);
	}
	EXPECT_TRUE(c->need_wbuf_sync);
	// Held by this very thread, so a background sync that waited for the lock instead of skipping
	// the head would hang the test.
	mutex_lock(&data->io_mutex);
	EXPECT_EQ(ubifs_bg_wbufs_sync(c), 0);
	mutex_unlock(&data->io_mutex);
	EXPECT_EQ(base->used, 0) << "synchronised";
	EXPECT_EQ(data->used, 64) << "busy: left to its writer";
	EXPECT_EQ(gc->used, 64) << "no request";
	EXPECT_FALSE(c->need_wbuf_sync);
	// The data head's lock is free by now and its 64 bytes are still pending, yet without a new
	// request on c they stay buffered.
	EXPECT_EQ(ubifs_bg_wbufs_sync(c), 0) << "no new request: nothing done";
	EXPECT_EQ(data->used, 64);
}

// One journal write naming four inodes, leaving 8 bytes at a 64-byte unit:
// each of them finds the buffer, although there is room for three.
TEST_F(ubifs_io, every_inode_of_a_journal_write_finds_the_buffer_even_past_the_room_for_numbers)
{
	c->min_io_size = 8;
	c->max_write_size = 64;
	// The shift must agree with the size: 1 << 6 = 64.
	c->max_write_shift = 6;
	std::vector<std::unique_ptr<ubifs_volume>> keep;
	struct inode *inode = (struct inode *)kzalloc(sizeof(struct inode), GFP_KERNEL);
	for (int which = 0; which < 5; which++) {
		struct ubifs_wbuf *w = v->wbuf(BASEHD);
		// ubifs_wbuf_init() allocates both arrays again for the sizes just set, so the ones made
		// for 2048-byte units are released first.
		kfree(w->buf);
		kfree(w->inodes);
		ASSERT_EQ(ubifs_wbuf_init(c, w), 0);
		// Every round takes another LEB, as the previous round has already written the start of
		// its own.
		ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum - which, 0), 0);
		// 72 = 64 + 8: one whole unit goes out and 8 bytes stay behind for the sync to find.
		std::vector<u8> node = pattern(72);
		ASSERT_EQ(write(w, node), 0);
		ASSERT_EQ(w->used, 8);
		for (unsigned long ino : {101UL, 102UL, 103UL, 104UL})
			ubifs_wbuf_add_ino_nolock(w, ino);
		// 100 + which: the four named ones, and one not named (found too: past the room any inode is).
		inode->i_number = 101 + (unsigned long)which;
		ASSERT_EQ(ubifs_sync_wbufs_by_inode(c, inode), 0);
		EXPECT_EQ(w->used, 0) << inode->i_number;
		EXPECT_EQ(w->next_ino, 0);
		// No timer may remain armed when the next round initialises the same buffer again.
		hrtimer_cancel(&w->timer);
	}

	// Within the room only the named inodes find it.
	struct ubifs_wbuf *w = v->wbuf(BASEHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(w, lnum - 6, 0), 0);
	std::vector<u8> node = pattern(72);
	ASSERT_EQ(write(w, node), 0);
	ubifs_wbuf_add_ino_nolock(w, 201);
	ubifs_wbuf_add_ino_nolock(w, 202);
	ubifs_wbuf_add_ino_nolock(w, 203);
	// The inode that was not named comes first: a sync that does find the buffer empties it and
	// would leave nothing to check.
	inode->i_number = 204;
	ASSERT_EQ(ubifs_sync_wbufs_by_inode(c, inode), 0);
	EXPECT_EQ(w->used, 8);
	inode->i_number = 203;
	ASSERT_EQ(ubifs_sync_wbufs_by_inode(c, inode), 0);
	EXPECT_EQ(w->used, 0);
	hrtimer_cancel(&w->timer);

	// The GC head is never synchronised by inode.
	struct ubifs_wbuf *gc = v->wbuf(GCHD);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(gc, lnum - 7, 0), 0);
	ASSERT_EQ(write(gc, node), 0);
	ubifs_wbuf_add_ino_nolock(gc, 203);
	// Inode 203 is named in this buffer too, and the base head is already empty, so the 8 bytes
	// left show that the head was skipped, not that the number was missed.
	ASSERT_EQ(ubifs_sync_wbufs_by_inode(c, inode), 0);
	EXPECT_EQ(gc->used, 8);
	kfree(inode);
}

TEST_F(ubifs_io, after_an_emulated_power_cut_every_change_is_refused_without_calling_ubi)
{
	// A fixed seed makes the moment of the cut and the damage the same on every run.
	random_seed(321);
	c->dbg->tst_rcvry = 1;
	// No delay; the GC head's LEB survives 9 in 10.
	c->dbg->pc_cnt = 1;
	// Nothing is written through this buffer; its lnum merely makes the LEB count as the GC head's
	// when the emulation decides whether to fail.
	c->jheads[GCHD].wbuf.lnum = lnum;
	std::vector<u8> data = pattern(4096);
	int offs = 0, err = 0;
	// At most 15 writes fit, since 16 * 4096 = 65536 exceeds the LEB's 65408 bytes. The cut has to
	// come within them, or the assertion after the loop fails.
	while (offs + 4096 <= c->leb_size) {
		// The emulation damages the caller's buffer, so each write gets a copy and data stays
		// intact for the comparison.
		std::vector<u8> b = data;
		err = ubifs_leb_write(c, lnum, b.data(), offs, 4096);
		if (err)
			break;
		offs += 4096;
	}
	ASSERT_EQ(err, -EROFS) << log.joined();
	EXPECT_TRUE(log.contains("failing in GC head LEB " + std::to_string(lnum)));
	EXPECT_TRUE(log.contains("========== Power cut emulated =========="));
	EXPECT_TRUE(log.contains("(the buffer was corrupted)"));
	EXPECT_TRUE(c->ro_error);

	// The corrupted write stops at the end of the unit of its first bad byte.
	std::vector<u8> got = v->leb(lnum, offs, 4096);
	size_t first_bad = 0;
	while (first_bad < 4096 && got[first_bad] == data[first_bad])
		first_bad++;
	ASSERT_LT(first_bad, 4096u) << "something was damaged";
	// A first bad byte at 100 gives 2048, and the second unit must be erased. One at 2100 gives
	// 4096, which leaves an empty range to check.
	size_t end = (first_bad / 2048 + 1) * 2048;
	EXPECT_TRUE(std::all_of(got.begin() + (long)std::min<size_t>(end, 4096), got.end(), [](u8 x) { return x == 0xFF; }));

	// With the read-only flag cleared, the refusals below can come only from the remembered power
	// cut.
	c->ro_error = 0;
	long ops = v->flash->op_count;
	std::vector<u8> b = data;
	EXPECT_EQ(ubifs_leb_write(c, lnum - 1, b.data(), 0, 512), -EROFS);
	EXPECT_EQ(ubifs_leb_change(c, lnum - 1, b.data(), 512), -EROFS);
	EXPECT_EQ(ubifs_leb_unmap(c, 0), -EROFS);
	EXPECT_EQ(ubifs_leb_map(c, lnum - 1), -EROFS);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(ubifs_is_mapped(c, 0), 1);
	// Neither the write, the change nor the map left a trace on this LEB.
	EXPECT_EQ(ubifs_is_mapped(c, lnum - 1), 0);
}

} // namespace

namespace {

// These tests drive the flash model directly through the MTD calls, with no UBI or UBIFS above it.
struct flash_model_cut : suite {};

// The flash model's cut at operation N: what a write or an erase leaves
// when the power goes during it, and that nothing passes afterwards.
TEST_F(flash_model_cut, a_cut_write_leaves_its_prefix_and_random_bytes_to_the_unit_end)
{
	flash_mtd f(flash_mtd::NAND, 4 * 0x20000, 0x20000, "cutnand");
	std::vector<u8> data(4096, 0x5A), back(4096);
	size_t done = 0;
	ASSERT_EQ(mtd_write(f.mtd(), 0, 2048, &done, data.data()), 0);
	EXPECT_EQ(f.op_count, 1);
	// Operation 1 was the write above, so the cut falls on the next one, after 100 of its bytes.
	f.cut_at_op = 2;
	f.cut_prefix = 100;
	f.cut_random_tail = true;
	EXPECT_EQ(mtd_write(f.mtd(), 0x20000, 4096, &done, data.data()), -EIO);
	EXPECT_TRUE(f.power_lost);
	// The model's memory is inspected directly, because mtd_read() is refused once the power is
	// lost.
	const u8 *p = f.contents().data() + 0x20000;
	EXPECT_TRUE(std::all_of(p, p + 100, [](u8 x) { return x == 0x5A; }));
	EXPECT_FALSE(std::all_of(p + 100, p + 2048, [](u8 x) { return x == 0xFF; })) << "random to the page end";
	// Together the two checks rule out a tail left erased and a tail fully written; 1948 random
	// bytes will not match either by chance.
	EXPECT_FALSE(std::all_of(p + 100, p + 2048, [](u8 x) { return x == 0x5A; }));
	EXPECT_TRUE(std::all_of(p + 2048, p + 4096, [](u8 x) { return x == 0xFF; })) << "the next page untouched";
	EXPECT_EQ(mtd_write(f.mtd(), 0x40000, 2048, &done, data.data()), -EIO);
	EXPECT_EQ(mtd_read(f.mtd(), 0, 2048, &done, back.data()) < 0, true) << "reads refused too";
	// The first write, the cut one and the refused one are counted; the refused read is not.
	EXPECT_EQ(f.op_count, 3);
}

TEST_F(flash_model_cut, a_cut_erase_leaves_half_of_its_block_erased)
{
	flash_mtd f(flash_mtd::NOR, 2 * 0x10000, 0x10000, "cutnor");
	// Zeros everywhere make the erased half, 0xFF, distinguishable from the half the cut left
	// alone.
	std::fill(f.contents().begin(), f.contents().end(), 0x00);
	f.cut_at_op = 1;
	struct erase_info ei = {};
	ei.addr = 0;
	ei.len = 0x10000;
	EXPECT_EQ(mtd_erase(f.mtd(), &ei), -EIO);
	const u8 *p = f.contents().data();
	EXPECT_TRUE(std::all_of(p, p + 0x8000, [](u8 x) { return x == 0xFF; }));
	EXPECT_TRUE(std::all_of(p + 0x8000, p + 0x10000, [](u8 x) { return x == 0x00; }));
	EXPECT_EQ(mtd_erase(f.mtd(), &ei), -EIO);
}

} // namespace
