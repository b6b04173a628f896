// Scanning LEBs: crafted contents (nodes with padding nodes and padding
// bytes, garbage, misaligned or dirty empty space, impossible padding),
// every LEB of the NAND and NOR images mkfs.ubifs made against the count
// recorded from the format alone, and uncorrectable reads.
#include <algorithm>

#include "ubifs_test.h"

#include <zelvo/vmalloc.h>

using namespace ubifstest;

namespace {

// Builds logical eraseblock images byte by byte, scans them, and compares the resulting node list,
// end offset, error code and log text with what the layout should give. The helpers here place
// nodes and padding in a byte vector, and the fixture derived from them writes that vector to the
// last LEB of a NOR volume and scans it back. Two further cases run the scanner over whole
// mkfs.ubifs images and over pages marked uncorrectable. Scans share the volume's one scan buffer,
// so a record is good only until the next scan.
struct ubifs_scanning : suite {
	// A node of the type at offset offs of the LEB image, sealed.
	static void put(std::vector<u8> &leb, int offs, int type, int len)
	{
		std::vector<u8> n = make_node(type, len);
		if (type <= UBIFS_XENT_NODE) {
			union ubifs_key key;
			struct ubifs_info c0 = {};
			if (type == UBIFS_DATA_NODE)
				data_key_init(&c0, &key, 70, 2);
			else
				ino_key_init(&c0, &key, 70);
			// The key sits right after the 24-byte common header. Writing it changes bytes the CRC
			// covers, so the node has to be sealed again afterwards. Types above UBIFS_XENT_NODE
			// carry no key and are copied as make_node() returned them.
			key_write(&c0, &key, n.data() + 24);
			seal(n);
		}
		std::copy(n.begin(), n.end(), leb.begin() + offs);
	}
	static void pad(std::vector<u8> &leb, int offs, int gap)
	{
		struct ubifs_info c0 = {};
		ubifs_pad(&c0, leb.data() + offs, gap);
	}
	// Writes a padding node with any pad_len, valid or not, under a correct CRC, so that a refusal
	// comes from the length and not the checksum. The length counts only what follows the 28-byte
	// node: 452 at offset 32 covers 28 + 452 = 480 bytes and ends at 512.
	static void raw_pad(std::vector<u8> &leb, int offs, int pad_len)
	{
		std::vector<u8> n = make_node(UBIFS_PAD_NODE, 28);
		((struct ubifs_pad_node *)n.data())->pad_len = cpu_to_le32((u32)pad_len);
		seal(n);
		std::copy(n.begin(), n.end(), leb.begin() + offs);
	}
};

// The standard geometry of these cases: 512-byte minimal units.
struct crafted : ubifs_scanning {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	int lnum = 0;
	std::vector<u8> leb;
	void SetUp() override
	{
		ubifs_scanning::SetUp();
		v = nor_volume();
		v->init_info(512, 2048);
		c = v->c;
		lnum = c->leb_cnt - 1;
		// 0xFF is what erased flash reads as, so bytes a case does not fill count as empty space.
		leb.assign((size_t)c->leb_size, 0xFF);
		log.clear();
	}
	// Puts the LEB on the flash and scans it; the error, or 0 with the record in sleb.
	struct ubifs_scan_leb *sleb = nullptr;
	// Replaces the whole LEB first, so nothing from an earlier scan in the same test remains. The
	// log is cleared after the write and then holds messages of the scan alone. TearDown() frees
	// just the record sleb points to last, so a test that scans successfully twice must destroy
	// the first record itself.
	int scan(int quiet = 0, int offs = 0)
	{
		EXPECT_EQ(ubi_leb_change(v->desc, lnum, leb.data(), c->leb_size), 0);
		log.clear();
		sleb = ubifs_scan(c, lnum, offs, v->sbuf.data(), quiet);
		if (IS_ERR(sleb)) {
			int err = (int)PTR_ERR(sleb);
			// An error pointer must not stay in sleb, or TearDown() would try to destroy it.
			sleb = nullptr;
			return err;
		}
		return 0;
	}
	std::vector<std::pair<int, int>> entries()
	{
		std::vector<std::pair<int, int>> out;
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			out.emplace_back(snod->offs, snod->type);
		return out;
	}
	void TearDown() override
	{
		if (sleb)
			ubifs_scan_destroy(sleb);
	}
};

TEST_F(crafted, an_erased_leb_has_no_nodes_and_ends_at_its_start)
{
	ASSERT_EQ(scan(), 0);
	EXPECT_EQ(sleb->nodes_cnt, 0);
	EXPECT_EQ(sleb->endpt, 0);
	EXPECT_EQ(sleb->lnum, lnum);
}

TEST_F(crafted, nodes_and_a_padding_node_to_the_unit_end_give_their_entries_and_keys)
{
	put(leb, 0, UBIFS_DATA_NODE, 100);
	// Nodes start on 8-byte boundaries, so the 100-byte node at 0 is followed at 104. This one
	// ends at 104 + 160 = 264, and the 248 bytes of padding then reach the 512-byte unit end.
	put(leb, 104, UBIFS_INO_NODE, 160);
	pad(leb, 264, 512 - 264);
	put(leb, 512, UBIFS_CS_NODE, 32);
	pad(leb, 544, 1024 - 544);
	ASSERT_EQ(scan(), 0) << log.joined();
	EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{0, UBIFS_DATA_NODE}, {104, UBIFS_INO_NODE},
								{512, UBIFS_CS_NODE}}));
	EXPECT_EQ(sleb->nodes_cnt, 3);
	EXPECT_EQ(sleb->endpt, 1024);
	auto *first = list_first_entry(&sleb->nodes, struct ubifs_scan_node, list);
	EXPECT_EQ(first->key.words[0], 70u);
	// The top 3 bits of the second key word hold the key type, 1 for data, and the low 29 bits the
	// block number.
	EXPECT_EQ(first->key.words[1], (1u << 29) | 2) << "data key of block 2";
	EXPECT_EQ(first->len, 100);
	EXPECT_EQ(first->sqnum, 5u);
	// The entry points into the scan buffer instead of owning a copy, so the buffer must outlive
	// the record.
	EXPECT_EQ(first->node, v->sbuf.data());
	auto *cs = list_last_entry(&sleb->nodes, struct ubifs_scan_node, list);
	// A commit start node has no key, and its entry gets this invalid one in place of stale
	// memory.
	EXPECT_EQ(cs->key.words[0], 0xDEADBEAFu);
	EXPECT_EQ(cs->key.words[1], (u32)UBIFS_INVALID_KEY);
}

TEST_F(crafted, padding_nodes_and_bytes_are_skipped_by_their_lengths)
{
	// A padding node covering 480 bytes at 32; runs of 8, 16, 24 bytes of 0xCE.
	put(leb, 0, UBIFS_CS_NODE, 32);
	raw_pad(leb, 32, 452);
	int offs = 512;
	// Each run is a multiple of 8 and shorter than a 28-byte padding node. The nodes land at 512,
	// 552 and 600, and the last run ends at 656, from where a padding node fills up to 1024.
	for (int run : {8, 16, 24}) {
		put(leb, offs, UBIFS_CS_NODE, 32);
		std::fill_n(leb.begin() + offs + 32, run, UBIFS_PADDING_BYTE);
		offs += 32 + run;
	}
	pad(leb, offs, 1024 - offs);
	ASSERT_EQ(scan(), 0) << log.joined();
	EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{0, UBIFS_CS_NODE}, {512, UBIFS_CS_NODE},
								{552, UBIFS_CS_NODE}, {600, UBIFS_CS_NODE}}));
	EXPECT_EQ(sleb->endpt, 1024);
}

TEST_F(crafted, garbage_misaligned_or_dirty_empty_space_and_impossible_padding_are_corruption)
{
	struct {
		const char *what;
		// A plain function pointer takes only lambdas without captures, which is why the LEB size
		// is passed in as an argument.
		void (*make)(std::vector<u8> &leb, int leb_size);
		const char *msg;
	} cases[] = {
		{"no padding before the empty space",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_DATA_NODE, 100);
			 put(l, 104, UBIFS_INO_NODE, 160);
		 },
		 "empty space starts at non-aligned offset 264"},
		{"empty space at 520",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 // 32 + 28 + 460 = 520, a multiple of 8 but not of the 512-byte unit. The padding
			 // itself is acceptable, and the empty space after it is what gets refused.
			 raw_pad(l, 32, 460);
		 },
		 "empty space starts at non-aligned offset 520"},
		{"padding length not a multiple of 8",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 // 32 + 28 + 451 = 511, the end offset that the message shows.
			 raw_pad(l, 32, 451);
		 },
		 "bad padding length 32 - 511"},
		{"padding past the LEB end",
		 [](std::vector<u8> &l, int size) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 raw_pad(l, 32, size);
		 },
		 "bad pad node at LEB"},
		{"padding whose end wraps a 32-bit sum",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 // 0x7FFFFFE4 + 28 is 0x80000000, already beyond a signed 32-bit int before the offset
			 // is added. A wrapped, negative end would look as if it lay inside the LEB.
			 raw_pad(l, 32, 0x7FFFFFE4);
		 },
		 "bad pad node at LEB"},
		{"4 bytes of 0xCE",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 std::fill_n(l.begin() + 32, 4, UBIFS_PADDING_BYTE);
		 },
		 "garbage"},
		{"32 bytes of 0xCE",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 std::fill_n(l.begin() + 32, 32, UBIFS_PADDING_BYTE);
		 },
		 "garbage"},
		{"a header in the last 16 bytes",
		 [](std::vector<u8> &l, int size) {
			 pad(l, 0, size - 16);
			 std::vector<u8> n = make_node(UBIFS_CS_NODE, 32);
			 // The magic is present, but 16 bytes cannot hold the 24-byte common header.
			 std::copy(n.begin(), n.begin() + 16, l.end() - 16);
		 },
		 "garbage"},
		{"a node with a bad CRC",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 // Byte 30 lies behind the common header, so magic, type and length stay readable and
			 // only the CRC is wrong.
			 l[30] ^= 1;
		 },
		 "bad node"},
		{"one zero byte in the empty space",
		 [](std::vector<u8> &l, int) {
			 put(l, 0, UBIFS_CS_NODE, 32);
			 pad(l, 32, 480);
			 // The empty space starts properly at 512, and the offset is odd on purpose: the
			 // message has to name the exact byte, not an aligned one near it.
			 l[5001] = 0;
		 },
		 "corrupt empty space at LEB %d:5001"},
	};
	for (const auto &t : cases) {
		leb.assign((size_t)c->leb_size, 0xFF);
		t.make(leb, c->leb_size);
		EXPECT_EQ(scan(), -EUCLEAN) << t.what;
		char msg[96];
		// Only the last case has a %d in its text; for the others the extra argument is ignored.
		snprintf(msg, sizeof(msg), t.msg, lnum);
		EXPECT_TRUE(log.contains(msg)) << t.what << "\n" << log.joined();
		EXPECT_TRUE(log.contains("LEB " + std::to_string(lnum) + " scanning failed")) << t.what;
		EXPECT_TRUE(log.contains("corruption at LEB " + std::to_string(lnum) + ":")) << t.what;

		// Quietly: the code alone, but for the "garbage" and "bad node" lines.
		EXPECT_EQ(scan(1), -EUCLEAN) << t.what;
		EXPECT_FALSE(log.contains("corruption at LEB")) << t.what;
		EXPECT_FALSE(log.contains("empty space")) << t.what;
	}
	EXPECT_EQ(c->stats->crc_errors, 2u) << "the bad CRC, loud and quiet";
}

TEST_F(crafted, a_scan_from_an_offset_reads_and_walks_only_from_there)
{
	put(leb, 0, UBIFS_CS_NODE, 32);
	pad(leb, 32, 480);
	// The node at 0 is valid too, so its absence from the entries shows that the walk began at
	// 512.
	put(leb, 512, UBIFS_INO_NODE, 160);
	pad(leb, 672, 1024 - 672);
	ASSERT_EQ(scan(0, 512), 0) << log.joined();
	EXPECT_EQ(entries(), (std::vector<std::pair<int, int>>{{512, UBIFS_INO_NODE}}));
	EXPECT_EQ(sleb->endpt, 1024);
}

// Every LEB of a mkfs.ubifs image outside the bit-packed LEB properties
// area; LEB 0 is read as its one superblock node (what mkfs.ubifs leaves
// after it is no valid node).
int scan_image(struct ubifs_volume &v, KlogCapture &log)
{
	struct ubifs_info *c = v.c;
	std::vector<u8> sb(4096);
	EXPECT_EQ(ubifs_read_node(c, sb.data(), UBIFS_SB_NODE, 4096, 0, 0), 0);
	// A full scan of LEB 0 has to fail, so its superblock node, read on its own above, is counted
	// by starting the total at 1.
	EXPECT_EQ(ubifs_scan(c, 0, 0, v.sbuf.data(), 1), ERR_PTR(-EUCLEAN));
	int total = 1;
	for (int lnum = 1; lnum < c->leb_cnt; lnum++) {
		if (lnum >= c->lpt_first && lnum <= c->lpt_last)
			continue;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, v.sbuf.data(), 0);
		if (IS_ERR(sleb)) {
			ADD_FAILURE() << "LEB " << lnum << ": " << PTR_ERR(sleb) << "\n" << log.joined();
			return -1;
		}
		struct ubifs_scan_node *snod;
		// Checks each node again, CRC included. This has to happen before the record is destroyed
		// and before the next LEB overwrites the buffer.
		list_for_each_entry(snod, &sleb->nodes, list)
			EXPECT_EQ(ubifs_check_node(c, snod->node, snod->len, lnum, snod->offs, 0, 1), 0);
		total += sleb->nodes_cnt;
		ubifs_scan_destroy(sleb);
	}
	return total;
}

TEST_F(ubifs_scanning, every_leb_of_the_images_scans_to_the_recorded_node_count)
{
	auto nand = nand_volume();
	nand->init_info();
	nand->read_superblock_geometry();
	EXPECT_EQ(nand->c->min_io_size, 2048);
	EXPECT_EQ(scan_image(*nand, log), recorded_count(UBIFS_COUNT_NAND));
	nand.reset();

	auto nor = nor_volume();
	nor->init_info();
	nor->read_superblock_geometry();
	EXPECT_EQ(nor->c->min_io_size, 8);
	EXPECT_EQ(scan_image(*nor, log), recorded_count(UBIFS_COUNT_NOR));
	// Keeps the comparison above from passing on a nearly empty image.
	EXPECT_GT(recorded_count(UBIFS_COUNT_NOR), 20);
}

TEST_F(ubifs_scanning, uncorrectable_data_that_passes_the_checks_still_gives_a_record)
{
	auto nand = nand_volume();
	nand->init_info();
	// The eraseblocks of LEBs 1 and 2: their data begins with a master node.
	const u32 peb_size = 0x20000, leb_start = (u32)nand->c->leb_start;
	std::vector<u8> &flash = nand->flash->contents();
	int page = -1;
	// UBI may place a LEB in any physical eraseblock, so the master nodes are found by content:
	// the little-endian node magic, then the type at byte 20 of the common header. Each
	// 0x20000-byte eraseblock has 64 pages of 2048 bytes, so eraseblock 3 gives page 192 +
	// leb_start / 2048.
	for (u32 peb = 0; peb < flash.size() / peb_size; peb++) {
		const u8 *p = flash.data() + peb * peb_size + leb_start;
		if (!memcmp(p, "\x31\x18\x10\x06", 4) && p[20] == UBIFS_MST_NODE) {
			page = (int)((peb * peb_size + leb_start) / 2048);
			nand->flash->ram.uncorrectable.insert((u32)page);
		}
	}
	ASSERT_GE(page, 0);
	std::vector<u8> b(4096);
	// The last argument decides only whether -EBADMSG is logged; both calls return it. The silent
	// call has to come first, since the log is not cleared between them.
	EXPECT_EQ(ubifs_leb_read(nand->c, 1, b.data(), 0, 4096, 0), -EBADMSG);
	EXPECT_FALSE(log.contains("reading 4096 bytes from LEB 1:0 failed")) << "returned silently";
	EXPECT_EQ(ubifs_leb_read(nand->c, 1, b.data(), 0, 4096, 1), -EBADMSG);
	EXPECT_TRUE(log.contains("reading 4096 bytes from LEB 1:0 failed, error -74"));

	// The page is merely marked uncorrectable and its bytes are intact, so the node passes its CRC
	// and the scan keeps it despite the read error.
	struct ubifs_scan_leb *sleb = ubifs_scan(nand->c, 1, 0, nand->sbuf.data(), 0);
	ASSERT_FALSE(IS_ERR(sleb)) << PTR_ERR(sleb) << log.joined();
	EXPECT_EQ(sleb->nodes_cnt, 1);
	EXPECT_EQ(list_first_entry(&sleb->nodes, struct ubifs_scan_node, list)->type, UBIFS_MST_NODE);
	ubifs_scan_destroy(sleb);
}

} // namespace
