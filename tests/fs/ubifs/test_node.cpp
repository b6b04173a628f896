// The node codec over a volume holding a mkfs.ubifs image: the two name
// hashes, key bytes, padding of gaps, the node check in its six steps
// with its messages and counters, and dumps of the image's superblock
// and master node line by line.
#include <cstdio>

#include "ubifs_test.h"

using namespace ubifstest;

namespace {

// Drives the node codec directly and compares its return values, log text and error counters with
// fixed expectations. Each fixture test gets its own volume, which owns the context that c merely
// points to, and nodes are mostly built in memory with make_node, altered in one place and handed
// to the check or the dump. Only the superblock and master dump reads nodes back from the volume.
// The log is cleared at the end of setup, and again before most steps that search it, because
// messages accumulate and an earlier one could satisfy a later expectation. The key tests need no
// volume and do without the fixture.
struct ubifs_node : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	void SetUp() override
	{
		suite::SetUp();
		v = nand_volume();
		v->init_info();
		c = v->c;
		log.clear();
	}
};

TEST(ubifs_key, name_hashes_take_bytes_as_signed_and_never_fall_below_three)
{
	// R5 adds each character shifted left by 4 and right by 4, then multiplies by 11: "a" is 97,
	// so (1552 + 6) * 11 = 17138. Byte 0x80 counts as -128, giving (-2048 - 8) * 11 = -22616,
	// which the 29-bit mask turns into 536848296. These hashes decide where entries lie on the
	// medium, so taking bytes as unsigned would lose existing names that are not ASCII.
	struct {
		const char *name;
		u32 r5;
	} cases[] = {
		{"a", 17138},
		{"abc", 2281642},
		{"", 3},
		{"\x80", 536848296},
		{"\xff", 536870725},
		{"caf\xc3\xa9", 280927988},
		{"\xfe\xfd\xfc\xfb\xfa", 530741437},
	};
	for (const auto &t : cases) {
		u32 h = key_r5_hash(t.name, (int)strlen(t.name));
		EXPECT_EQ(h, t.r5) << t.name;
		EXPECT_GE(h, 3u);
		EXPECT_LT(h, 1u << 29);
	}
	// The first four bytes form a big-endian number that is then cut to 29 bits: 0x61626300
	// becomes 0x01626300.
	EXPECT_EQ(key_test_hash("abc", 3), 0x1626300u);
	EXPECT_EQ(key_test_hash("abcdef", 6), 0x01626364u) << "only four bytes count";
	EXPECT_EQ(key_test_hash("", 0), 3u);
	// The length is given by hand, since strlen would stop at the leading zero byte.
	EXPECT_EQ(key_test_hash("\x00\x00\x01", 3), 0x100u) << "the first byte is the highest";
	// The bytes give 2, one of the reserved values 0 to 2, so 3 is added.
	EXPECT_EQ(key_test_hash("\x00\x00\x00\x02", 4), 5u);
}

TEST(ubifs_key, keys_are_stored_little_endian_with_the_type_in_the_top_bits)
{
	struct ubifs_info c = {};
	union ubifs_key key, back;
	u8 raw[UBIFS_MAX_KEY_LEN];

	// The filler makes bytes that key_write leaves alone visible: all of UBIFS_MAX_KEY_LEN is
	// compared, so the part after the 8 key bytes must have been zeroed.
	memset(raw, 0xAA, sizeof(raw));
	data_key_init(&c, &key, 5, 7);
	key_write(&c, &key, raw);
	// The first word is inode 5. The second is the data type 1 shifted left by 29, plus block 7:
	// 0x20000007, stored low byte first.
	const u8 want[UBIFS_MAX_KEY_LEN] = {0x05, 0, 0, 0, 0x07, 0, 0, 0x20};
	EXPECT_EQ(memcmp(raw, want, sizeof(want)), 0);
	key_read(&c, raw, &back);
	EXPECT_EQ(key_inum(&c, &back), 5u);
	EXPECT_EQ(key_type(&c, &back), UBIFS_DATA_KEY);
	EXPECT_EQ(key_block(&c, &back), 7u);

	// Entry keys sort after the inode and its data, by hash.
	union ubifs_key ino, dent;
	ino_key_init(&c, &ino, 5);
	dent_key_init_hash(&c, &dent, 5, 3);
	// All three keys share inode 5, so the second word decides: 0 for the inode, 0x20000007 for
	// the data block, 0x40000003 for the entry.
	EXPECT_LT(keys_cmp(&c, &ino, &key), 0);
	EXPECT_LT(keys_cmp(&c, &key, &dent), 0);
}

TEST_F(ubifs_node, gaps_get_padding_bytes_below_28_and_a_padding_node_from_28)
{
	// The sizes lie just below the 28-byte padding node, exactly on it (pad_len 0) and well above
	// it (pad_len 72). The 8 extra bytes of 0x11 act as a guard behind the gap.
	for (int gap : {27, 28, 100}) {
		std::vector<u8> buf((size_t)gap + 8, 0x11);
		ubifs_pad(c, buf.data(), gap);
		EXPECT_EQ(buf[(size_t)gap], 0x11) << "nothing past the gap";
		if (gap < UBIFS_PAD_NODE_SZ) {
			for (int i = 0; i < gap; i++)
				EXPECT_EQ(buf[(size_t)i], UBIFS_PADDING_BYTE) << i;
			continue;
		}
		const auto *pad = (const struct ubifs_pad_node *)buf.data();
		EXPECT_EQ(le32_to_cpu(pad->pad_len), (u32)(gap - 28)) << gap;
		EXPECT_EQ(le32_to_cpu(pad->ch.len), 28u);
		// A padding node takes no sequence number of its own.
		EXPECT_EQ(le64_to_cpu(pad->ch.sqnum), 0u);
		EXPECT_EQ(ubifs_check_node(c, buf.data(), gap, 1, 0, 0, 1), 0) << "its own CRC";
		for (int i = 28; i < gap; i++)
			EXPECT_EQ(buf[(size_t)i], 0) << i;
	}
}

TEST_F(ubifs_node, prepared_nodes_carry_magic_sequence_and_a_crc_without_final_inversion)
{
	// Smaller than the image's own unit of 2048, so that padding ends exactly at the end of the
	// 512-byte buffer.
	c->min_io_size = 512;
	std::vector<u8> n(512, 0x77);
	// Byte 20 is the node type in the common header. The caller has to set it, as preparing a node
	// fills in the rest of the header but not the type.
	n[20] = UBIFS_INO_NODE;
	c->max_sqnum = 41;
	EXPECT_EQ(ubifs_prepare_node(c, n.data(), 160, 1), 0);
	const auto *ch = (const struct ubifs_ch *)n.data();
	EXPECT_EQ(memcmp(n.data(), "\x31\x18\x10\x06", 4), 0);
	EXPECT_EQ(le64_to_cpu(ch->sqnum), 42u);
	EXPECT_EQ(ch->group_type, UBIFS_NO_NODE_GROUP);
	// The CRC starts at byte 8, leaving out the magic and the CRC field itself, hence 160 - 8 =
	// 152 bytes.
	EXPECT_EQ(le32_to_cpu(ch->crc), crc32_le(0xFFFFFFFF, n.data() + 8, 152));
	// The tail up to the unit is one padding node.
	const auto *pad = (const struct ubifs_pad_node *)(n.data() + 160);
	EXPECT_EQ(le32_to_cpu(pad->pad_len), 512u - 160 - 28);

	ubifs_prep_grp_node(c, n.data(), 160, 0);
	EXPECT_EQ(ch->group_type, UBIFS_IN_NODE_GROUP);
	ubifs_prep_grp_node(c, n.data(), 160, 1);
	EXPECT_EQ(ch->group_type, UBIFS_LAST_OF_NODE_GROUP);
	// Regrouping changed the header under the CRC, so this passes only because each call computes
	// the CRC anew.
	EXPECT_EQ(ubifs_check_node(c, n.data(), 160, 3, 0, 0, 1), 0);
}

TEST_F(ubifs_node, sequence_numbers_warn_near_the_end_and_turn_read_only_at_it)
{
	// Two below the warning mark: the first call returns the mark less one and stays silent, the
	// second reaches the mark and warns.
	c->max_sqnum = 0xFFFFFFFF00000000ULL - 2;
	EXPECT_EQ(ubifs_next_sqnum(c), 0xFFFFFFFF00000000ULL - 1);
	EXPECT_FALSE(log.contains("running out of sequence numbers"));
	EXPECT_EQ(ubifs_next_sqnum(c), 0xFFFFFFFF00000000ULL);
	EXPECT_TRUE(log.contains("running out of sequence numbers, end of life soon"));
	EXPECT_FALSE(c->ro_error);

	c->max_sqnum = 0xFFFFFFFFFF000000ULL - 1;
	log.clear();
	EXPECT_EQ(ubifs_next_sqnum(c), 0xFFFFFFFFFF000000ULL) << "still handed out";
	EXPECT_TRUE(log.contains("sequence number overflow 18446744073692774400, end of life"));
	EXPECT_TRUE(log.contains("switched to read-only mode, error -22"));
	EXPECT_TRUE(c->ro_error);
}

TEST_F(ubifs_node, the_check_refuses_magic_type_length_and_crc_in_that_order)
{
	// An index node is 28 bytes plus 20 for each branch here: 8 branches make 188 bytes, the limit
	// for the image's fanout of 8, and 9 make 208.
	auto idx = [&](int branches) { return make_node(UBIFS_IDX_NODE, 28 + 20 * branches); };
	struct {
		const char *what;
		std::vector<u8> node;
		int offs;
		int err;
		const char *msg;
		int short_by = 0; // bytes of the node the caller does not hold
	} cases[] = {
		{"superblock", make_node(UBIFS_SB_NODE, 4096), 0, 0, nullptr},
		{"superblock of 4095", make_node(UBIFS_SB_NODE, 4095), 0, -EINVAL, "bad node length 4095"},
		{"superblock of 4097", make_node(UBIFS_SB_NODE, 4097), 0, -EINVAL, "bad node length 4097"},
		{"largest inode", make_node(UBIFS_INO_NODE, 4256), 0, 0, nullptr},
		{"inode of 4257", make_node(UBIFS_INO_NODE, 4257), 0, -EINVAL, "bad node length 4257"},
		{"inode of 159", make_node(UBIFS_INO_NODE, 159), 0, -EINVAL, "bad node length 159"},
		{"8 branches", idx(8), 0, 0, nullptr},
		{"9 branches", idx(9), 0, -EINVAL, "bad node length 208"},
		{"type 14", make_node(14, 64), 0, -EINVAL, "bad node type 14"},
		{"past the LEB end", make_node(UBIFS_INO_NODE, 160), 126976 - 152, -EINVAL, "bad node length 160"},
		{"ending at the LEB end", make_node(UBIFS_INO_NODE, 160), 126976 - 160, 0, nullptr},
		// The header claims more than the caller holds (8 bytes short): nothing past them is read.
		{"longer than the bytes held", make_node(UBIFS_INO_NODE, 168), 0, -EINVAL, "bad node length 168", 8},
	};
	for (auto &t : cases) {
		log.clear();
		// The length passed is what the caller holds, which differs from the length in the header
		// only in the row with short_by.
		EXPECT_EQ(ubifs_check_node(c, t.node.data(), (int)t.node.size() - t.short_by, 5, t.offs, 0, 0), t.err)
			<< t.what;
		if (t.msg) {
			EXPECT_TRUE(log.contains(t.msg)) << t.what << "\n" << log.joined();
			EXPECT_TRUE(log.contains("bad node at LEB 5:" + std::to_string(t.offs))) << t.what;
		}
	}
	// The counters add up over the whole table, in which a single row has a bad type.
	EXPECT_EQ(c->stats->node_errors, 1u) << "a bad type counts, a bad length does not";
	EXPECT_EQ(c->stats->magic_errors, 0u);

	std::vector<u8> bad_magic = make_node(UBIFS_INO_NODE, 160);
	// Read as little endian these bytes are 0x12345678. The CRC does not cover the magic, so it
	// still matches and the magic alone is wrong.
	bad_magic[0] = 0x78;
	bad_magic[1] = 0x56;
	bad_magic[2] = 0x34;
	bad_magic[3] = 0x12;
	log.clear();
	EXPECT_EQ(ubifs_check_node(c, bad_magic.data(), 160, 5, 0, 0, 0), -EUCLEAN);
	EXPECT_TRUE(log.contains("bad magic 0x12345678, expected 0x6101831")) << log.joined();
	EXPECT_TRUE(log.contains("Not a node, first 24 bytes:"));
	EXPECT_EQ(c->stats->magic_errors, 1u);

	std::vector<u8> bad_crc = make_node(UBIFS_INO_NODE, 160);
	bad_crc[100] ^= 1;
	log.clear();
	EXPECT_EQ(ubifs_check_node(c, bad_crc.data(), 160, 5, 0, 1, 0), -EUCLEAN);
	EXPECT_EQ(log.joined(), "") << "quiet";
	// Quiet suppresses the messages but not the counting, so the loud call below brings the
	// counter to 2.
	EXPECT_EQ(c->stats->crc_errors, 1u);
	EXPECT_EQ(ubifs_check_node(c, bad_crc.data(), 160, 5, 0, 0, 0), -EUCLEAN);
	EXPECT_TRUE(log.contains("bad CRC: calculated 0x"));
	EXPECT_EQ(c->stats->crc_errors, 2u);
}

TEST_F(ubifs_node, data_crcs_are_skipped_only_after_mounting_and_only_when_asked)
{
	std::vector<u8> data = make_node(UBIFS_DATA_NODE, 48 + 100);
	// Byte 60 lies behind the 48-byte data node header, so the damage is in the payload and only
	// the CRC can reveal it.
	data[60] ^= 0xFF;
	std::vector<u8> ino = make_node(UBIFS_INO_NODE, 160);
	ino[60] ^= 0xFF;
	struct {
		const char *what;
		std::vector<u8> *node;
		int mounting, remounting_rw, no_chk, must;
		int err;
	} cases[] = {
		{"mounted, no_chk_data_crc", &data, 0, 0, 1, 0, 0},
		{"the caller insists", &data, 0, 0, 1, 1, -EUCLEAN},
		{"while mounting", &data, 1, 0, 1, 0, -EUCLEAN},
		{"while remounting read-write", &data, 0, 1, 1, 0, -EUCLEAN},
		{"chk_data_crc", &data, 0, 0, 0, 0, -EUCLEAN},
		{"not a data node", &ino, 0, 0, 1, 0, -EUCLEAN},
	};
	// Of the conditions in the table, the first row alone meets all those for skipping the CRC: a
	// data node, checking switched off, no mount or read-write remount under way, and no insisting
	// caller.
	for (auto &t : cases) {
		c->mounting = t.mounting;
		c->remounting_rw = t.remounting_rw;
		c->no_chk_data_crc = t.no_chk;
		EXPECT_EQ(ubifs_check_node(c, t.node->data(), (int)t.node->size(), 4, 0, 1, t.must), t.err) << t.what;
	}
}

// The dump of a node, line by line, without the log's prefixes.
std::vector<std::string> dump_lines(KlogCapture &log)
{
	// Empty lines are dropped, and the callers compare the whole list, so a missing, extra or
	// reordered line fails the test.
	std::vector<std::string> out;
	for (const auto &l : log.texts())
		if (!l.empty())
			out.push_back(l);
	return out;
}

std::string hex(u32 v)
{
	char buf[16];
	snprintf(buf, sizeof(buf), "%#x", v);
	return buf;
}

std::string uuid_text(const u8 *u)
{
	char buf[40];
	snprintf(buf, sizeof(buf), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
		 u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
	return buf;
}

TEST_F(ubifs_node, the_superblock_and_master_of_an_image_dump_field_by_field)
{
	std::vector<u8> sb = v->leb(0, 0, 4096);
	// The expected CRC, sequence number and UUID are taken from this same buffer, so the node has
	// to prove intact first.
	ASSERT_EQ(ubifs_check_node(c, sb.data(), 4096, 0, 0, 0, 1), 0) << log.joined();
	log.clear();
	ubifs_dump_node(c, sb.data(), 4096);
	const auto *sup = (const struct ubifs_sb_node *)sb.data();
	std::vector<std::string> want = {
		"\tmagic          0x6101831",
		"\tcrc            " + hex(le32_to_cpu(sup->ch.crc)),
		"\tnode_type      6 (superblock node)",
		"\tgroup_type     0 (no node group)",
		"\tsqnum          " + std::to_string(le64_to_cpu(sup->ch.sqnum)),
		"\tlen            4096",
		"\tkey_hash       0 (R5)",
		"\tkey_fmt        0 (simple)",
		"\tflags          0x0",
		"\tbig_lpt        0",
		"\tspace_fixup    0",
		"\tmin_io_size    2048",
		"\tleb_size       126976",
		"\tleb_cnt        13",
		"\tmax_leb_cnt    256",
		"\tmax_bud_bytes  3936256",
		"\tlog_lebs       4",
		"\tlpt_lebs       2",
		"\torph_lebs      1",
		"\tjhead_cnt      1",
		"\tfanout         8",
		"\tlsave_cnt      256",
		"\tdefault_compr  1",
		"\trp_size        0",
		"\trp_uid         0",
		"\trp_gid         0",
		"\tfmt_version    4",
		"\ttime_gran      1000000000",
		"\tUUID           " + uuid_text(sup->uuid),
	};
	EXPECT_EQ(dump_lines(log), want);

	std::vector<u8> mst = v->leb(1, 0, 512);
	ASSERT_EQ(ubifs_check_node(c, mst.data(), 512, 1, 0, 0, 1), 0) << log.joined();
	log.clear();
	ubifs_dump_node(c, mst.data(), 512);
	// The figures fit the superblock's: 3 LEBs before the log, 4 for the log, 2 for the LPT and 1
	// for orphans put the main area at LEB 10, leaving 3 of 13. Free 362496, dirty 1264, used
	// 16144 and index 1024 add up to 380928, which is 3 * 126976. The root at 896 with length 128
	// ends the index at 1024, and the index head moves on to the next 2048-byte unit.
	want = {
		"\tmagic          0x6101831",
		"\tcrc            " + hex(le32_to_cpu(((const struct ubifs_ch *)mst.data())->crc)),
		"\tnode_type      7 (master node)",
		"\tgroup_type     0 (no node group)",
		"\tsqnum          55",
		"\tlen            512",
		"\thighest_inum   74",
		"\tcommit number  0",
		"\tflags          0x2",
		"\tlog_lnum       3",
		"\troot_lnum      12",
		"\troot_offs      896",
		"\troot_len       128",
		"\tgc_lnum        11",
		"\tihead_lnum     12",
		"\tihead_offs     2048",
		"\tindex_size     1024",
		"\tlpt_lnum       7",
		"\tlpt_offs       41",
		"\tnhead_lnum     7",
		"\tnhead_offs     2048",
		"\tltab_lnum      7",
		"\tltab_offs      53",
		"\tlsave_lnum     0",
		"\tlsave_offs     0",
		"\tlscan_lnum     10",
		"\tleb_cnt        13",
		"\tempty_lebs     1",
		"\tidx_lebs       1",
		"\ttotal_free     362496",
		"\ttotal_dirty    1264",
		"\ttotal_used     16144",
		"\ttotal_dead     0",
		"\ttotal_dark     12288",
	};
	EXPECT_EQ(dump_lines(log), want);
}

// Short or damaged nodes dump only what they hold.
TEST_F(ubifs_node, dumps_stay_inside_the_node_and_name_what_is_short)
{
	std::vector<u8> ino = make_node(UBIFS_INO_NODE, 160);
	log.clear();
	// The node is whole but the caller vouches for 100 bytes; after the 24-byte common header 76
	// are left, too few for an inode node.
	ubifs_dump_node(c, ino.data(), 100);
	EXPECT_TRUE(log.contains("node len(100) is too short for inode node, left 76 bytes:")) << log.joined();

	std::vector<u8> dent = make_node(UBIFS_DENT_NODE, 56 + 4);
	auto *dn = (struct ubifs_dent_node *)dent.data();
	// The node has 4 bytes behind its 56-byte header, so a name of 200 would run past its end. The
	// edit also invalidates the CRC, which the dump does not check.
	dn->nlen = cpu_to_le16(200);
	log.clear();
	ubifs_dump_node(c, dent.data(), (int)dent.size());
	EXPECT_TRUE(log.contains("(bad name length, not printing, bad or corrupted node)"));
	dn->nlen = cpu_to_le16(3);
	// The literal is split because "\x01b" would be read as the single byte 0x1b. The unprintable
	// byte comes out as a question mark.
	memcpy(dn->name, "a\x01" "b", 3);
	log.clear();
	ubifs_dump_node(c, dent.data(), (int)dent.size());
	EXPECT_TRUE(log.contains("\tname           a?b")) << log.joined();
	// The longest name there may be prints whole.
	std::vector<u8> longest = make_node(UBIFS_DENT_NODE, 56 + UBIFS_MAX_NLEN + 1);
	dn = (struct ubifs_dent_node *)longest.data();
	dn->nlen = cpu_to_le16(UBIFS_MAX_NLEN);
	memset(dn->name, 'n', UBIFS_MAX_NLEN);
	log.clear();
	ubifs_dump_node(c, longest.data(), (int)longest.size());
	EXPECT_TRUE(log.contains("\tname           " + std::string(UBIFS_MAX_NLEN, 'n'))) << log.joined();

	std::vector<u8> unknown = make_node(14, 64);
	log.clear();
	ubifs_dump_node(c, unknown.data(), 64);
	// The full comparison shows that an unknown type yields this one line, without even the common
	// header fields.
	EXPECT_EQ(dump_lines(log), std::vector<std::string>{"node type 14 was not recognized"});
}

} // namespace
