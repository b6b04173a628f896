// The mount scan and the build after it: images of the independent
// mkfs.jffs2 and sumtool read back file by file, the block states and lists
// the scan files blocks on, its messages and refusals, link counting and
// orphan removal, the thresholds, and a power cut at every byte of a write.
#include <algorithm>

#include "mount_env.h"

using namespace jffs2_media;

namespace {

const std::string kDir = JFFS2_SCAN_DIR;
const std::filesystem::path kTree = kDir + "/tree";

struct jffs2_scan : media_suite {};

// Rounds up, so a last block the image only partly fills counts as used: 2 * kSector + 1 bytes
// give 3. The result is also the index of the first block the image leaves erased.
u32 image_blocks(const std::vector<u8> &img) { return (u32)((img.size() + kSector - 1) / kSector); }

// Counts messages, not occurrences: a message that holds needle twice adds one.
size_t count_containing(const KlogCapture &log, const std::string &needle)
{
	auto texts = log.texts();
	return (size_t)std::count_if(texts.begin(), texts.end(),
				     [&](const std::string &t) { return t.find(needle) != std::string::npos; });
}

TEST_F(jffs2_scan, mkfs_images_mount_with_the_free_tail_queued_for_erase)
{
	struct {
		enum flash_mtd::kind kind;
		const char *image;
	} cases[] = {{flash_mtd::NOR, "plain.img"},
		     {flash_mtd::NOR, "sum.img"},
		     {flash_mtd::ECC_NOR, "plain.img"},
		     {flash_mtd::ECC_NOR, "sum.img"}};
	for (auto &t : cases) {
		SCOPED_TRACE(std::string(t.image) + (t.kind == flash_mtd::NOR ? " on NOR" : " on ECC NOR"));
		auto img = read_file(kDir + "/" + t.image);
		ASSERT_GT(img.size(), 2 * kSector);
		medium m(t.kind, 16 * kSector);
		m.load(img);
		ASSERT_EQ(m.mount(), 0);
		u32 used = image_blocks(img);
		// The blocks past the image are all 0xff but carry no clean marker. Nothing proves that
		// their erase ever finished, so the mount queues them for another one instead of calling
		// them free.
		EXPECT_EQ(m.c->nr_erasing_blocks, 16 - used);
		for (u32 i = used; i < 16; i++)
			EXPECT_TRUE(m.on(i, &m.c->erase_pending_list)) << i;
		EXPECT_TRUE(m.accounting_adds_up());
		m.expect_tree(1, kTree);
	}
}

TEST_F(jffs2_scan, without_clean_markers_erased_blocks_are_free)
{
	auto img = read_file(kDir + "/nocm.img");
	medium m(flash_mtd::NOR, 16 * kSector);
	// Must be set before the mount: with a marker size of zero the scan expects no marker, and a
	// block that reads as erased goes straight to free_list.
	m.c->cleanmarker_size = 0;
	m.load(img);
	ASSERT_EQ(m.mount(), 0);
	u32 used = image_blocks(img);
	EXPECT_EQ(m.c->nr_free_blocks, 16 - used);
	EXPECT_EQ(m.c->nr_erasing_blocks, 0u);
	for (u32 i = used; i < 16; i++)
		EXPECT_TRUE(m.on(i, &m.c->free_list)) << i;
	m.expect_tree(1, kTree);
}

// A block with a clean marker and one inode node of ino: what the scan calls partly dirty.
void put_small_block(medium &m, u32 blk, u32 ino)
{
	inode_fields s;
	s.ino = ino;
	s.data.assign(100, 'q');
	m.put(blk * kSector, cleanmarker());
	// The marker is 12 bytes long, so the node starts right behind it. With its 68-byte header and
	// 100 data bytes it ends at 180, and the rest of the block stays erased.
	m.put(blk * kSector + 12, inode_node(s));
}

TEST_F(jffs2_scan, a_scan_short_of_memory_never_mounts_without_a_node)
{
	bool whole = false;
	// Each round fails the nth allocation of a fresh mount. The first round in which no failure
	// was triggered means n has passed the last allocation, so every one before it has been tried;
	// the bound of 200 only keeps the loop finite.
	for (unsigned long n = 1; n < 200 && !whole; n++) {
		SCOPED_TRACE(n);
		medium m(flash_mtd::NOR, 4 * kSector);
		put_small_block(m, 0, 7);
		int ret;
		bool failed;
		{
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			ret = m.mount();
			// Has to be read inside this scope, since fail is gone after it. Leaving the scope
			// also ends the injected failure before the checks below run.
			failed = fail.failures() != 0;
		}
		// Some allocations have a fallback; a mount that succeeds still has the node.
		if (!ret)
			EXPECT_NE(jffs2_get_ino_cache(m.c, 7), nullptr);
		else
			EXPECT_TRUE(failed);
		whole = !failed;
	}
	EXPECT_TRUE(whole);
}

TEST_F(jffs2_scan, block_states_and_lists)
{
	auto img = read_file(kDir + "/plain.img");
	u32 n = image_blocks(img);
	medium m(flash_mtd::NOR, 16 * kSector);
	KlogCapture log;
	m.load(img);
	// Erased over its first 256 bytes: empty, whatever lies further on.
	inode_fields late;
	late.ino = 500;
	late.data.assign(40, 'z');
	m.put(n * kSector + 256, inode_node(late));
	// A clean marker four bytes too long, the rest erased.
	m.put((n + 1) * kSector, cleanmarker(16));
	// The marker was built with a total length of 16, so its header is still intact; only the four
	// bytes behind the header are turned back to erased flash.
	memset(m.bytes().data() + (n + 1) * kSector + 12, 0xff, 4);
	// Only a clean marker.
	m.put((n + 2) * kSector, cleanmarker());
	ASSERT_EQ(m.mount(), 0);

	EXPECT_TRUE(m.on(n, &m.c->erase_pending_list));
	// Inode 500 is unknown because its node starts at byte 256, just past the part of the block
	// that was probed.
	EXPECT_EQ(jffs2_get_ino_cache(m.c, 500), nullptr);
	char want[96];
	snprintf(want, sizeof(want), "jffs2: CLEANMARKER node found at 0x%08x has totlen 0x10 != normal 0xc",
		 (n + 1) * kSector);
	EXPECT_TRUE(log.contains(want));
	// Only the 12 header bytes count as dirt, not the 16 the marker claims: the four bytes behind
	// them read as erased.
	EXPECT_EQ(m.block(n + 1)->dirty_size, 12u);
	EXPECT_TRUE(m.on(n + 1, &m.c->erase_pending_list));
	EXPECT_TRUE(m.on(n + 2, &m.c->free_list));
	EXPECT_TRUE(m.accounting_adds_up());
}

// A marker that leaves no room for a summary before it, or that points off a node boundary, is no summary.
TEST_F(jffs2_scan, summary_markers_without_a_summary_are_ignored)
{
	// In turn: kSector - 39 leaves 31 bytes before the 8-byte marker, one short of a 32-byte
	// summary header; kSector - 8 points at the marker itself; 0x1001 is not a multiple of four;
	// kSector + 4 lies outside the block.
	for (u32 sumofs : {kSector - 39, kSector - 8, 0x1001u, kSector + 4}) {
		SCOPED_TRACE(sumofs);
		medium m(flash_mtd::NOR, 2 * kSector);
		put_small_block(m, 0, 2);
		// Gives inode 2 a name in the root directory at byte 180, behind the inode node. Without a
		// link the build would remove the inode as an orphan, and the checks below would find its
		// node obsolete.
		m.put(12 + PAD(168u), dirent_node(1, 2, 1, "f"));
		// The marker is the summary's offset followed by the summary magic, both big-endian, in
		// the last 8 bytes of the block.
		u8 marker[8] = {(u8)(sumofs >> 24), (u8)(sumofs >> 16), (u8)(sumofs >> 8), (u8)sumofs, 0x02, 0x85, 0x18, 0x85};
		m.put(kSector - 8, std::vector<u8>(marker, marker + 8));
		ASSERT_EQ(m.mount(), 0);
		// A live node at 12 shows that the scan fell back to reading the block node by node.
		EXPECT_NE(m.live_ref_at(12), nullptr);
		EXPECT_TRUE(m.accounting_adds_up());
		medium::inode in(&m, 2);
		EXPECT_EQ(in.ret, 0);
	}
}

TEST_F(jffs2_scan, of_two_blocks_with_equal_room_the_first_is_written_next)
{
	medium m(flash_mtd::NOR, 4 * kSector);
	// No entry names inodes 600 and 601, so both are orphans and their nodes end up obsolete. That
	// turns used bytes into dirt but leaves the free space alone, so each block has 65536 - 12 -
	// 168 = 65356 bytes of room when the scan chooses.
	put_small_block(m, 1, 600);
	put_small_block(m, 2, 601);
	ASSERT_EQ(m.mount(), 0);
	EXPECT_EQ(m.c->nextblock, m.block(1));
	// The block not chosen gives up its free tail, which is why it lands on a dirty list although
	// little was written to it.
	EXPECT_TRUE(m.on(2, &m.c->very_dirty_list) || m.on(2, &m.c->dirty_list));
	// The block written on next lost its tail to nothing: its free space is still free.
	EXPECT_EQ(m.block(1)->free_size, kSector - 12 - PAD(168u));
	EXPECT_TRUE(m.accounting_adds_up());
}

TEST_F(jffs2_scan, end_marker_erases_it_and_every_later_block)
{
	auto img = read_file(kDir + "/plain.img");
	u32 n = image_blocks(img);
	medium m(flash_mtd::NOR, 16 * kSector);
	KlogCapture log;
	m.load(img);
	static const u8 marker[] = {0xde, 0xad, 0xc0, 0xde};
	m.put(n * kSector, std::vector<u8>(marker, marker + 4));
	// Never read: it would fail the mount.
	m.put((n + 1) * kSector, bare_node(0xe003, 16));
	ASSERT_EQ(m.mount(), 0);

	char at[64];
	snprintf(at, sizeof(at), "jffs2_scan_eraseblock(): End of filesystem marker found at 0x%x", n * kSector);
	EXPECT_TRUE(log.contains(at));
	EXPECT_TRUE(log.contains("jffs2_build_filesystem(): unlocking the mtd device... "));
	EXPECT_TRUE(log.contains("jffs2_build_filesystem(): erasing all blocks after the end marker... "));
	EXPECT_GE(count_containing(log, "done."), 2u);
	// These blocks are on free_list rather than erase_pending_list: after an end marker the mount
	// erases them itself before it returns.
	for (u32 i = n; i < 16; i++) {
		EXPECT_TRUE(m.on(i, &m.c->free_list)) << i;
		// Byte 12 is the first one behind a clean marker, so 0xff here means that nothing follows
		// the marker.
		EXPECT_EQ(m.bytes()[i * kSector + 12], 0xff) << i;
	}
	// The first byte of the node magic 0x1985: a clean marker now stands where the end marker's
	// 0xde was.
	EXPECT_EQ(m.bytes()[n * kSector], 0x19);
	m.expect_tree(1, kTree);
}

TEST_F(jffs2_scan, a_medium_of_dirt_alone_is_not_erased)
{
	{
		medium m(flash_mtd::NOR, 4 * kSector);
		KlogCapture log;
		// A single block of garbage next to three erased ones. With no valid node anywhere this
		// may be a foreign medium, so the mount fails and the bytes must survive it.
		m.put(kSector, std::vector<u8>(32, 0x12));
		EXPECT_EQ(m.mount(), -EIO);
		EXPECT_TRUE(log.contains(
			"jffs2: Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes"));
		EXPECT_TRUE(log.contains("jffs2: empty_blocks 3, bad_blocks 0, c->nr_blocks 4"));
		EXPECT_EQ(m.bytes()[kSector], 0x12);
	}
	{
		// Erased blocks alone: all of them queued for erase.
		medium m(flash_mtd::NOR, 4 * kSector);
		ASSERT_EQ(m.mount(), 0);
		EXPECT_EQ(m.c->nr_erasing_blocks, 4u);
	}
}

TEST_F(jffs2_scan, damage_messages_of_a_block_stop_after_ten)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	KlogCapture log;
	m.put(0, cleanmarker());
	// Eleven bad words at 12, 16, ... 52. The tenth is at 12 + 36 = 48 (0x30), the last one
	// reported; the eleventh, at 0x34, must stay silent but still counts towards the 44 bytes of
	// dirt.
	for (u32 i = 0; i < 11; i++)
		m.put(12 + 4 * i, {0x12, 0x34, 0x56, 0x78});
	ASSERT_EQ(m.scan(), 0);
	EXPECT_EQ(count_containing(log, "jffs2: jffs2_scan_eraseblock(): Magic bitmask 0x1985 not found at 0x"), 10u);
	EXPECT_TRUE(log.contains("not found at 0x00000030: 0x1234 instead"));
	EXPECT_FALSE(log.contains("not found at 0x00000034"));
	auto texts = log.texts();
	auto tenth = std::find_if(texts.begin(), texts.end(),
				  [](const std::string &t) { return t.find("0x00000030") != std::string::npos; });
	ASSERT_NE(tenth, texts.end());
	ASSERT_NE(tenth + 1, texts.end());
	EXPECT_EQ(tenth[1], "jffs2: Further such events for this erase block will not be printed");
	EXPECT_EQ(count_containing(log, "Further such events"), 1u);
	// Partly used, it is written on next: the dirt before the write position is wasted.
	EXPECT_EQ(m.block(0)->dirty_size + m.block(0)->wasted_size, 44u);
}

TEST_F(jffs2_scan, a_zero_in_a_name_truncates_it)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	KlogCapture log;
	inode_fields s;
	s.data.assign(10, 'f');
	auto file = inode_node(s);
	m.put(0, cleanmarker());
	m.put(12, file);
	u32 at = 12 + PAD((u32)file.size());
	// The explicit length of 4 keeps the zero and the "c" behind it in the name; a plain literal
	// would stop at "ab".
	m.put(at, dirent_node(1, 2, 1, std::string("ab\0c", 4)));
	// Only the scan runs, so the entries are still on scan_dents, where the checks below read
	// them.
	ASSERT_EQ(m.scan(), 0);
	char want[80];
	snprintf(want, sizeof(want), "jffs2: Dirent at %08x has zeroes in name. Truncating to 2 chars", at);
	EXPECT_TRUE(log.contains(want));
	auto *root = jffs2_get_ino_cache(m.c, 1);
	ASSERT_NE(root, nullptr);
	ASSERT_NE(root->scan_dents, nullptr);
	EXPECT_STREQ((const char *)root->scan_dents->name, "ab");
	EXPECT_EQ(root->scan_dents->ino, 2u);
	EXPECT_EQ(root->scan_dents->next, nullptr);
}

TEST_F(jffs2_scan, an_entry_with_a_bad_node_crc_names_nothing)
{
	medium m(flash_mtd::NOR, 2 * kSector);
	KlogCapture log;
	auto entry = dirent_node(1, 2, 1, "abc");
	// Header and name CRCs stay right: only the node CRC is wrong.
	reinterpret_cast<struct jffs2_raw_dirent *>(entry.data())->node_crc ^= cpu_to_be32(1);
	m.put(0, cleanmarker());
	m.put(12, entry);
	ASSERT_EQ(m.scan(), 0);
	EXPECT_TRUE(log.contains("jffs2: jffs2_scan_dirent_node(): Node CRC failed on node at 0x0000000c")) << log.joined();
	auto *root = jffs2_get_ino_cache(m.c, 1);
	// The root may be unknown or known without entries; either way the damaged entry must not be
	// used.
	EXPECT_TRUE(!root || !root->scan_dents);
	// Only the clean marker is still in use. The whole entry is written off, padding included: 40
	// + 3 bytes of name make 43, padded to 44.
	EXPECT_EQ(m.block(0)->used_size, 12u);
	EXPECT_EQ(m.block(0)->dirty_size + m.block(0)->wasted_size, PAD((u32)entry.size()));
}

TEST_F(jffs2_scan, a_block_is_empty_when_its_first_256_bytes_are_erased)
{
	// No clean marker: a node past erased bytes is found only inside the probe.
	for (u32 at : {128u, 252u, 256u}) {
		SCOPED_TRACE(at);
		medium m(flash_mtd::NOR, 2 * kSector);
		inode_fields s;
		s.data.assign(10, 'f');
		auto node = inode_node(s);
		m.put(at, node);
		ASSERT_EQ(m.scan(), 0);
		bool scanned = at < 256;
		// An inode node may be filed as unchecked until its data CRC is verified, so the two sizes
		// are added: 68 + 10 bytes, padded to 80.
		EXPECT_EQ(m.block(0)->used_size + m.block(0)->unchecked_size, scanned ? PAD((u32)node.size()) : 0u);
		EXPECT_EQ(jffs2_get_ino_cache(m.c, s.ino) != nullptr, scanned);
		// The erased bytes in front of the node cannot be written any more and count as lost
		// space.
		if (scanned)
			EXPECT_EQ(m.block(0)->dirty_size + m.block(0)->wasted_size, at);
	}
}

TEST_F(jffs2_scan, node_types_the_scan_must_not_ignore)
{
	// Live nodes carry the accurate bit: 0xa003 is a live read-only-compatible node, 0x8003 an obsolete one.
	struct {
		u16 type;
		bool ro;
		int ret;
		const char *notice;
	} cases[] = {
		{0xe003, false, -EINVAL, "jffs2: Incompatible feature node (0xe003) found at offset 0x0000000c"},
		{0xa003, false, -EROFS, "jffs2: Read-only compatible feature node (0xa003) found at offset 0x0000000c"},
		{0xa003, true, 0, "jffs2: Read-only compatible feature node (0xa003) found at offset 0x0000000c"},
		{0x8003, false, 0, nullptr},
	};
	for (auto &t : cases) {
		SCOPED_TRACE(t.type);
		medium m(flash_mtd::NOR, 2 * kSector);
		KlogCapture log;
		if (t.ro)
			m.read_only();
		m.put(0, cleanmarker());
		m.put(12, bare_node(t.type, 16));
		EXPECT_EQ(m.scan(), t.ret);
		if (t.notice)
			EXPECT_TRUE(log.contains(t.notice));
		// The read-only flag is set for 0xa003 even when the scan refuses the medium with -EROFS.
		EXPECT_EQ(!!(m.c->flags & JFFS2_SB_FLAG_RO), t.type == 0xa003);
		if (!t.ret)
			EXPECT_EQ(m.block(0)->dirty_size + m.block(0)->wasted_size, 16u);
	}
}

TEST_F(jffs2_scan, a_little_endian_image_is_named)
{
	medium m(flash_mtd::NOR, 16 * kSector);
	KlogCapture log;
	m.load(read_file(kDir + "/le.img"));
	EXPECT_EQ(m.mount(), -EIO);
	EXPECT_TRUE(log.contains("jffs2: Magic bitmask is backwards at offset 0x00000000. Wrong endian filesystem?"));
}

TEST_F(jffs2_scan, thresholds_of_64_mib_in_64_kib_blocks)
{
	medium m(flash_mtd::NOR, 64u << 20);
	ASSERT_EQ(m.mount(), 0);
	EXPECT_EQ(m.c->nr_blocks, 1024u);
	// 2 % of 64 MiB (1342177) plus 100 bytes for each of 1024 blocks is 1444577 bytes, or 23
	// blocks rounded up, on top of the 2 kept for deletions.
	EXPECT_EQ(m.c->resv_blocks_write, 25);
	EXPECT_EQ(m.c->resv_blocks_gctrigger, 26);
	EXPECT_EQ(m.c->vdirty_blocks_gctrigger, 26);
	EXPECT_EQ(m.c->resv_blocks_deletion, 2);
	EXPECT_EQ(m.c->resv_blocks_gcmerge, 3);
	EXPECT_EQ(m.c->resv_blocks_gcbad, 0);
	// One block plus 1 % of the medium: 65536 + 671088.
	EXPECT_EQ(m.c->nospc_dirty_size, 736624u);
}

u32 ino_of(const std::vector<u8> &img, const std::string &name, u32 pino = 0)
{
	long at = find_dirent(img, name, pino);
	// EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A
	// missing name is recorded as a failure and yields 0, which is no valid inode number.
	EXPECT_GE(at, 0) << name;
	return at < 0 ? 0 : be32_to_cpu(((const struct jffs2_raw_dirent *)(img.data() + at))->ino);
}

bool all_nodes_obsolete(jffs2_inode_cache *ic)
{
	// The list is closed by a pointer back to the inode cache itself, not by null; that last
	// pointer is no node reference and must not be followed. An inode without nodes gives true.
	for (auto *ref = ic->nodes; ref != (jffs2_raw_node_ref *)ic; ref = ref->next_in_ino)
		if (!jffs2_ref_is_obsolete(ref))
			return false;
	return true;
}

TEST_F(jffs2_scan, an_orphan_subtree_goes_at_every_depth)
{
	auto img = read_file(kDir + "/plain.img");
	// Each lookup needs the inode number of the directory above it, so the order matters.
	u32 a = ino_of(img, "a", 1), b = ino_of(img, "b", a), cdir = ino_of(img, "c", b), deep = ino_of(img, "deep", cdir);
	long at = find_dirent(img, "a", 1);
	ASSERT_GE(at, 0);
	// "a" is unlinked: its entry becomes a deletion.
	((struct jffs2_raw_dirent *)(img.data() + at))->ino = 0;
	// The node CRC covers ino, so without new checksums the scan would reject the entry as damaged
	// instead of reading a deletion.
	reseal_dirent(img.data() + at);
	medium m(flash_mtd::NOR, 16 * kSector);
	m.load(img);
	ASSERT_EQ(m.mount(), 0);
	for (u32 ino : {a, b, cdir, deep}) {
		auto *ic = jffs2_get_ino_cache(m.c, ino);
		ASSERT_NE(ic, nullptr) << ino;
		EXPECT_EQ(ic->pino_nlink, 0u) << ino;
		EXPECT_TRUE(all_nodes_obsolete(ic)) << ino;
	}
	auto *root = jffs2_get_ino_cache(m.c, 1);
	ASSERT_NE(root, nullptr);
	EXPECT_GE(root->pino_nlink, 1u);
	// For a directory pino_nlink holds the parent's inode number, for a file the number of links.
	// So x's 1 is the root, while hello's 1 is its single name.
	EXPECT_EQ(jffs2_get_ino_cache(m.c, ino_of(img, "x", 1))->pino_nlink, 1u);
	EXPECT_EQ(jffs2_get_ino_cache(m.c, ino_of(img, "hello", 1))->pino_nlink, 1u);
	EXPECT_TRUE(m.accounting_adds_up());
	medium::inode r(&m, 1);
	EXPECT_EQ(r.dent("a"), nullptr);
	EXPECT_NE(r.dent("hello"), nullptr);
}

TEST_F(jffs2_scan, a_directory_with_two_parents_keeps_the_second)
{
	auto img = read_file(kDir + "/plain.img");
	u32 n = image_blocks(img);
	u32 x = ino_of(img, "x", 1), y = ino_of(img, "y", 1), sub = ino_of(img, "sub", x);
	medium m(flash_mtd::NOR, 16 * kSector);
	KlogCapture log;
	m.load(img);
	m.put(n * kSector, cleanmarker());
	// A second entry for sub, this time from y, in the first block behind the image; the image's
	// own entry in x stays valid.
	m.put(n * kSector + 12, dirent_node(y, sub, 100, "again", DT_DIR));
	ASSERT_EQ(m.mount(), 0);
	// Parents are met in inode-number order here (one hash bucket each).
	u32 first = std::min(x, y), second = std::max(x, y);
	// The complaint comes when the second parent is met and uses that parent's name for the child.
	// With x = 5 and y = 9 it names "again", dir 9 and then dir 5; with the numbers swapped it
	// names "sub".
	char want[160];
	snprintf(want, sizeof(want), "child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from dir ino #%u",
		 second == y ? "again" : "sub", sub, second, first);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_TRUE(log.contains("jffs2: error: ("));
	EXPECT_EQ(jffs2_get_ino_cache(m.c, sub)->pino_nlink, second);
}

TEST_F(jffs2_scan, rotation_starts_a_list_after_the_counted_member)
{
	list_head head, item[4];
	for (int k = 0; k < 3; k++) {
		INIT_LIST_HEAD(&head);
		for (auto &i : item)
			list_add_tail(&i, &head);
		jffs2_rotate_list(&head, (u32)k);
		// A count of k steps over k + 1 members: with k = 1 the list starts at item[2], and items
		// 0 and 1 move to its end.
		EXPECT_EQ(head.next, &item[(k + 1) % 4]) << k;
		u32 count = 0;
		for (auto *p = head.next; p != &head; p = p->next)
			count++;
		EXPECT_EQ(count, 4u);
	}
	INIT_LIST_HEAD(&head);
	list_add_tail(&item[0], &head);
	// A count beyond the list's length wraps around; with one member every step lands on it again.
	jffs2_rotate_list(&head, 7);
	EXPECT_EQ(head.next, &item[0]);
	EXPECT_EQ(item[0].next, &head);
}

// For every cut of one node write, a remount keeps what came before and counts the rest dirty.
TEST_F(jffs2_scan, a_power_cut_at_every_byte_of_a_write)
{
	inode_fields cut_fields;
	// Continues the file where versions 1 to 3 end, at byte 150, so a whole write gives 350 bytes
	// and a lost one leaves the old 150 untouched.
	cut_fields.version = 4;
	cut_fields.offset = 150;
	cut_fields.data.assign(200, 'c');
	auto cut_node = inode_node(cut_fields);
	const std::string old_data = std::string(50, '1') + std::string(50, '2') + std::string(50, '3');
	// The node is 68 + 200 = 268 bytes. Cut 0 writes nothing and cut 268 everything, so both ends
	// are covered.
	for (long cut = 0; cut <= (long)cut_node.size(); cut++) {
		SCOPED_TRACE(cut);
		bool whole = cut == (long)cut_node.size();
		flash_env env(flash_mtd::NOR, 4 * kSector);
		std::vector<u32> before;
		long d = env.write_node(dirent_node(1, 2, 1, "f"));
		ASSERT_GE(d, 0);
		before.push_back((u32)d);
		for (u32 v = 1; v <= 3; v++) {
			inode_fields s;
			s.version = v;
			s.offset = (v - 1) * 50;
			s.data.assign(50, (u8)('0' + v));
			long ofs = env.write_node(inode_node(s));
			ASSERT_GE(ofs, 0);
			before.push_back((u32)ofs);
		}
		// Taken before the write, which moves the position. Behind the marker (12), the padded
		// entry (44) and three padded nodes of 120, it is 416 bytes into the block.
		u32 at = jffs2_write_pos(env.c, env.c->nextblock);
		// Set only now, so that the four earlier writes do not draw on the budget and the cut
		// falls inside this node.
		env.flash.power_budget = cut;
		(void)env.write_node(cut_node);

		medium m(flash_mtd::NOR, 4 * kSector);
		// Only the flash contents are carried over; everything the first environment held in
		// memory is lost, as in a real power cut.
		m.bytes() = env.flash.contents();
		ASSERT_EQ(m.mount(), 0);
		// Without a whole node header the scan itself finds the node bad.
		if (cut < (long)JFFS2_INODE_CRC_LEN)
			EXPECT_EQ(m.live_ref_at(at), nullptr);
		{
			medium::inode file(&m, 2);
			ASSERT_EQ(file.ret, 0);
			std::string want = whole ? old_data + std::string(200, 'c') : old_data;
			ASSERT_EQ(file.size(), want.size());
			auto data = file.data(0, file.size());
			EXPECT_TRUE(std::equal(data.begin(), data.end(), want.begin()));
		}
		// Reading the inode checked the data CRC of a cut node with a whole header.
		EXPECT_EQ(m.live_ref_at(at) != nullptr, whole);
		// The entry and the three older data nodes must stay live at every cut.
		for (u32 ofs : before)
			EXPECT_NE(m.live_ref_at(ofs), nullptr) << ofs;
		EXPECT_TRUE(m.accounting_adds_up());
		// Stops at the first bad cut; the later ones would mostly repeat the same failure.
		if (HasFailure())
			break;
	}
}

} // namespace
