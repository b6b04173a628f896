// The node formats: the CRC, nodes written by the independent mkfs.jffs2
// (big-endian) read back with every check passing, each check failing on
// its own, the obsolete bit, the old hole form and the datum length.
#include <fstream>
#include <iterator>
#include <map>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/crc32.h>
#include <zelvo/unaligned.h>
#include <zelvo/string.h>
#include "../../../fs/jffs2/nodes.h"
#include "../../../fs/jffs2/compr.h"

namespace {

using bytes = std::vector<u8>;

bytes read_file(const char *path)
{
	std::ifstream f(path, std::ios::binary);
	return bytes(std::istreambuf_iterator<char>(f), {});
}

struct found_node {
	u32 ofs;
	u16 type;
	u32 totlen;
};

// Every node of an image, in flash order: a word of 0xFF bytes is free space.
std::vector<found_node> walk(const bytes &img)
{
	std::vector<found_node> out;
	u32 ofs = 0;
	while (ofs + 12 <= img.size()) {
		if (get_unaligned_be32(&img[ofs]) == 0xffffffff) {
			ofs += 4;
			continue;
		}
		u32 totlen = get_unaligned_be32(&img[ofs + 4]);
		out.push_back({ofs, get_unaligned_be16(&img[ofs + 2]), totlen});
		if (totlen < 12)
			break;
		ofs += PAD(totlen);
	}
	return out;
}

struct jffs2_nodes : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ASSERT_EQ(jffs2_compressors_init(), 0);
	}
	static void TearDownTestSuite() { jffs2_compressors_exit(); }
};

TEST(jffs2_crc, check_values)
{
	EXPECT_EQ(crc32_le(0, "123456789", 9), 0x2DFD2D88u);
	EXPECT_EQ(crc32_le(0, "", 0), 0u);
}

TEST_F(jffs2_nodes, mkfs_image_reads_with_every_crc_good)
{
	bytes img = read_file(JFFS2_IMAGE), text = read_file(JFFS2_TEXT);
	ASSERT_GT(img.size(), 0u);
	auto nodes = walk(img);
	ASSERT_FALSE(nodes.empty());

	// The clean marker opens the block: a header-only node of 12 bytes.
	EXPECT_EQ(nodes[0].ofs, 0u);
	EXPECT_EQ(nodes[0].type, JFFS2_NODETYPE_CLEANMARKER);
	EXPECT_EQ(nodes[0].totlen, 12u);

	std::map<std::string, u32> ino_of;
	std::map<u32, const jffs2_raw_inode *> inode_of;
	unsigned compressed = 0;
	for (const auto &n : nodes) {
		SCOPED_TRACE(n.ofs);
		ASSERT_EQ(n.ofs % 4, 0u);
		ASSERT_EQ(jffs2_check_node(&img[n.ofs], img.size() - n.ofs), JFFS2_NODE_GOOD);
		if (n.type == JFFS2_NODETYPE_DIRENT) {
			auto *rd = (const jffs2_raw_dirent *)&img[n.ofs];
			EXPECT_EQ(n.totlen, 40u + rd->nsize);
			ino_of[std::string((const char *)rd->name, rd->nsize)] = be32_to_cpu(rd->ino);
			EXPECT_EQ(be32_to_cpu(rd->pino), std::string((const char *)rd->name, rd->nsize) == "text" ? ino_of["sub"] : 1u);
		} else if (n.type == JFFS2_NODETYPE_INODE) {
			auto *ri = (const jffs2_raw_inode *)&img[n.ofs];
			EXPECT_EQ(n.totlen, 68u + be32_to_cpu(ri->csize));
			inode_of[be32_to_cpu(ri->ino)] = ri;
			if (ri->compr != JFFS2_COMPR_NONE)
				compressed++;
		}
	}
	ASSERT_EQ(ino_of.size(), 4u);

	auto *hello = inode_of[ino_of["hello"]];
	EXPECT_EQ(be32_to_cpu(hello->mode), 0100644u);
	EXPECT_EQ(be32_to_cpu(hello->isize), 17u);
	EXPECT_EQ(std::string((const char *)hello->data, be32_to_cpu(hello->csize)), "hello from flash\n");
	auto *link = inode_of[ino_of["link"]];
	EXPECT_EQ(be32_to_cpu(link->mode) & 0170000, 0120000u);
	EXPECT_EQ(std::string((const char *)link->data, be32_to_cpu(link->csize)), "hello");
	auto *dir = inode_of[ino_of["sub"]];
	EXPECT_EQ(be32_to_cpu(dir->mode) & 0170000, 0040000u);
	EXPECT_EQ(be32_to_cpu(dir->csize), 0u);
	EXPECT_EQ(be32_to_cpu(dir->dsize), 0u);

	// The text went through mkfs.jffs2's own compressor: ours reads it back.
	auto *t = inode_of[ino_of["text"]];
	ASSERT_NE(t->compr, JFFS2_COMPR_NONE);
	EXPECT_GT(compressed, 0u);
	u32 csize, dsize;
	jffs2_inode_lengths(t, &csize, &dsize);
	ASSERT_EQ(dsize, text.size());
	bytes out(dsize);
	EXPECT_EQ(jffs2_decompress(nullptr, nullptr, (u16)(t->compr | t->usercompr << 8), (unsigned char *)t->data,
				   out.data(), csize, dsize),
		  0);
	EXPECT_TRUE(out == text);
}

// One node of the image by type, as bytes of its own.
bytes first_node(const bytes &img, u16 type)
{
	for (const auto &n : walk(img))
		if (n.type == type)
			return bytes(img.begin() + n.ofs, img.begin() + n.ofs + n.totlen);
	return {};
}

TEST_F(jffs2_nodes, each_check_fails_on_its_own)
{
	bytes img = read_file(JFFS2_IMAGE);
	bytes dirent = first_node(img, JFFS2_NODETYPE_DIRENT), inode = first_node(img, JFFS2_NODETYPE_INODE);
	ASSERT_FALSE(dirent.empty());
	ASSERT_FALSE(inode.empty());
	ASSERT_GT(be32_to_cpu(((jffs2_raw_inode *)inode.data())->csize), 0u);

	struct {
		const char *what;
		const bytes *node;
		size_t byte;
		u32 len_cut;
		jffs2_node_verdict want;
	} cases[] = {
		{"magic", &dirent, 0, 0, JFFS2_NODE_BAD_MAGIC},
		{"totlen under the header CRC", &dirent, 5, 0, JFFS2_NODE_BAD_HDR_CRC},
		{"the header CRC itself", &dirent, 8, 0, JFFS2_NODE_BAD_HDR_CRC},
		{"dirent pino", &dirent, 12, 0, JFFS2_NODE_BAD_NODE_CRC},
		{"dirent name", &dirent, 40, 0, JFFS2_NODE_BAD_DATA_CRC},
		{"inode mode", &inode, 21, 0, JFFS2_NODE_BAD_NODE_CRC},
		{"inode flags, the last byte node_crc covers", &inode, 59, 0, JFFS2_NODE_BAD_NODE_CRC},
		// node_crc ends at byte 59: data_crc is checked only against the data.
		{"inode data_crc", &inode, 60, 0, JFFS2_NODE_BAD_DATA_CRC},
		{"inode data", &inode, 68, 0, JFFS2_NODE_BAD_DATA_CRC},
		{"one byte short of totlen", &inode, 0xffff, 1, JFFS2_NODE_SHORT},
	};
	for (const auto &c : cases) {
		bytes b = *c.node;
		if (c.byte != 0xffff)
			b[c.byte] ^= 0x10;
		EXPECT_EQ(jffs2_check_node(b.data(), b.size() - c.len_cut), c.want) << c.what;
	}
}

TEST_F(jffs2_nodes, cleared_accurate_bit_is_an_obsolete_node_with_a_good_header)
{
	bytes img = read_file(JFFS2_IMAGE);
	bytes dirent = first_node(img, JFFS2_NODETYPE_DIRENT);
	ASSERT_FALSE(dirent.empty());
	// Cleared in place, as on flash: hdr_crc stays as written, with the bit set.
	put_unaligned_be16(JFFS2_NODETYPE_DIRENT & ~JFFS2_NODE_ACCURATE, &dirent[2]);
	EXPECT_EQ(jffs2_check_node(dirent.data(), dirent.size()), JFFS2_NODE_OBSOLETE);
	// A header CRC taken over the cleared bit is not this format's.
	put_unaligned_be32(crc32_le(0, dirent.data(), 8), &dirent[8]);
	EXPECT_EQ(jffs2_check_node(dirent.data(), dirent.size()), JFFS2_NODE_BAD_HDR_CRC);
}

void set_hdr(void *node, u16 type, u32 totlen)
{
	auto *h = (jffs2_unknown_node *)node;
	h->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
	h->nodetype = cpu_to_be16(type);
	h->totlen = cpu_to_be32(totlen);
	h->hdr_crc = cpu_to_be32(crc32_le(0, node, 8));
}

TEST_F(jffs2_nodes, padding_node_covers_the_rest_of_a_page)
{
	// mkfs.jffs2 leaves block tails erased instead: the node is made here.
	bytes pad(64, 0);
	set_hdr(pad.data(), JFFS2_NODETYPE_PADDING, 64);
	EXPECT_EQ(jffs2_check_node(pad.data(), pad.size()), JFFS2_NODE_GOOD);
	EXPECT_EQ(get_unaligned_be32(&pad[8]), crc32_le(0, pad.data(), 8));
	// A node of the bare 12-byte header, in a buffer of just those bytes.
	bytes marker(12, 0);
	set_hdr(marker.data(), JFFS2_NODETYPE_CLEANMARKER, 12);
	EXPECT_EQ(jffs2_check_node(marker.data(), marker.size()), JFFS2_NODE_GOOD);
	EXPECT_EQ(jffs2_check_node(marker.data(), marker.size() - 1), JFFS2_NODE_SHORT);
	// A totlen below the header is refused whatever its CRC.
	set_hdr(pad.data(), JFFS2_NODETYPE_PADDING, 8);
	EXPECT_EQ(jffs2_check_node(pad.data(), pad.size()), JFFS2_NODE_BAD_LENGTH);
}

// A node may be exactly its type's fixed header (no payload); one byte less is a bad length.
TEST_F(jffs2_nodes, a_node_of_just_its_fixed_header_is_good_one_byte_less_is_not)
{
	struct {
		const char *what;
		u16 type;
		u32 fixed, crc_len, node_crc_at;
	} cases[] = {
		{"inode", JFFS2_NODETYPE_INODE, sizeof(jffs2_raw_inode), JFFS2_INODE_CRC_LEN,
		 offsetof(jffs2_raw_inode, node_crc)},
		{"dirent", JFFS2_NODETYPE_DIRENT, sizeof(jffs2_raw_dirent), JFFS2_DIRENT_CRC_LEN,
		 offsetof(jffs2_raw_dirent, node_crc)},
		{"xref", JFFS2_NODETYPE_XREF, sizeof(jffs2_raw_xref), JFFS2_XREF_CRC_LEN, offsetof(jffs2_raw_xref, node_crc)},
	};
	for (const auto &c : cases) {
		for (u32 totlen : {c.fixed, c.fixed - 1}) {
			bytes b(c.fixed, 0);
			set_hdr(b.data(), c.type, totlen);
			// An empty payload's CRC is 0, as the zeroed field says.
			put_unaligned_be32(crc32_le(0, b.data(), c.crc_len), &b[c.node_crc_at]);
			EXPECT_EQ(jffs2_check_node(b.data(), (u32)b.size()),
				  totlen == c.fixed ? JFFS2_NODE_GOOD : JFFS2_NODE_BAD_LENGTH)
				<< c.what << " of " << totlen;
		}
	}
}

TEST(jffs2_inode_lengths, old_hole_form)
{
	struct {
		u8 compr;
		u32 csize, dsize, want_csize, want_dsize;
	} cases[] = {
		{JFFS2_COMPR_ZERO, 5, 0, 0, 5},  // the older writer's hole
		{JFFS2_COMPR_ZERO, 0, 7, 0, 7},  // the hole as written now
		{JFFS2_COMPR_NONE, 5, 0, 5, 0},  // only a hole is read that way
		{JFFS2_COMPR_ZERO, 0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		jffs2_raw_inode ri{};
		ri.compr = c.compr;
		ri.csize = cpu_to_be32(c.csize);
		ri.dsize = cpu_to_be32(c.dsize);
		u32 csize, dsize;
		jffs2_inode_lengths(&ri, &csize, &dsize);
		EXPECT_EQ(csize, c.want_csize);
		EXPECT_EQ(dsize, c.want_dsize);
	}
}

TEST(jffs2_xattr_node, three_byte_name_five_byte_value)
{
	EXPECT_EQ(jffs2_xattr_totlen(3, 5), 44u);
	bytes node(44, 0xff);
	auto *rx = (jffs2_raw_xattr *)node.data();
	rx->xid = cpu_to_be32(7);
	rx->version = cpu_to_be32(1);
	rx->xprefix = 1;
	rx->name_len = 3;
	rx->value_len = cpu_to_be16(5);
	memcpy(rx->data, "abc\0" "12345", 9);
	rx->data_crc = cpu_to_be32(crc32_le(0, "abc\0" "12345", 9));
	set_hdr(node.data(), JFFS2_NODETYPE_XATTR, 44);
	rx->node_crc = cpu_to_be32(crc32_le(0, node.data(), 28));
	EXPECT_EQ(jffs2_check_node(node.data(), node.size()), JFFS2_NODE_GOOD);
	// The data CRC covers the 9 bytes and not the padding after them.
	node[32 + 9] ^= 1;
	EXPECT_EQ(jffs2_check_node(node.data(), node.size()), JFFS2_NODE_GOOD);
	node[32 + 8] ^= 1;
	EXPECT_EQ(jffs2_check_node(node.data(), node.size()), JFFS2_NODE_BAD_DATA_CRC);
	// A value that would run past totlen is a bad length, not a read past the node.
	node[32 + 8] ^= 1;
	rx->value_len = cpu_to_be16(12);
	rx->node_crc = cpu_to_be32(crc32_le(0, node.data(), 28));
	EXPECT_EQ(jffs2_check_node(node.data(), node.size()), JFFS2_NODE_BAD_LENGTH);
}

} // namespace
