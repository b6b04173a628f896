// The write buffer on NAND (2048-byte pages, each programmed once), ECC NOR
// and DataFlash models: appending, padding, whole pages written straight
// through, reads that see the buffer, recovery from a failed page write,
// and the NAND clean markers and bad-block marking.
#include "flash_env.h"
#include "support/klog.h"
#include <zelvo/jiffies.h>
#include <zelvo/sprintf.h>
#include <zelvo/workqueue.h>
#include <zelvo/writeback.h>

// The mount's flash set-up and clean-up, chosen by the kind of device.
int jffs2_flash_setup(struct jffs2_sb_info *c);
void jffs2_flash_cleanup(struct jffs2_sb_info *c);

namespace {

constexpr u32 kPage = 2048;
constexpr u32 kNandBlock = 0x20000;

struct jffs2_wbuf : flash_suite {};

static std::vector<u8> page_bytes(flash_env &e, u32 ofs, u32 len)
{
	return std::vector<u8>(e.flash.contents().begin() + ofs, e.flash.contents().begin() + ofs + len);
}

static size_t page_writes(flash_env &e) { return e.flash.ram.calls_of("write_oob").size(); }

TEST_F(jffs2_wbuf, nand_set_up_keeps_clean_markers_out_of_band)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	EXPECT_EQ(e.c->cleanmarker_size, 0u);
	EXPECT_EQ(e.c->wbuf_pagesize, kPage);
	EXPECT_EQ(e.c->oobavail, (int)e.flash.mtd()->oobavail);
	// Every erased block got its marker in the first page's spare bytes.
	for (auto &b : e.blocks) {
		EXPECT_EQ(jffs2_check_oob_cleanmarker(e.c, &b), 0);
		EXPECT_EQ(jffs2_oob_is_empty(e.c, &b, 1), 0);
		EXPECT_EQ(jffs2_oob_is_empty(e.c, &b, 0), 1);
		EXPECT_EQ(b.first_node, nullptr);
	}
}

TEST_F(jffs2_wbuf, contiguous_writes_gather_in_the_buffer)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(2, 1, 100), nullptr, JFFS2_SUMMARY_NOSUM_SIZE, 2);
	ASSERT_GE(a, 0);
	long b = e.write_node(flash_env::inode_node(2, 2, 102), nullptr, JFFS2_SUMMARY_NOSUM_SIZE, 2);
	EXPECT_EQ(b, a + 100);
	EXPECT_EQ(e.c->wbuf_len, 202u);
	EXPECT_EQ(page_writes(e), 0u);
	EXPECT_EQ(page_bytes(e, (u32)a, 4), std::vector<u8>(4, 0xff));

	// Reads see the buffered bytes, from inside the buffer and from before it.
	std::vector<u8> got(202);
	size_t retlen = 0;
	ASSERT_EQ(jffs2_flash_read(e.c, a, 202, &retlen, got.data()), 0);
	auto node = flash_env::inode_node(2, 1, 100);
	EXPECT_TRUE(std::equal(node.begin(), node.end(), got.begin()));
	ASSERT_EQ(jffs2_flash_read(e.c, a + 100, 4, &retlen, got.data()), 0);
	EXPECT_EQ(got[0], 0x19);
	EXPECT_EQ(got[1], 0x85);
}

TEST_F(jffs2_wbuf, a_write_to_another_block_pads_the_partial_page_first)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(2, 1, 100));
	ASSERT_GE(a, 0);
	jffs2_eraseblock *jeb = e.c->nextblock;
	jffs2_eraseblock *other = list_first_entry(&e.c->free_list, jffs2_eraseblock, list);
	auto node = flash_env::inode_node(3, 1, 68);
	struct kvec vec = {node.data(), node.size()};
	size_t retlen = 0;
	mutex_lock(&e.c->alloc_sem);
	ASSERT_EQ(jffs2_flash_writev(e.c, &vec, 1, other->offset, &retlen, 0), 0);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_EQ(retlen, 68u);
	ASSERT_EQ(page_writes(e), 1u);
	// The old page: the node, then a padding node over the rest.
	auto page = page_bytes(e, (u32)a, kPage);
	EXPECT_EQ(memcmp(page.data() + 100, "\x19\x85\x20\x04\x00\x00\x07\x9c", 8), 0);
	EXPECT_EQ(jeb->wasted_size, kPage - 100);
	EXPECT_EQ(e.c->wbuf_ofs, other->offset);
	EXPECT_EQ(e.c->wbuf_len, 68u);
}

TEST_F(jffs2_wbuf, whole_pages_of_a_long_write_go_straight_to_the_flash)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(2, 1, 5000));
	ASSERT_GE(a, 0);
	ASSERT_EQ(a % kPage, 0);
	auto writes = e.flash.ram.calls_of("write_oob");
	ASSERT_EQ(writes.size(), 1u);
	EXPECT_EQ(writes[0].addr, (u64)a);
	EXPECT_EQ(writes[0].len, 4096u);
	EXPECT_EQ(e.c->wbuf_ofs, (u32)a + 4096);
	EXPECT_EQ(e.c->wbuf_len, 904u);
}

TEST_F(jffs2_wbuf, a_padded_flush_writes_a_padding_node_only_where_one_fits)
{
	struct {
		u32 node;
		bool padding_node;
	} cases[] = {{kPage - 12, false}, {kPage - 16, true}};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.node);
		flash_env e(flash_mtd::NAND, 8 * kNandBlock);
		long a = e.write_node(flash_env::inode_node(2, 1, t.node));
		ASSERT_GE(a, 0);
		jffs2_eraseblock *jeb = e.c->nextblock;
		mutex_lock(&e.c->alloc_sem);
		ASSERT_EQ(jffs2_flush_wbuf_pad(e.c), 0);
		mutex_unlock(&e.c->alloc_sem);
		auto rest = page_bytes(e, (u32)a + t.node, kPage - t.node);
		if (t.padding_node) {
			EXPECT_EQ(memcmp(rest.data(), "\x19\x85\x20\x04\x00\x00\x00\x10", 8), 0);
			EXPECT_EQ(std::vector<u8>(rest.begin() + 12, rest.end()), std::vector<u8>(4, 0));
		} else {
			EXPECT_EQ(rest, std::vector<u8>(12, 0));
		}
		EXPECT_EQ(jeb->wasted_size, kPage - t.node);
		EXPECT_EQ(e.c->wbuf_len, 0u);
		EXPECT_EQ(e.c->wbuf_ofs, (u32)a + kPage);
	}
}

TEST_F(jffs2_wbuf, flushing_for_an_inode_needs_its_data_in_the_buffer)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	ASSERT_GE(e.write_node(flash_env::inode_node(5, 1, 100), nullptr, JFFS2_SUMMARY_NOSUM_SIZE, 5), 0);
	EXPECT_EQ(jffs2_flush_wbuf_gc(e.c, 7), 0);
	EXPECT_EQ(e.c->wbuf_len, 100u);
	// The collector finds nothing to move, so the page is padded out.
	EXPECT_EQ(jffs2_flush_wbuf_gc(e.c, 5), 0);
	EXPECT_EQ(e.c->wbuf_len, 0u);
	EXPECT_EQ(page_writes(e), 1u);
	EXPECT_EQ(jffs2_flush_wbuf_gc(e.c, 0), 0);
	EXPECT_EQ(page_writes(e), 1u);
}

TEST_F(jffs2_wbuf, without_memory_for_the_inode_list_every_inode_counts_as_buffered)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	auto node = flash_env::inode_node(5, 1, 100);
	u32 len = 0;
	ASSERT_EQ(jffs2_reserve_space(e.c, (u32)node.size(), &len, ALLOC_NORMAL, JFFS2_SUMMARY_NOSUM_SIZE), 0);
	u32 ofs = jffs2_write_pos(e.c, e.c->nextblock);
	struct kvec vec = {node.data(), node.size()};
	size_t retlen = 0;
	{
		auto nomem = ScopedAllocFailure::all();
		EXPECT_EQ(jffs2_flash_writev(e.c, &vec, 1, ofs, &retlen, 5), 0);
		EXPECT_GT(nomem.failures(), 0u);
	}
	EXPECT_EQ(retlen, 100u);
	EXPECT_FALSE(IS_ERR(jffs2_add_physical_node_ref(e.c, ofs | REF_NORMAL, 100, nullptr)));
	jffs2_complete_reservation(e.c);
	// Inode 7 wrote nothing, yet a flush for it writes the page out.
	EXPECT_EQ(jffs2_flush_wbuf_gc(e.c, 7), 0);
	EXPECT_EQ(e.c->wbuf_len, 0u);
	EXPECT_EQ(page_writes(e), 1u);
	EXPECT_EQ(e.c->wbuf_inodes, nullptr);
}

// The padding node needs a reference slot of the buffer's block: when none
// is left and none can be allocated, the flush fails and writes nothing.
TEST_F(jffs2_wbuf, a_flush_without_memory_for_the_padding_reference_keeps_the_page)
{
	bool refused = false;
	for (int nodes = 1; nodes <= 2 * REFS_PER_BLOCK && !refused; nodes++) {
		SCOPED_TRACE(nodes);
		flash_env e(flash_mtd::NAND, 8 * kNandBlock);
		for (int i = 0; i < nodes; i++)
			ASSERT_GE(e.write_node(flash_env::inode_node(2, (u32)i + 1, 68)), 0);
		if (!e.c->wbuf_len)
			continue;
		u32 buffered = e.c->wbuf_len;
		size_t writes = page_writes(e);
		int ret;
		mutex_lock(&e.c->alloc_sem);
		{
			auto nomem = ScopedAllocFailure::all();
			ret = jffs2_flush_wbuf_pad(e.c);
			refused = nomem.failures() != 0;
		}
		if (refused) {
			EXPECT_EQ(ret, -ENOMEM);
			EXPECT_EQ(e.c->wbuf_len, buffered);
			EXPECT_EQ(page_writes(e), writes);
			ret = jffs2_flush_wbuf_pad(e.c);
		}
		mutex_unlock(&e.c->alloc_sem);
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(e.c->wbuf_len, 0u);
		EXPECT_EQ(page_writes(e), writes + 1);
	}
	EXPECT_TRUE(refused);
}

TEST_F(jffs2_wbuf, a_recovery_with_no_block_to_go_to_leaves_a_flush_without_space)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(9, 1, 100));
	ASSERT_GE(e.write_node(flash_env::inode_node(9, 2, 3000)), 0);
	jffs2_eraseblock *old = e.block_of((u32)a);
	u32 page = e.c->wbuf_ofs;
	ASSERT_GT(e.c->wbuf_len, 0u);
	// Every other block gone bad: the recovery finds nowhere to move the nodes.
	while (!list_empty(&e.c->free_list)) {
		auto *jeb = list_first_entry(&e.c->free_list, jffs2_eraseblock, list);
		list_move_tail(&jeb->list, &e.c->bad_list);
		e.c->nr_free_blocks--;
		e.c->free_size -= jeb->free_size;
		e.c->bad_size += jeb->free_size;
	}
	KlogCapture log;
	e.flash.write_budget = 0;
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), -ENOSPC);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_TRUE(log.contains("jffs2: Failed to allocate space for wbuf recovery. Data loss ensues.")) << log.joined();
	EXPECT_EQ(e.c->nextblock, nullptr);
	EXPECT_TRUE(flash_env::on(old, &e.c->bad_used_list));
	// The retry did not program the failed page of the retired block again.
	EXPECT_EQ(page_bytes(e, page, kPage), std::vector<u8>(kPage, 0xff));
	EXPECT_EQ(e.c->wbuf_len, 0u);
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
}

TEST_F(jffs2_wbuf, a_failed_page_write_moves_the_valid_nodes_to_a_new_block)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(e.c, 9);
	ASSERT_NE(ic, nullptr);
	long a = e.write_node(flash_env::inode_node(9, 1, 100), ic);
	long b = e.write_node(flash_env::inode_node(9, 2, 3000), ic);
	ASSERT_GE(b, 0);
	jffs2_eraseblock *old = e.block_of((u32)a);
	ASSERT_EQ(page_writes(e), 1u);
	jffs2_raw_node_ref *moved = ic->nodes;
	ASSERT_EQ(jffs2_ref_ofs(moved), (u32)b);

	KlogCapture log;
	e.flash.write_budget = 0;
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_TRUE(log.contains("jffs2_flush_wbuf(): Write failed with -5")) << log.joined();

	jffs2_eraseblock *now = e.c->nextblock;
	ASSERT_NE(now, nullptr);
	ASSERT_NE(now, old);
	char want[64];
	snprintf(want, sizeof(want), "Recovery of wbuf succeeded to %08x", now->offset);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(flash_env::on(old, &e.c->bad_used_list));
	// The node that reached into the failed page now lives in the new block, owned as before.
	EXPECT_TRUE(jffs2_ref_is_obsolete(moved));
	ASSERT_NE(ic->nodes, moved);
	EXPECT_EQ(jffs2_ref_ofs(ic->nodes), now->offset);
	auto copy = page_bytes(e, now->offset, kPage);
	auto node = flash_env::inode_node(9, 2, 3000);
	EXPECT_TRUE(std::equal(copy.begin(), copy.end(), node.begin()));
	std::vector<u8> got(3000);
	size_t retlen;
	ASSERT_EQ(jffs2_flash_read(e.c, now->offset, 3000, &retlen, got.data()), 0);
	EXPECT_EQ(got, node);
	// The node wholly in the page written before stays where it was.
	EXPECT_FALSE(jffs2_ref_is_obsolete(old->first_node));
	__jffs2_dbg_acct_sanity_check_nolock(e.c, old);
	__jffs2_dbg_acct_sanity_check_nolock(e.c, now);
}

// When the saved node began in a page written before, its bytes there are read
// back: a read error loses that node (an ECC verdict on a whole read does not).
TEST_F(jffs2_wbuf, a_recovery_that_cannot_read_back_the_first_node_gives_it_up)
{
	for (int fault : {-EIO, -EBADMSG}) {
		SCOPED_TRACE(fault);
		flash_env e(flash_mtd::NAND, 8 * kNandBlock);
		jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(e.c, 9);
		ASSERT_NE(ic, nullptr);
		ASSERT_GE(e.write_node(flash_env::inode_node(9, 1, 100), ic), 0);
		long b = e.write_node(flash_env::inode_node(9, 2, 3000), ic);
		ASSERT_GE(b, 0);
		ASSERT_LT((u32)b, e.c->wbuf_ofs) << "the node begins in the page already written";
		e.flash.ram.read_faults[(u64)b] = {fault};
		KlogCapture log;
		e.flash.write_budget = 0;
		u32 free_blocks = e.c->nr_free_blocks;
		mutex_lock(&e.c->alloc_sem);
		jffs2_flush_wbuf_pad(e.c);
		mutex_unlock(&e.c->alloc_sem);
		e.flash.ram.read_faults.clear();
		bool lost = fault == -EIO;
		EXPECT_EQ(log.contains("Old data are already lost in wbuf recovery. Data loss ensues."), lost) << log.joined();
		EXPECT_EQ(log.contains("Recovery of wbuf succeeded"), !lost) << log.joined();
		// Losing the only node to save leaves nothing to move: no new block is taken.
		EXPECT_EQ(e.c->nr_free_blocks, lost ? free_blocks : free_blocks - 1);
		EXPECT_EQ(e.c->nextblock == nullptr, lost);
	}
}

// The lists a block is on. A list that does not lead back to its head
// within the medium's block count is broken and named with a "!".
static std::vector<std::string> lists_holding(flash_env &e, jffs2_eraseblock *jeb)
{
	jffs2_sb_info *c = e.c;
	const std::pair<const char *, list_head *> lists[] = {
		{"clean", &c->clean_list},
		{"very_dirty", &c->very_dirty_list},
		{"dirty", &c->dirty_list},
		{"erasable", &c->erasable_list},
		{"erasable_pending_wbuf", &c->erasable_pending_wbuf_list},
		{"erasing", &c->erasing_list},
		{"erase_checking", &c->erase_checking_list},
		{"erase_pending", &c->erase_pending_list},
		{"erase_complete", &c->erase_complete_list},
		{"free", &c->free_list},
		{"bad", &c->bad_list},
		{"bad_used", &c->bad_used_list},
	};
	std::vector<std::string> on;
	for (auto [name, head] : lists) {
		u32 steps = 0;
		const list_head *p = head->next;
		for (; p != head && steps <= c->nr_blocks; p = p->next, steps++)
			if (p == &jeb->list)
				on.push_back(name);
		if (p != head)
			on.push_back(std::string("!") + name);
	}
	if (c->nextblock == jeb)
		on.push_back("nextblock");
	if (c->gcblock == jeb)
		on.push_back("gcblock");
	return on;
}

TEST_F(jffs2_wbuf, a_summary_flush_failing_with_the_power_gone_files_its_block_once_and_reports_the_loss)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock, true);
	const auto node = flash_env::inode_node(9, 1, 3000);
	const u32 sum = JFFS2_SUMMARY_INODE_SIZE;
	long first = e.write_node(node, nullptr, sum), last = first;
	ASSERT_GE(first, 0);
	jffs2_eraseblock *full = e.block_of((u32)first);
	// Fill the block until the next node no longer fits beside its summary.
	while (e.c->nextblock == full &&
	       full->free_size >= PAD(3000u) + PAD(e.c->summary->sum_size + sum + JFFS2_SUMMARY_FRAME_SIZE))
		ASSERT_GE(last = e.write_node(node, nullptr, sum), 0);
	ASSERT_EQ(e.c->nextblock, full);
	// The buffered page holds the tail of a node begun in a written page.
	ASSERT_GT(e.c->wbuf_len, 0u);
	ASSERT_LT((u32)last, e.c->wbuf_ofs);

	// With the power gone the summary's flush fails and the node's start cannot be read back.
	KlogCapture log;
	e.flash.power_lost = true;
	EXPECT_LT(e.write_node(node, nullptr, sum), 0);
	EXPECT_TRUE(log.contains("jffs2: Old data are already lost in wbuf recovery. Data loss ensues."))
		<< log.joined();
	EXPECT_EQ(lists_holding(e, full), std::vector<std::string>{"bad_used"});
	for (auto &jeb : e.blocks)
		EXPECT_EQ(lists_holding(e, &jeb).size(), 1u) << "block at " << jeb.offset;

	// The sync after it says that written data was given up, once.
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), -EIO);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
}

// A failed page that held every valid node of its block leaves nothing
// there: the nodes move and the block goes to be erased.
TEST_F(jffs2_wbuf, a_failed_page_holding_all_of_a_blocks_nodes_sends_the_block_to_be_erased)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	jffs2_inode_cache *ic = jffs2_scan_make_ino_cache(e.c, 9);
	ASSERT_NE(ic, nullptr);
	long a = e.write_node(flash_env::inode_node(9, 1, 100), ic);
	ASSERT_GE(a, 0);
	jffs2_eraseblock *old = e.block_of((u32)a);
	ASSERT_EQ(jffs2_ref_ofs(old->first_node), (u32)a);
	ASSERT_EQ(page_writes(e), 0u);
	u32 erasing = e.c->nr_erasing_blocks;

	KlogCapture log;
	e.flash.write_budget = 0;
	mutex_lock(&e.c->alloc_sem);
	EXPECT_EQ(jffs2_flush_wbuf_pad(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_TRUE(log.contains("jffs2_flush_wbuf(): Write failed with -5")) << log.joined();
	EXPECT_NE(e.c->nextblock, old);
	EXPECT_EQ(jffs2_ref_ofs(ic->nodes), e.c->nextblock->offset);
	EXPECT_EQ(lists_holding(e, old), std::vector<std::string>{"erase_pending"});
	EXPECT_EQ(e.c->nr_erasing_blocks, erasing + 1);
}

// A write must go on where the buffered bytes end: one word further on is a fatal fault.
TEST_F(jffs2_wbuf, a_write_past_the_end_of_the_buffered_bytes_stops_the_system)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(2, 1, 100));
	ASSERT_GE(a, 0);
	u32 start = e.c->wbuf_ofs, end = start + e.c->wbuf_len;
	ASSERT_EQ(end, (u32)a + 100);
	auto node = flash_env::inode_node(2, 2, 68);
	struct kvec vec = {node.data(), node.size()};
	size_t retlen = 0;
	char want[128];
	snprintf(want, sizeof(want), "Non-contiguous write to %08x(.|\\n)*wbuf was previously %08x-%08x", end + 4,
		 start, end);
	EXPECT_DEATH(
		{
			mutex_lock(&e.c->alloc_sem);
			jffs2_flash_writev(e.c, &vec, 1, end + 4, &retlen, 0);
		},
		want);
}

TEST_F(jffs2_wbuf, a_nand_block_is_marked_bad_at_its_second_failure)
{
	flash_env e(flash_mtd::NAND, 4 * kNandBlock);
	jffs2_eraseblock *jeb = &e.blocks[1];
	KlogCapture log;
	EXPECT_EQ(jffs2_mark_block_bad(e.c, jeb, jeb->offset + kPage), 0);
	EXPECT_FALSE(log.contains("as bad"));
	EXPECT_EQ(jffs2_mark_block_bad(e.c, jeb, jeb->offset + kPage), 1);
	char want[64];
	snprintf(want, sizeof(want), "jffs2: marking eraseblock at %08x as bad", jeb->offset + kPage);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_EQ(e.flash.ram.bad.count(1), 1u);
}

// The chip's ECC verdict on reads of data, and an error for the next read of spare bytes alone.
static int chip_data_result;
static int chip_oob_result;

static int read_with_verdicts(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	if (!ops->datbuf && chip_oob_result) {
		int err = chip_oob_result;
		chip_oob_result = 0;
		return err;
	}
	int ret = flash_mtd::of(mtd)->ram_read_oob(mtd, from, ops);
	return ret < 0 || !ops->datbuf ? ret : chip_data_result;
}

// A spare-area access answering an error, or fewer bytes than asked, fails;
// a read whose bitflips were corrected does not.
static int spare_result;
static bool spare_short;

static int spare_read(struct mtd_info *mtd, loff_t from, struct mtd_oob_ops *ops)
{
	int ret = flash_mtd::of(mtd)->ram_read_oob(mtd, from, ops);
	if (ret)
		return ret;
	if (spare_short)
		ops->oobretlen -= 1;
	return spare_result;
}

static int spare_write(struct mtd_info *mtd, loff_t to, struct mtd_oob_ops *ops)
{
	int ret = flash_mtd::of(mtd)->ram_write_oob(mtd, to, ops);
	if (ret)
		return ret;
	if (spare_short)
		ops->oobretlen -= 1;
	return spare_result;
}

TEST_F(jffs2_wbuf, spare_area_accesses_fail_on_an_error_or_a_short_count)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	jffs2_eraseblock *jeb = &e.blocks[5];
	ASSERT_EQ(jffs2_check_oob_cleanmarker(e.c, jeb), 0);
	auto *read_saved = e.flash.mtd()->read_oob;
	auto *write_saved = e.flash.mtd()->write_oob;
	e.flash.mtd()->read_oob = spare_read;
	e.flash.mtd()->write_oob = spare_write;
	const struct {
		int result;
		bool short_count;
		int read, write;
	} cases[] = {
		{0, false, 0, 0},
		{-EUCLEAN, false, 0, -EUCLEAN},
		{-EIO, false, -EIO, -EIO},
		{0, true, -EIO, -EIO},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(std::to_string(t.result) + (t.short_count ? " short" : ""));
		spare_result = t.result;
		spare_short = t.short_count;
		KlogCapture log;
		EXPECT_EQ(jffs2_check_oob_cleanmarker(e.c, jeb), t.read);
		EXPECT_EQ(jffs2_write_oob_cleanmarker(e.c, jeb), t.write);
		EXPECT_EQ(log.contains("cannot read OOB for EB"), t.read != 0) << log.joined();
	}
	spare_result = 0;
	spare_short = false;
	e.flash.mtd()->read_oob = read_saved;
	e.flash.mtd()->write_oob = write_saved;
}

TEST_F(jffs2_wbuf, ecc_verdicts_on_whole_reads_are_left_to_the_node_checks)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	auto node = flash_env::inode_node(2, 1, 100);
	long a = e.write_node(node);
	ASSERT_GE(a, 0);
	auto *saved = e.flash.mtd()->read_oob;
	e.flash.mtd()->read_oob = read_with_verdicts;
	chip_oob_result = 0;
	for (int verdict : {-EBADMSG, -EUCLEAN}) {
		SCOPED_TRACE(verdict);
		KlogCapture log;
		chip_data_result = verdict;
		std::vector<u8> got(100);
		size_t retlen = 0;
		EXPECT_EQ(jffs2_flash_read(e.c, a, 100, &retlen, got.data()), 0);
		EXPECT_EQ(retlen, 100u);
		EXPECT_TRUE(std::equal(node.begin(), node.end(), got.begin()));
		EXPECT_EQ(log.contains("returned ECC error"), verdict == -EBADMSG) << log.joined();
	}
	e.flash.mtd()->read_oob = saved;
}

TEST_F(jffs2_wbuf, a_spare_area_that_cannot_be_read_fails_the_scan_of_its_block)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	jffs2_eraseblock *jeb = &e.blocks[5];
	ASSERT_EQ(jeb->first_node, nullptr);
	auto *saved = e.flash.mtd()->read_oob;
	e.flash.mtd()->read_oob = read_with_verdicts;
	chip_data_result = 0;
	chip_oob_result = -EIO;
	std::vector<u8> buf(kNandBlock);
	{
		KlogCapture quiet;
		EXPECT_EQ(jffs2_scan_eraseblock(e.c, jeb, buf.data(), (u32)buf.size(), nullptr), -EIO);
	}
	e.flash.mtd()->read_oob = saved;
}

TEST_F(jffs2_wbuf, a_power_cut_leaves_the_partial_page_as_programmed)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	long a = e.write_node(flash_env::inode_node(2, 1, 100));
	ASSERT_GE(a, 0);
	// The power goes 60 bytes into the padded page.
	e.flash.power_budget = 60;
	mutex_lock(&e.c->alloc_sem);
	EXPECT_NE(jffs2_flush_wbuf_pad(e.c), 0);
	mutex_unlock(&e.c->alloc_sem);
	EXPECT_TRUE(e.flash.power_lost);
	auto node = flash_env::inode_node(2, 1, 100);
	auto page = page_bytes(e, (u32)a, 100);
	EXPECT_TRUE(std::equal(node.begin(), node.begin() + 60, page.begin()));
	EXPECT_EQ(std::vector<u8>(page.begin() + 60, page.end()), std::vector<u8>(40, 0xff));
	// Nothing more reaches the flash: what a remount would see stays as it is.
	std::vector<u8> got(4);
	size_t retlen;
	EXPECT_EQ(jffs2_flash_read(e.c, a, 4, &retlen, got.data()), -EIO);
}

TEST_F(jffs2_wbuf, ecc_nor_and_dataflash_get_their_buffers)
{
	{
		flash_env e(flash_mtd::ECC_NOR, 4 * 0x10000);
		EXPECT_EQ(e.c->wbuf_pagesize, 16u);
		// A clean marker fills a whole programming region.
		EXPECT_EQ(e.c->cleanmarker_size, 16u);
		EXPECT_EQ(e.blocks[0].used_size, 16u);
	}
	{
		KlogCapture log;
		flash_env e(flash_mtd::DATAFLASH, 8448 * 3 + 1056, false, 1056);
		EXPECT_EQ(e.c->sector_size, 8448u);
		EXPECT_EQ(e.c->wbuf_pagesize, 1056u);
		EXPECT_EQ(e.c->flash_size, 8448u * 3);
		EXPECT_EQ(e.c->nr_blocks, 3u);
		EXPECT_TRUE(log.contains("jffs2: flash size adjusted to 24KiB")) << log.joined();
		EXPECT_TRUE(log.contains("jffs2: write-buffering enabled buffer (1056) erasesize (8448)"));
	}
	{
		// A UBI volume with pages gets a buffer of one page and no clean markers; the clean-up frees it.
		flash_env e(flash_mtd::NOR, 4 * 0x10000);
		struct mtd_info *mtd = e.flash.mtd();
		const u8 type = mtd->type;
		const u32 writesize = mtd->writesize;
		mtd->type = MTD_TYPE_UBI;
		mtd->writesize = 2048;
		ASSERT_EQ(jffs2_flash_setup(e.c), 0);
		EXPECT_NE(e.c->wbuf, nullptr);
		EXPECT_EQ(e.c->wbuf_pagesize, 2048u);
		EXPECT_EQ(e.c->cleanmarker_size, 0u);
		jffs2_flash_cleanup(e.c);
		EXPECT_EQ(e.c->wbuf, nullptr);
		mtd->type = type;
		mtd->writesize = writesize;
	}
}

// The delayed write-out runs on the long-running work queue's workers.
struct jffs2_wbuf_writeout : flash_suite {
	static void SetUpTestSuite()
	{
		flash_suite::SetUpTestSuite();
		ktest_workers_boot();
	}
};

TEST_F(jffs2_wbuf_writeout, buffered_data_is_written_out_after_the_interval)
{
	flash_env e(flash_mtd::NAND, 8 * kNandBlock);
	ASSERT_GE(e.write_node(flash_env::inode_node(5, 1, 100), nullptr, JFFS2_SUMMARY_NOSUM_SIZE, 5), 0);
	ASSERT_TRUE(delayed_work_pending(&e.c->wbuf_dwork));
	unsigned long due = e.c->wbuf_dwork.timer.expires;
	EXPECT_EQ(due - jiffies, __msecs_to_jiffies(dirty_writeback_interval * 10));
	// A later write does not put the write-out off.
	ktest_tick(100);
	ktest_run_tasks();
	ASSERT_GE(e.write_node(flash_env::inode_node(5, 2, 100), nullptr, JFFS2_SUMMARY_NOSUM_SIZE, 5), 0);
	EXPECT_EQ(e.c->wbuf_dwork.timer.expires, due);
	ktest_tick(due - jiffies - 1);
	ktest_run_tasks();
	EXPECT_EQ(e.c->wbuf_len, 200u);
	// The timer wheel may round the expiry up by a few ticks.
	ktest_tick(20);
	ktest_run_tasks();
	EXPECT_EQ(e.c->wbuf_len, 0u);
	EXPECT_EQ(page_writes(e), 1u);
	EXPECT_FALSE(delayed_work_pending(&e.c->wbuf_dwork));
}

} // namespace
