// JFFS2 file data through the page cache: the hole node before a write past
// the end, the 4-byte-aligned start of each data node and the whole-page
// rewrite of a write reaching a page end, a write cut short leaving its page
// to be read again from the medium, mappings, and data after a remount.
#include "dir_env.h"

#include <zelvo/mm.h>
#include <zelvo/mm_types.h>

namespace {

using namespace jffs2_dir_env;

using jffs2_file = mounted;

TEST_F(jffs2_file, a_write_past_the_end_writes_a_hole_node_first)
{
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(write("f", 100, bytes(10, 1)), 10);
	auto nodes = inode_nodes(medium(), ino_of("f"));
	// The creation's data-less node, the hole, the data.
	ASSERT_EQ(nodes.size(), 3u);
	EXPECT_EQ(be32_to_cpu(nodes[1].ri.offset), 0u);
	EXPECT_EQ(be32_to_cpu(nodes[1].ri.dsize), 100u);
	EXPECT_EQ(be32_to_cpu(nodes[1].ri.csize), 0u);
	EXPECT_EQ(nodes[1].ri.compr, JFFS2_COMPR_ZERO);
	EXPECT_EQ(be32_to_cpu(nodes[1].ri.isize), 100u);
	EXPECT_EQ(be32_to_cpu(nodes[2].ri.offset), 100u);
	EXPECT_EQ(be32_to_cpu(nodes[2].ri.dsize), 10u);
	EXPECT_EQ(be32_to_cpu(nodes[2].ri.isize), 110u);
	EXPECT_GT(be32_to_cpu(nodes[2].ri.version), be32_to_cpu(nodes[1].ri.version));

	std::vector<u8> want(100, 0);
	auto data = bytes(10, 1);
	want.insert(want.end(), data.begin(), data.end());
	EXPECT_EQ(read("f"), want);
	remount_all();
	EXPECT_EQ(read("f"), want);
}

TEST_F(jffs2_file, data_nodes_start_aligned_and_a_page_end_rewrites_the_page)
{
	ASSERT_EQ(create("f"), 0);
	std::vector<u8> want = bytes(8192, 3);
	ASSERT_EQ(write("f", 0, want), 8192);
	u32 ino = ino_of("f");
	size_t before = inode_nodes(medium(), ino).size();

	const struct {
		loff_t pos;
		size_t len;
		u32 node_ofs, node_len;
	} cases[] = {
		{6, 5, 4, 7},		// aligned down to 4, the caller's 5 bytes reported
		{8, 4, 8, 4},		// already aligned
		{3996, 100, 0, 4096},	// reaches the page end: the whole page
		{4096 + 4095, 1, 4096, 4096},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.pos);
		auto data = bytes(t.len, (u8)t.pos);
		ASSERT_EQ(write("f", t.pos, data), (long)t.len);
		std::copy(data.begin(), data.end(), want.begin() + t.pos);
		auto nodes = inode_nodes(medium(), ino);
		ASSERT_EQ(nodes.size(), ++before);
		EXPECT_EQ(be32_to_cpu(nodes.back().ri.offset), t.node_ofs);
		EXPECT_EQ(be32_to_cpu(nodes.back().ri.dsize), t.node_len);
		EXPECT_EQ(be32_to_cpu(nodes.back().ri.isize), 8192u);
	}
	EXPECT_EQ(read("f"), want);
	remount_all();
	EXPECT_EQ(read("f"), want);
}

TEST_F(jffs2_file, a_write_cut_short_leaves_the_page_to_be_read_from_the_medium)
{
	ASSERT_EQ(create("f"), 0);
	std::vector<u8> old = bytes(4096, 5);
	ASSERT_EQ(write("f", 0, old), 4096);
	// The power goes part-way through the next node, then comes back.
	flash->flash.power_budget = 200;
	EXPECT_LT(write("f", 0, bytes(4096, 9)), 0);
	flash->flash.power_budget = -1;
	flash->flash.power_lost = false;

	struct inode *inode = inode_at("f");
	ASSERT_NE(inode, nullptr);
	struct folio *folio = filemap_get_folio(inode->i_map, 0);
	if (!IS_ERR_OR_NULL(folio)) {
		EXPECT_FALSE(page_flag_test(&folio->page, PG_uptodate));
		EXPECT_TRUE(page_flag_test(&folio->page, PG_error));
		put_page(&folio->page);
	}
	EXPECT_EQ(inode->i_size, 4096);
	iput(inode);
	EXPECT_EQ(read("f"), old);
	remount_all();
	EXPECT_EQ(read("f"), old);
}

TEST_F(jffs2_file, shared_writable_mappings_are_refused)
{
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(write("f", 0, bytes(10, 1)), 10);
	struct inode *inode = inode_at("f");
	ASSERT_NE(inode, nullptr);
	struct file f{};
	f.f_inode = inode;
	f.f_mapping = inode->i_map;
	f.f_path = {&mnt, sb->s_root};
	const struct {
		unsigned long flags;
		int result;
	} cases[] = {
		{VM_SHARED | VM_MAYWRITE | VM_WRITE, -EINVAL},
		{VM_SHARED | VM_MAYWRITE, -EINVAL},
		{VM_SHARED, 0},
		{VM_MAYWRITE | VM_WRITE, 0},
	};
	for (const auto &t : cases) {
		struct vm_area_struct vma{};
		vma.vm_flags = t.flags;
		EXPECT_EQ(inode->i_fops->mmap(&f, &vma), t.result) << t.flags;
	}
	EXPECT_EQ(inode->i_fops->unlocked_ioctl(&f, 0x80086601, 0), -ENOTTY);
	iput(inode);
}

TEST_F(jffs2_file, fsync_puts_a_buffered_inode_on_nand)
{
	TearDown();
	start(flash_mtd::NAND);
	ASSERT_EQ(create("f"), 0);
	ASSERT_EQ(write("f", 0, bytes(300, 2)), 300);
	struct dentry *d = walk("f");
	struct file f{};
	f.f_inode = d_inode(d);
	f.f_mapping = d_inode(d)->i_map;
	f.f_path = {&mnt, d};
	EXPECT_EQ(d_inode(d)->i_fops->fsync(&f, 0, LLONG_MAX, 0), 0);
	u32 ino = (u32)d_inode(d)->i_number;
	dput(d);
	// Without an unmount, the medium alone holds the data node.
	bool found = false;
	for (auto &n : inode_nodes(medium(), ino))
		found |= be32_to_cpu(n.ri.dsize) == 300;
	EXPECT_TRUE(found);
}

} // namespace
