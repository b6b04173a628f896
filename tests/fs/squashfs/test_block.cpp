// The squashfs block layer: length words and bounds of the block reader,
// the device reader's page runs and its private page cache, the slot
// caches shared by concurrent readers, the xz streams and their options.
#include "sqfs_test.h"
#include "support/ktask.h"

#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/sprintf.h>

namespace {

struct squashfs_block : sqfs_test {
	// A buffer actor over two pages: room for a whole metadata block.
	u8 pages[2][4096];
	void *bufs[2] = { pages[0], pages[1] };
	struct squashfs_output_actor *actor = nullptr;

	void SetUp() override
	{
		sqfs_test::SetUp();
		actor = squashfs_actor_for_buffers(bufs, 2, 0);
	}
	void TearDown() override
	{
		squashfs_actor_free(actor);
		sqfs_test::TearDown();
	}
	// The image, mounted as it is.
	struct super_block *mounted_image(const char *name, unsigned int devblk = 1024)
	{
		struct super_block *sb = nullptr;
		EXPECT_EQ(mount_image(sqfs_image(name), devblk, &sb), 0);
		return sb;
	}
};

// Far inside the large image's data, where nothing is read at mount.
constexpr u64 SPARE = 100000;

TEST_F(squashfs_block, length_words_that_cannot_be_read)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	struct {
		const char *what;
		u16 header;
		u32 word;
		u64 logged;
	} cases[] = {
		// Stored 32768 bytes: more than a metadata block holds, compressed or not.
		{ "uncompressed 32768", 0x8000, 0, SPARE + 2 },
		{ "compressed 32768", 0x0000, 0, SPARE + 2 },
		// A stored data block of length 0.
		{ "empty data block", 0, 0x01000000, SPARE },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		sqfs_put(disk->data, SPARE, 2, c.header);
		KlogCapture log;
		EXPECT_EQ(squashfs_read_block(sb, SPARE, (int)c.word, nullptr, actor), -EIO);
		char text[64];
		snprintf(text, sizeof(text), "SQUASHFS error: Failed to read block 0x%llx: -5", (unsigned long long)c.logged);
		EXPECT_TRUE(log.contains(text)) << log.joined();
	}
	// A stored metadata block of 8192 bytes fills the actor exactly.
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 8192);
	u64 next = 0;
	EXPECT_EQ(squashfs_read_block(sb, SPARE, 0, &next, actor), 8192);
	EXPECT_EQ(next, SPARE + 2 + 8192);
	EXPECT_EQ(memcmp(pages[0], &disk->data[SPARE + 2], 4096), 0);
	EXPECT_EQ(memcmp(pages[1], &disk->data[SPARE + 2 + 4096], 4096), 0);
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 8193);
	EXPECT_EQ(squashfs_read_block(sb, SPARE, 0, nullptr, actor), -EIO);
}

TEST_F(squashfs_block, reads_end_at_bytes_used)
{
	for (unsigned int devblk : { 1024u, 4096u }) {
		SCOPED_TRACE(devblk);
		struct super_block *sb = mounted_image("plain", devblk);
		ASSERT_NE(sb, nullptr);
		u64 end = (u64)squashfs_sbi(sb)->bytes_used;
		int stored = 16 | (int)sqfs::DATA_UNCOMPRESSED;
		EXPECT_EQ(squashfs_read_block(sb, end - 16, stored, nullptr, actor), 16);
		EXPECT_EQ(memcmp(pages[0], &disk->data[end - 16], 16), 0);
		EXPECT_EQ(squashfs_read_block(sb, end - 15, stored, nullptr, actor), -EIO);
		// A metadata header must lie inside the image, and so must its block:
		// two bytes before the end the header is read and its block refused,
		// one byte before it the header itself.
		for (u64 at : { end - 2, end - 1 }) {
			KlogCapture log;
			EXPECT_EQ(squashfs_read_block(sb, at, 0, nullptr, actor), -EIO);
			char text[64];
			snprintf(text, sizeof(text), "Failed to read block 0x%llx: -5", (unsigned long long)(at == end - 2 ? end : at));
			EXPECT_TRUE(log.contains(text)) << log.joined();
		}
		EXPECT_EQ(squashfs_read_block(sb, end + 1000, 0, nullptr, actor), -EIO);
		EXPECT_EQ(squashfs_read_block(sb, ~0ULL - 1, 0, nullptr, actor), -EIO);
		EXPECT_EQ(squashfs_read_block(sb, ~0ULL - 8, stored, nullptr, actor), -EIO);
	}
}

// A metadata header whose bytes lie in two pages of the device read.
TEST_F(squashfs_block, header_split_across_pages)
{
	sqfs_bytes img = sqfs_image("plain");
	const u64 at = 4095;
	sqfs_put(img, at, 2, 0x8000 | 10);
	memcpy(&img[at + 2], "0123456789", 10);
	for (unsigned int devblk : { 1024u, 4096u }) {
		SCOPED_TRACE(devblk);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(img, devblk, &sb), 0);
		u64 next = 0;
		EXPECT_EQ(squashfs_read_block(sb, at, 0, &next, actor), 10);
		EXPECT_EQ(memcmp(pages[0], "0123456789", 10), 0);
		EXPECT_EQ(next, at + 12);

		// A metadata stream that uses up its block stands at the next one.
		u64 block = at;
		int offset = 4;
		char buf[6];
		EXPECT_EQ(squashfs_read_meta(sb, buf, &block, &offset, 6), 6);
		EXPECT_EQ(memcmp(buf, "456789", 6), 0);
		EXPECT_EQ(block, at + 12);
		EXPECT_EQ(offset, 0);

		if (devblk == 4096) {
			// Both partly used pages stay cached: the same read again needs no I/O.
			struct address_space *mapping = squashfs_sbi(sb)->cache_mapping;
			EXPECT_GE(mapping->nrpages, 2u);
			size_t ios = disk->submitted.size();
			EXPECT_EQ(squashfs_read_block(sb, at, 0, nullptr, actor), 10);
			EXPECT_EQ(disk->submitted.size(), ios);
		}
	}
}

// Pages already cached are left out of the I/O; the rest is read in runs around them.
TEST_F(squashfs_block, device_reads_skip_cached_pages)
{
	struct super_block *sb = mounted_image("plain", 4096);
	ASSERT_NE(sb, nullptr);
	// Two small reads leave their pages (3 and 5) in the cache.
	int stored1 = 1 | (int)sqfs::DATA_UNCOMPRESSED;
	ASSERT_EQ(squashfs_read_block(sb, 3 * 4096 + 100, stored1, nullptr, actor), 1);
	ASSERT_EQ(squashfs_read_block(sb, 5 * 4096 + 100, stored1, nullptr, actor), 1);
	// Pages 3 to 6: runs [4] and [6] go to the device, each on its own.
	size_t ios = disk->submitted.size();
	struct bio *bio = nullptr;
	int offset = -1;
	ASSERT_EQ(squashfs_read_device_range(sb, 3 * 4096 + 10, 4 * 4096 - 20, &bio, &offset), 0);
	EXPECT_EQ(offset, 10);
	ASSERT_EQ(bio->vec_count, 4);
	std::vector<std::pair<u32, u64>> sent(disk->submitted.begin() + (long)ios, disk->submitted.end());
	ASSERT_EQ(sent.size(), 2u);
	EXPECT_EQ(sent[0].second, 4u * 8);
	EXPECT_EQ(sent[1].second, 6u * 8);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(memcmp(page_address(bio->vecs[i].bv_page), &disk->data[(size_t)(3 + i) * 4096], 4096), 0) << i;
	squashfs_bio_free(bio);
	// Its tail page joined the cache; a read of cached pages alone issues nothing.
	ios = disk->submitted.size();
	ASSERT_EQ(squashfs_read_device_range(sb, 5 * 4096 + 10, 2 * 4096 - 20, &bio, &offset), 0);
	EXPECT_EQ(disk->submitted.size(), ios);
	EXPECT_EQ(memcmp(page_address(bio->vecs[1].bv_page), &disk->data[6 * 4096], 4096), 0);
	squashfs_bio_free(bio);
}

TEST_F(squashfs_block, device_errors_are_reported)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	disk->fail_reads = true;
	KlogCapture log;
	EXPECT_EQ(squashfs_read_block(sb, SPARE, 16 | (int)sqfs::DATA_UNCOMPRESSED, nullptr, actor), -EIO);
	EXPECT_TRUE(log.contains("Failed to read block"));
	disk->fail_reads = false;
}

// A slot that failed keeps its error until it is evicted: no second read.
TEST_F(squashfs_block, failed_slot_keeps_its_error)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	struct squashfs_cache *cache = squashfs_sbi(sb)->block_cache;
	sqfs_put(disk->data, SPARE, 2, 0x8000);
	KlogCapture log;
	struct squashfs_cache_entry *e = squashfs_cache_fetch(sb, cache, SPARE, 0);
	EXPECT_EQ(e->error, -EIO);
	squashfs_cache_release(e);
	EXPECT_TRUE(log.contains("Unable to read metadata cache entry [186a0]"));
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 4);
	size_t ios = disk->submitted.size();
	e = squashfs_cache_fetch(sb, cache, SPARE, 0);
	EXPECT_EQ(e->error, -EIO);
	squashfs_cache_release(e);
	EXPECT_EQ(disk->submitted.size(), ios);
}

TEST_F(squashfs_block, readers_of_one_block_share_its_slot)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	struct squashfs_cache *cache = squashfs_sbi(sb)->block_cache;
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 100);
	struct squashfs_cache_entry *got[2] = {};
	size_t ios = disk->submitted.size();
	disk->hold = true;
	struct task_struct *t[2];
	for (int i = 0; i < 2; i++)
		t[i] = ktest_task_create("sqfs-reader", [&, i] { got[i] = squashfs_cache_fetch(sb, cache, SPARE, 0); });
	ktest_run_tasks();
	// One reader waits for the header's I/O, the other for the slot.
	EXPECT_FALSE(ktest_task_done(t[0]));
	EXPECT_FALSE(ktest_task_done(t[1]));
	EXPECT_EQ(disk->submitted.size(), ios + 1);
	disk->hold = false;
	disk->fire();
	for (int i = 0; i < 2; i++) {
		ASSERT_TRUE(ktest_run_until_done(t[i]));
		ktest_task_put(t[i]);
	}
	ASSERT_EQ(got[0], got[1]);
	EXPECT_EQ(got[0]->error, 0);
	EXPECT_EQ(got[0]->length, 100);
	EXPECT_EQ(got[0]->refcount, 2);
	// The header and the block: one read for both readers.
	EXPECT_EQ(disk->submitted.size(), ios + 2);
	squashfs_cache_release(got[0]);
	squashfs_cache_release(got[1]);
}

TEST_F(squashfs_block, fetch_waits_for_an_idle_slot)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	struct squashfs_cache *cache = squashfs_cache_create("test", 1, 8192);
	ASSERT_NE(cache, nullptr);
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 10);
	sqfs_put(disk->data, SPARE + 100, 2, 0x8000 | 20);
	struct squashfs_cache_entry *held = squashfs_cache_fetch(sb, cache, SPARE, 0);
	ASSERT_EQ(held->length, 10);
	struct squashfs_cache_entry *other = nullptr;
	struct task_struct *t = ktest_task_create("sqfs-waiter", [&] { other = squashfs_cache_fetch(sb, cache, SPARE + 100, 0); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	EXPECT_EQ(cache->num_waiters, 1);
	squashfs_cache_release(held);
	ASSERT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	ASSERT_NE(other, nullptr);
	EXPECT_EQ(other->length, 20);
	EXPECT_EQ(other->block, SPARE + 100);
	squashfs_cache_release(other);
	EXPECT_EQ(cache->idle, 1);
	squashfs_cache_free(cache);
}

TEST_F(squashfs_block, idle_slots_are_taken_in_turn)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	struct squashfs_cache *cache = squashfs_cache_create("test", 2, 8192);
	ASSERT_NE(cache, nullptr);
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 10);
	sqfs_put(disk->data, SPARE + 100, 2, 0x8000 | 20);
	for (u64 block : {SPARE, SPARE + 100})
		squashfs_cache_release(squashfs_cache_fetch(sb, cache, block, 0));
	// The second block went to the other slot: the first is still cached.
	size_t ios = disk->submitted.size();
	struct squashfs_cache_entry *e = squashfs_cache_fetch(sb, cache, SPARE, 0);
	EXPECT_EQ(e->length, 10);
	EXPECT_EQ(disk->submitted.size(), ios);
	// A slot in use is passed over even when it is next in turn.
	sqfs_put(disk->data, SPARE + 200, 2, 0x8000 | 30);
	ASSERT_EQ(cache->next, 0);
	ASSERT_EQ(e, &cache->entry[0]);
	struct squashfs_cache_entry *third = squashfs_cache_fetch(sb, cache, SPARE + 200, 0);
	EXPECT_EQ(third, &cache->entry[1]);
	EXPECT_EQ(third->length, 30);
	EXPECT_EQ(e->block, SPARE);
	EXPECT_EQ(e->length, 10);
	squashfs_cache_release(third);
	squashfs_cache_release(e);
	squashfs_cache_free(cache);
}

// A metadata position must lie inside its block; a read that reaches the
// block's end goes on at the next block's start.
TEST_F(squashfs_block, metadata_positions_and_lengths)
{
	struct super_block *sb = mounted_image("plain");
	ASSERT_NE(sb, nullptr);
	sqfs_put(disk->data, SPARE, 2, 0x8000 | 10);
	for (int i = 0; i < 10; i++)
		disk->data[SPARE + 2 + (u64)i] = (u8)('a' + i);
	sqfs_put(disk->data, SPARE + 12, 2, 0x8000 | 4);
	memcpy(&disk->data[SPARE + 14], "WXYZ", 4);
	u8 out[4] = {};
	u64 block = SPARE;
	int offset = 10;
	EXPECT_EQ(squashfs_read_meta(sb, out, &block, &offset, 1), -EIO);
	offset = 9;
	EXPECT_EQ(squashfs_read_meta(sb, out, &block, &offset, 2), 2);
	EXPECT_EQ(memcmp(out, "jW", 2), 0);
	EXPECT_EQ(block, SPARE + 12);
	EXPECT_EQ(offset, 1);
	// No bytes is no read; fewer than none is an error.
	EXPECT_EQ(squashfs_read_meta(sb, out, &block, &offset, 0), 0);
	EXPECT_EQ(squashfs_read_meta(sb, out, &block, &offset, -1), -EIO);
	EXPECT_EQ(block, SPARE + 12);
	EXPECT_EQ(offset, 1);
}

TEST_F(squashfs_block, copy_out)
{
	struct squashfs_cache *cache = squashfs_cache_create("test", 1, 8192);
	ASSERT_NE(cache, nullptr);
	struct squashfs_cache_entry *e = &cache->entry[0];
	for (int i = 0; i < 8192; i++)
		((u8 *)e->data[i / 4096])[i % 4096] = (u8)(i * 7);
	e->length = 6000;
	u8 out[8192];
	EXPECT_EQ(squashfs_cache_copy_out(out, e, 4000, 0), 0);
	EXPECT_EQ(squashfs_cache_copy_out(nullptr, e, 4000, 5000), 2000);
	// Across the buffer boundary, and stopping at the entry's end.
	EXPECT_EQ(squashfs_cache_copy_out(out, e, 4000, 200), 200);
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(out[i], (u8)((4000 + i) * 7)) << i;
	EXPECT_EQ(squashfs_cache_copy_out(out, e, 4000, 5000), 2000);
	squashfs_cache_free(cache);
}

// Images with xz options: a dictionary of 3 x 2^n, the PowerPC branch filter.
TEST_F(squashfs_block, xz_options)
{
	for (const char *name : { "dict75", "bcj" }) {
		SCOPED_TRACE(name);
		sqfs_bytes img = sqfs_image(name);
		ASSERT_TRUE(sqfs_get(img, 24, 2) & 0x0400);
		struct super_block *sb = nullptr;
		ASSERT_EQ(mount_image(img, 1024, &sb), 0);
		std::vector<struct inode *> inodes = all_inodes(sb);
		EXPECT_EQ(inodes.size(), 10u);
		put_all(inodes);
	}
	sqfs_bytes img = sqfs_image("dict75");
	// The block of options: a 2-byte header, the dictionary size, the flags.
	ASSERT_EQ(sqfs_get(img, 96, 2), 0x8008u);
	ASSERT_EQ(sqfs_get(img, 98, 4), 0x18000u);
	struct {
		u32 dict;
		u16 header;
		int err;
	} cases[] = {
		{ 0x00300000, 0x8008, 0 },
		{ 0x00100000, 0x8008, 0 },
		{ 5u << 16, 0x8008, -EIO },
		{ 0, 0x8008, -EIO },
		{ 0x18000, 0x8007, -EIO },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dict);
		sqfs_bytes p = img;
		sqfs_put(p, 98, 4, c.dict);
		sqfs_put(p, 96, 2, c.header);
		KlogCapture log;
		EXPECT_EQ(mount_image(p), c.err);
		EXPECT_EQ(log.contains("squashfs image failed sanity check"), c.err != 0);
	}
}

// Compressed data that cannot be decoded: the stream policy names the decompressor.
TEST_F(squashfs_block, corrupt_xz_block)
{
	struct super_block *sb = mounted_image("base");
	ASSERT_NE(sb, nullptr);
	// The root inode's metadata block, compressed: bytes past the xz header spoilt.
	u64 table = squashfs_sbi(sb)->inode_table;
	ASSERT_FALSE(sqfs_get(disk->data, (size_t)table, 2) & 0x8000);
	for (int i = 20; i < 40; i++)
		disk->data[(size_t)table + (size_t)i] ^= 0x5a;
	KlogCapture log;
	EXPECT_EQ(squashfs_read_block(sb, table, 0, nullptr, actor), -EIO);
	EXPECT_TRUE(log.contains("SQUASHFS error: xz decompression failed, data probably corrupt"));
	EXPECT_TRUE(log.contains("Failed to read block"));
}

TEST_F(squashfs_block, errors_panic_stops_after_the_message)
{
	EXPECT_DEATH(
		{
			struct super_block *sb = nullptr;
			if (mount_image(sqfs_image("plain"), 1024, &sb, { { "errors", "panic" } }))
				return;
			sqfs_put(disk->data, SPARE, 2, 0x8000);
			squashfs_read_block(sb, SPARE, 0, nullptr, actor);
		},
		"Failed to read block 0x186a2: -5(.|\n)*squashfs read failed");
}

} // namespace
