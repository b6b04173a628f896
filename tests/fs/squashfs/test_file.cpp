// Squashfs file contents read back through the page cache from images
// mksquashfs made of the contents tree: every layout of data (whole blocks,
// fragment only, blocks and a fragment, sparse blocks) against the source
// bytes, the pages around a read, block lists and fragments patched or
// corrupted, the block-list position slots of a file of 262144 blocks,
// and read-ahead.
#include "sqfs_test.h"

#include <zelvo/sprintf.h>
#include <zelvo/stat.h>

namespace {

using squashfs_file = sqfs_test;

constexpr s64 B = 131072;

// Whether the page at idx is cached and up to date.
bool page_uptodate(struct inode *inode, unsigned long idx)
{
	struct folio *folio = filemap_get_folio(inode->i_map, idx);
	if (IS_ERR(folio))
		return false;
	bool ok = page_flag_test(&folio->page, PG_uptodate);
	put_page(&folio->page);
	return ok;
}

bool page_errored(struct inode *inode, unsigned long idx)
{
	struct folio *folio = filemap_get_folio(inode->i_map, idx);
	if (IS_ERR(folio))
		return false;
	bool err = page_flag_test(&folio->page, PG_error) && !page_flag_test(&folio->page, PG_uptodate);
	put_page(&folio->page);
	return err;
}

bool zeros(const u8 *p, size_t n) { return std::all_of(p, p + n, [](u8 b) { return b == 0; }); }

TEST_F(squashfs_file, every_file_reads_back_as_the_source_tree)
{
	const char *files[] = { "files/exact", "files/small", "files/tail", "files/sparse", "files/fourth", "names/m1" };
	struct {
		const char *image;
		unsigned int devblk;
	} images[] = { { "tree", 1024 }, { "tree", 4096 }, { "tree-noexp", 1024 }, { "tree-plain", 4096 } };
	for (auto &im : images) {
		SCOPED_TRACE(std::string(im.image) + " " + std::to_string(im.devblk));
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image(im.image), im.devblk, &sb), 0);
		for (const char *path : files) {
			SCOPED_TRACE(path);
			struct inode *inode = path_inode(sb, path);
			ASSERT_NE(inode, nullptr);
			sqfs_bytes want = tree_file(path);
			ASSERT_FALSE(want.empty());
			EXPECT_EQ(inode->i_size, (s64)want.size());
			long err = 1;
			sqfs_bytes got = read_file(inode, &err);
			EXPECT_EQ(err, 0);
			EXPECT_TRUE(got == want);
			iput(inode);
		}
	}
}

// Which files have a fragment: the layouts the test above covers.
TEST_F(squashfs_file, layouts_of_the_tree_files)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct {
		const char *path;
		bool fragment;
	} cases[] = { { "files/exact", false }, { "files/small", true }, { "files/tail", true } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct inode *inode = path_inode(sb, c.path);
		ASSERT_NE(inode, nullptr);
		EXPECT_EQ(squashfs_inode(inode)->fragment_block != ~0ULL, c.fragment);
		EXPECT_EQ(inode->i_map->a_ops, &squashfs_aops);
		iput(inode);
	}
}

TEST_F(squashfs_file, sparse_block_reads_as_zeros_without_the_image)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/sparse");
	ASSERT_NE(inode, nullptr);
	u64 block = 0;
	EXPECT_EQ(squashfs_locate_block(inode, 1, &block), 0);
	disk->submitted.clear();
	struct folio *folio = read_cache_folio(inode->i_map, 40, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(zeros((const u8 *)folio_address(folio), 4096));
	put_page(&folio->page);
	EXPECT_TRUE(disk->submitted.empty());
	// Every page of the block, not only the one asked for.
	for (unsigned long idx = 32; idx < 64; idx++)
		EXPECT_TRUE(page_uptodate(inode, idx)) << idx;
	EXPECT_FALSE(page_uptodate(inode, 31));
	EXPECT_FALSE(page_uptodate(inode, 64));
	iput(inode);
}

// A last block ending on a page boundary fills its own pages, not the one after the file.
TEST_F(squashfs_file, a_block_ending_the_file_on_a_page_boundary_fills_no_page_after_it)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree-noexp"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "edge/pages");
	ASSERT_NE(inode, nullptr);
	ASSERT_EQ(inode->i_size, B + 8192);
	ASSERT_EQ(squashfs_inode(inode)->fragment_block, ~0ULL);
	struct folio *folio = read_cache_folio(inode->i_map, 32, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	put_page(&folio->page);
	EXPECT_TRUE(page_uptodate(inode, 33));
	EXPECT_FALSE(page_uptodate(inode, 34));
	EXPECT_TRUE(read_file(inode) == tree_file("edge/pages"));
	iput(inode);
}

TEST_F(squashfs_file, pages_at_and_after_the_end)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/small");
	ASSERT_NE(inode, nullptr);
	ASSERT_EQ(inode->i_size, 5000);
	struct folio *folio = read_cache_folio(inode->i_map, 1, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(zeros((const u8 *)folio_address(folio) + 904, 4096 - 904));
	put_page(&folio->page);
	folio = read_cache_folio(inode->i_map, 2, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(page_flag_test(&folio->page, PG_uptodate));
	EXPECT_TRUE(zeros((const u8 *)folio_address(folio), 4096));
	put_page(&folio->page);
	iput(inode);
}

// Bits 25-31 of a length word are invalid: the read fails and only the target page is errored.
TEST_F(squashfs_file, invalid_length_word_fails_the_page)
{
	sqfs_bytes img = sqfs_image("tree-plain");
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/exact");
	ASSERT_NE(inode, nullptr);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	ASSERT_LT(mem->offset + 8, 8192);
	size_t word = (size_t)mem->block_list_start + 2 + (size_t)mem->offset;
	u32 length_word = (u32)sqfs_get(img, word, 4);
	iput(inode);
	ASSERT_NE(length_word, 0u);
	ASSERT_EQ(length_word & 0xfe000000u, 0u);
	for (u32 bit : { 24u, 25u, 31u }) {
		SCOPED_TRACE(bit);
		sqfs_bytes patched = img;
		sqfs_put(patched, word, 4, length_word | (1u << bit));
		ASSERT_EQ(mount_image(patched, 1024, &sb), 0);
		inode = path_inode(sb, "files/exact");
		ASSERT_NE(inode, nullptr);
		u64 block;
		if (bit == 24) {
			// Bit 24 only says "stored": a valid word.
			EXPECT_EQ(squashfs_locate_block(inode, 0, &block), (int)(length_word | (1u << bit)));
		} else {
			EXPECT_EQ(squashfs_locate_block(inode, 0, &block), -EIO);
			// Block 1's address sums block 0's word.
			EXPECT_EQ(squashfs_locate_block(inode, 1, &block), -EIO);
			struct folio *folio = read_cache_folio(inode->i_map, 3, nullptr, nullptr);
			EXPECT_EQ(PTR_ERR(folio), -EIO);
			EXPECT_TRUE(page_errored(inode, 3));
		}
		iput(inode);
	}
}

TEST_F(squashfs_file, corrupt_fragment_block_fails_with_its_address)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/small");
	ASSERT_NE(inode, nullptr);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	for (int i = 16; i < 64; i++)
		disk->data[mem->fragment_block + (u64)i] ^= 0xa5;
	char want[128];
	snprintf(want, sizeof(want), "SQUASHFS error: Unable to read page, block %llx, size %x",
		 (unsigned long long)mem->fragment_block, mem->fragment_size);
	KlogCapture log;
	struct folio *folio = read_cache_folio(inode->i_map, 0, nullptr, nullptr);
	EXPECT_EQ(PTR_ERR(folio), -EIO);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(page_errored(inode, 0));
	iput(inode);
}

// The last page of the 1 GiB file of 4096-byte blocks: 262144 blocks.
constexpr unsigned long BIG_LAST = 262143;

void expect_big_last_page(struct inode *inode)
{
	struct folio *folio = read_cache_folio(inode->i_map, BIG_LAST, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio)) << PTR_ERR(folio);
	const u8 *p = (const u8 *)folio_address(folio);
	for (int i = 0; i < 4096; i++)
		ASSERT_EQ(p[i], (u8)(i * 7 + 1)) << i;
	put_page(&folio->page);
}

TEST_F(squashfs_file, big_file_remembers_positions_with_a_skip_factor)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("big"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "big");
	ASSERT_NE(inode, nullptr);
	ASSERT_EQ(inode->i_size, 1LL << 30);
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	// Blocks below 2048 * skip are found from the inode itself.
	struct folio *folio = read_cache_folio(inode->i_map, 4095, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(zeros((const u8 *)folio_address(folio), 4096));
	put_page(&folio->page);
	EXPECT_EQ(msblk->meta_index, nullptr);
	// A block in the middle first: the last page then goes on from its slot's last entry.
	folio = read_cache_folio(inode->i_map, 100000, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	EXPECT_TRUE(zeros((const u8 *)folio_address(folio), 4096));
	put_page(&folio->page);
	ASSERT_NE(msblk->meta_index, nullptr);
	expect_big_last_page(inode);
	int slots = 0;
	for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
		struct meta_index *m = &msblk->meta_index[i];
		if (m->inode_number != inode->i_number)
			continue;
		slots++;
		EXPECT_EQ(m->skip, 2);
		EXPECT_EQ(m->locked, 0);
		EXPECT_EQ(m->offset, 1u);
		// Block 262143 lies in cache index 262143 / 4096 = 63.
		EXPECT_EQ(m->entries, 63);
	}
	EXPECT_EQ(slots, 1);
	iput(inode);
}

// The skip factor steps up at 262144 blocks: a slot remembers every 2048th
// block below that and every 4096th from it.
TEST_F(squashfs_file, skip_factor_steps_up_at_262144_blocks)
{
	for (auto [blocks, skip] : { std::pair<s64, int>{ 262143, 1 }, { 262144, 2 } }) {
		SCOPED_TRACE(blocks);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image("big"), 1024, &sb), 0);
		struct inode *inode = path_inode(sb, "big");
		ASSERT_NE(inode, nullptr);
		// The file's first 262143 blocks are sparse: only its size decides.
		inode->i_size = blocks * 4096;
		struct folio *folio = read_cache_folio(inode->i_map, 100000, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(folio));
		EXPECT_TRUE(zeros((const u8 *)folio_address(folio), 4096));
		put_page(&folio->page);
		struct squashfs_sb_info *msblk = squashfs_sbi(sb);
		ASSERT_NE(msblk->meta_index, nullptr);
		struct meta_index *m = &msblk->meta_index[0];
		EXPECT_EQ(m->inode_number, inode->i_number);
		EXPECT_EQ(m->skip, skip);
		EXPECT_EQ(m->entries, 100000 / (2048 * skip));
		iput(inode);
	}
}

// A slot whose first entry could not be filled is given back, not left
// owned by the file with nothing in it.
TEST_F(squashfs_file, a_slot_left_empty_by_a_failed_read_is_freed)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("big"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "big");
	ASSERT_NE(inode, nullptr);
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	disk->fail_reads = true;
	{
		KlogCapture log;
		EXPECT_EQ(PTR_ERR(read_cache_folio(inode->i_map, BIG_LAST, nullptr, nullptr)), -EIO);
		EXPECT_TRUE(log.contains("read_indexes: reading block")) << log.joined();
	}
	disk->fail_reads = false;
	ASSERT_NE(msblk->meta_index, nullptr);
	for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
		EXPECT_EQ(msblk->meta_index[i].inode_number, 0u) << i;
		EXPECT_EQ(msblk->meta_index[i].locked, 0) << i;
	}
	iput(inode);
}

// Free slots are taken in turn from a rotating cursor, which passes over a
// slot in use: a file's new slot neither evicts the one taken just before
// it nor waits for a busy one.
TEST_F(squashfs_file, slots_are_taken_in_turn)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("big"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "big");
	ASSERT_NE(inode, nullptr);
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct folio *folio = read_cache_folio(inode->i_map, 100000, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	put_page(&folio->page);
	ASSERT_NE(msblk->meta_index, nullptr);
	ASSERT_EQ(msblk->meta_index[0].inode_number, inode->i_number);
	// Slot 0 now stands for another file, slot 1 is held by another reader: the next lookup takes slot 2.
	msblk->meta_index[0].inode_number = 12345;
	msblk->meta_index[1].locked = 1;
	expect_big_last_page(inode);
	EXPECT_EQ(msblk->meta_index[0].inode_number, 12345u);
	EXPECT_EQ(msblk->meta_index[1].inode_number, 0u);
	EXPECT_EQ(msblk->meta_index[2].inode_number, inode->i_number);
	msblk->meta_index[0].inode_number = 0;
	msblk->meta_index[1].locked = 0;
	iput(inode);
}

TEST_F(squashfs_file, eight_busy_slots_leave_a_linear_walk)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("big"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "big");
	ASSERT_NE(inode, nullptr);
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct folio *folio = read_cache_folio(inode->i_map, 9000, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	put_page(&folio->page);
	ASSERT_NE(msblk->meta_index, nullptr);
	// Every slot held by another reader.
	for (int i = 0; i < SQUASHFS_META_SLOTS; i++)
		msblk->meta_index[i].locked = 1;
	std::vector<meta_index> before(msblk->meta_index, msblk->meta_index + SQUASHFS_META_SLOTS);
	expect_big_last_page(inode);
	for (int i = 0; i < SQUASHFS_META_SLOTS; i++) {
		EXPECT_EQ(msblk->meta_index[i].entries, before[(size_t)i].entries) << i;
		EXPECT_EQ(msblk->meta_index[i].inode_number, before[(size_t)i].inode_number) << i;
		msblk->meta_index[i].locked = 0;
	}
	iput(inode);
}

// Read-ahead over the last two blocks of a file without a fragment: the
// window is widened to whole blocks, each decompressed once into its pages.
TEST_F(squashfs_file, readahead_fills_whole_blocks)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree-noexp"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/fourth");
	ASSERT_NE(inode, nullptr);
	ASSERT_EQ(squashfs_inode(inode)->fragment_block, ~0ULL);
	sqfs_bytes want = tree_file("files/fourth");
	// Pages 70 .. 96: from inside block 2 to the last page of block 3.
	struct readahead_control rac;
	readahead_control_init(&rac, nullptr, nullptr, inode->i_map, 70);
	page_cache_ra_unbounded(&rac, 27, 0);
	for (unsigned long idx = 64; idx <= 96; idx++)
		EXPECT_TRUE(page_uptodate(inode, idx)) << idx;
	EXPECT_FALSE(page_uptodate(inode, 63));
	for (unsigned long idx = 64; idx <= 96; idx++) {
		struct folio *folio = filemap_get_folio(inode->i_map, idx);
		ASSERT_FALSE(IS_ERR(folio));
		size_t n = std::min<size_t>(4096, want.size() - idx * 4096);
		const u8 *p = (const u8 *)folio_address(folio);
		EXPECT_EQ(memcmp(p, want.data() + idx * 4096, n), 0) << idx;
		EXPECT_TRUE(zeros(p + n, 4096 - n)) << idx;
		put_page(&folio->page);
	}
	iput(inode);
}

// A file's last block kept in a fragment: read-ahead fills each page of it
// from its own place in the fragment, in the first block or after whole ones.
TEST_F(squashfs_file, readahead_fills_fragment_pages_from_their_own_offsets)
{
	struct {
		const char *path;
		unsigned long start, count;
	} cases[] = { { "files/small", 0, 2 }, { "files/tail", 32, 2 } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
		struct inode *inode = path_inode(sb, c.path);
		ASSERT_NE(inode, nullptr);
		ASSERT_NE(squashfs_inode(inode)->fragment_block, ~0ULL);
		sqfs_bytes want = tree_file(c.path);
		struct readahead_control rac;
		readahead_control_init(&rac, nullptr, nullptr, inode->i_map, c.start);
		page_cache_ra_unbounded(&rac, c.count, 0);
		for (unsigned long idx = c.start; idx < c.start + c.count; idx++) {
			SCOPED_TRACE(idx);
			ASSERT_TRUE(page_uptodate(inode, idx));
			struct folio *folio = filemap_get_folio(inode->i_map, idx);
			ASSERT_FALSE(IS_ERR(folio));
			size_t n = std::min<size_t>(4096, want.size() - idx * 4096);
			const u8 *p = (const u8 *)folio_address(folio);
			EXPECT_EQ(memcmp(p, want.data() + idx * 4096, n), 0);
			EXPECT_TRUE(zeros(p + n, 4096 - n));
			put_page(&folio->page);
		}
		iput(inode);
	}
}

// Read-ahead gives up where it cannot fill a whole block: at a sparse block,
// and at a batch that would run into the next block because the window
// could not be widened back to its block's start (a page before it is
// cached). Pages it leaves are read one at a time, with the right bytes.
TEST_F(squashfs_file, readahead_stops_where_it_cannot_fill_a_whole_block)
{
	struct {
		const char *path;
		long cached; // a page already in the cache (not up to date), or -1
		unsigned long start, count, filled_from, filled_until;
	} cases[] = {
		{ "files/sparse", -1, 0, 65, 0, 32 },
		{ "files/exact", 19, 20, 32, 0, 0 },
		// Widened to its whole last block, a window goes past the file's end: the pages there stay.
		{ "edge/pages", -1, 32, 2, 32, 34 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.path);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(sqfs_image("tree-noexp"), 1024, &sb), 0);
		struct inode *inode = path_inode(sb, c.path);
		ASSERT_NE(inode, nullptr);
		ASSERT_EQ(squashfs_inode(inode)->fragment_block, ~0ULL);
		if (c.cached >= 0) {
			struct folio *f = __filemap_get_folio(inode->i_map, (unsigned long)c.cached, FGP_LOCK | FGP_CREAT,
							      GFP_KERNEL);
			ASSERT_FALSE(IS_ERR(f));
			folio_unlock(f);
			put_page(&f->page);
		}
		struct readahead_control rac;
		readahead_control_init(&rac, nullptr, nullptr, inode->i_map, c.start);
		KlogCapture log;
		page_cache_ra_unbounded(&rac, c.count, 0);
		EXPECT_FALSE(log.contains("SQUASHFS error")) << log.joined();
		unsigned long end = std::max((unsigned long)((inode->i_size + 4095) / 4096), c.start + c.count) + 32;
		std::vector<bool> filled, want;
		for (unsigned long idx = 0; idx < end; idx++) {
			filled.push_back(page_uptodate(inode, idx));
			want.push_back(idx >= c.filled_from && idx < c.filled_until);
		}
		EXPECT_EQ(filled, want);
		long err = 1;
		EXPECT_TRUE(read_file(inode, &err) == tree_file(c.path));
		EXPECT_EQ(err, 0);
		iput(inode);
	}
}

// The last page of a file ending inside it gets zeros past the end, whatever
// its memory held before: a page already cached but not up to date (a plain
// read), or one the allocator hands back used (read-ahead).
TEST_F(squashfs_file, last_page_is_zeroed_past_the_end_over_stale_bytes)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree-noexp"), 1024, &sb), 0);
	struct inode *inode = path_inode(sb, "files/fourth");
	ASSERT_NE(inode, nullptr);
	sqfs_bytes want = tree_file("files/fourth");
	const unsigned long last = (want.size() - 1) / 4096;
	const size_t n = want.size() - last * 4096;
	ASSERT_LT(n, 4096u);
	auto check = [&](const char *how) {
		struct folio *folio = filemap_get_folio(inode->i_map, last);
		ASSERT_FALSE(IS_ERR(folio)) << how;
		EXPECT_TRUE(page_flag_test(&folio->page, PG_uptodate)) << how;
		const u8 *p = (const u8 *)folio_address(folio);
		EXPECT_EQ(memcmp(p, want.data() + last * 4096, n), 0) << how;
		EXPECT_TRUE(zeros(p + n, 4096 - n)) << how;
		put_page(&folio->page);
	};

	struct folio *stale = __filemap_get_folio(inode->i_map, last, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR(stale));
	memset(folio_address(stale), 0xee, 4096);
	folio_unlock(stale);
	put_page(&stale->page);
	struct folio *folio = read_cache_folio(inode->i_map, last, nullptr, nullptr);
	ASSERT_FALSE(IS_ERR(folio));
	put_page(&folio->page);
	check("read");

	truncate_inode_pages(inode->i_map, 0);
	struct page *used[64];
	for (auto &u : used) {
		u = alloc_page(GFP_HIGHUSER_MOVABLE);
		ASSERT_NE(u, nullptr);
		memset(page_address(u), 0xee, 4096);
	}
	for (auto *u : used)
		__free_page(u);
	struct readahead_control rac;
	readahead_control_init(&rac, nullptr, nullptr, inode->i_map, last);
	page_cache_ra_unbounded(&rac, 1, 0);
	check("read-ahead");
	iput(inode);
}

} // namespace
