// The read paths on a mounted image, with crafted inode and data nodes
// put on the flash and into the index beside the image's own: inode
// validation and its messages, device numbers, page reads of bad, short
// and partly valid blocks and of holes, bulk read switching on and off,
// directory reading with its positions and cursor, and entries naming an
// attribute's inode.
#include <map>
#include <set>

#include "mount_test.h"

#include <zelvo/fs_types.h>
#include <zelvo/kdev_t.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/stat.h>
#include <zelvo/mtd/ubi.h>

using namespace ubifstest;

namespace {

struct ubifs_read : mount_suite {
	struct super_block *sb = nullptr;
	struct ubifs_info *c = nullptr;
	int offs = 0;
	unsigned long next_inum = 20000;

	void SetUp() override
	{
		mount_suite::SetUp();
		ro_volume(ro_image("lzo"));
	}
	void mount(const std::vector<std::string> &opts = {})
	{
		sb = mount_ubifs_src(this, "ubi0:rootfs", SB_RDONLY, opts);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		c = info(sb);
		log.clear();
	}

	// Puts a sealed node on the flash (in the mount's empty GC LEB) and its key into the index.
	void put(std::vector<u8> n, const union ubifs_key &key)
	{
		auto *ch = (struct ubifs_ch *)n.data();
		ch->magic = cpu_to_le32(UBIFS_NODE_MAGIC);
		ch->sqnum = cpu_to_le64(c->max_sqnum + 100);
		ch->len = cpu_to_le32((u32)n.size());
		seal(n);
		int len = (int)n.size();
		n.resize(ALIGN(n.size(), 8), 0);
		ASSERT_EQ(ubi_leb_write(c->ubi, c->gc_lnum, (const char *)n.data(), offs, (int)n.size()), 0);
		ASSERT_EQ(ubifs_tnc_insert(c, &key, c->gc_lnum, offs, len), 0);
		offs += (int)n.size();
	}

	struct ino_fields {
		u32 mode;
		int data_len;
		// Node length beyond the 160-byte header; -1: data_len.
		int extra = -1;
		u64 size = 0;
		u32 flags = 0;
		u32 xattr_cnt = 0, xattr_names = 0;
		std::vector<u8> data = {};
	};
	// A crafted inode; its number.
	unsigned long put_inode(const ino_fields &f)
	{
		unsigned long inum = next_inum++;
		int extra = f.extra < 0 ? f.data_len : f.extra;
		std::vector<u8> n((size_t)(UBIFS_INO_NODE_SZ + extra), 0);
		auto *ino = (struct ubifs_ino_node *)n.data();
		ino->ch.node_type = UBIFS_INO_NODE;
		union ubifs_key key;
		ino_key_init(c, &key, inum);
		key_write(c, &key, ino->key);
		ino->creat_sqnum = cpu_to_le64(c->max_sqnum + 1);
		ino->size = cpu_to_le64(f.size);
		ino->nlink = cpu_to_le32(1);
		ino->mode = cpu_to_le32(f.mode);
		ino->flags = cpu_to_le32(f.flags);
		ino->data_len = cpu_to_le32((u32)f.data_len);
		ino->xattr_cnt = cpu_to_le32(f.xattr_cnt);
		ino->xattr_names = cpu_to_le32(f.xattr_names);
		memcpy(ino->data, f.data.data(), std::min(f.data.size(), (size_t)extra));
		put(n, key);
		return inum;
	}
	// A crafted entry of the root directory naming inum.
	void put_root_entry(const std::string &name, unsigned long inum)
	{
		std::vector<u8> n(UBIFS_DENT_NODE_SZ + name.size() + 1, 0);
		auto *dent = (struct ubifs_dent_node *)n.data();
		dent->ch.node_type = UBIFS_DENT_NODE;
		union ubifs_key key;
		dent_key_init(c, &key, UBIFS_ROOT_INO, name.data(), (int)name.size());
		key_write(c, &key, dent->key);
		dent->inum = cpu_to_le64(inum);
		dent->type = UBIFS_ITYPE_REG;
		dent->nlen = cpu_to_le16((u16)name.size());
		memcpy(dent->name, name.data(), name.size());
		put(n, key);
	}
	// A crafted data node of block of inum: stored bytes, uncompressed, with the size field given.
	void put_data(unsigned long inum, unsigned int block, const std::vector<u8> &bytes, u32 size)
	{
		std::vector<u8> n((size_t)UBIFS_DATA_NODE_SZ + bytes.size(), 0);
		auto *dn = (struct ubifs_data_node *)n.data();
		dn->ch.node_type = UBIFS_DATA_NODE;
		union ubifs_key key;
		data_key_init(c, &key, inum, block);
		key_write(c, &key, dn->key);
		dn->size = cpu_to_le32(size);
		dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
		memcpy(dn->data, bytes.data(), bytes.size());
		put(n, key);
	}

	// Reads page index of inode the way the page cache does; the locked page comes back unlocked.
	int read_page(struct inode *inode, unsigned long index, std::vector<u8> *out = nullptr, unsigned long *flags = nullptr)
	{
		struct page *page = pagecache_get_page(inode->i_map, index, FGP_LOCK | FGP_CREAT, GFP_KERNEL);
		EXPECT_NE(page, nullptr);
		int err = ubifs_read_page(page);
		if (out)
			out->assign((u8 *)page_address(page), (u8 *)page_address(page) + 4096);
		if (flags)
			*flags = page->flags;
		unlock_page(page);
		put_page(page);
		return err;
	}
};

#define PG_checked PG_owner_priv_1

std::string fmt(const char *f, unsigned long a, long b = 0)
{
	char buf[160];
	snprintf(buf, sizeof(buf), f, a, b);
	return buf;
}

TEST_F(ubifs_read, inode_nodes_are_validated_by_type)
{
	mount();
	std::vector<u8> dev8 = {0x01, 0x05, 0x00, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
	struct {
		const char *what;
		ino_fields f;
		int fail;
	} cases[] = {
		{"symlink without a target", {S_IFLNK | 0777, 0}, 12},
		{"symlink of 4096 bytes", {S_IFLNK | 0777, 4096, -1, 4096, 0, 0, 0, std::vector<u8>(4096, 'x')}, 0},
		{"directory with inline data", {S_IFDIR | 0755, 8}, 11},
		{"regular file with inline data", {S_IFREG | 0644, 8}, 10},
		{"data_len past the node's end", {S_IFREG | 0644, 100, 0}, 4},
		{"data_len at the node's end", {S_IFLNK | 0777, 100, 100, 100, 0, 0, 0, std::vector<u8>(100, 'y')}, 0},
		{"fifo with data", {S_IFIFO | 0644, 8}, 14},
		{"fifo", {S_IFIFO | 0644, 0}, 0},
		{"socket", {S_IFSOCK | 0644, 0}, 0},
		{"device of 2 bytes", {S_IFCHR | 0600, 2}, 13},
		{"device of 8 bytes", {S_IFCHR | 0600, 8, -1, 0, 0, 0, 0, dev8}, 0},
		{"no file type", {0644, 0}, 15},
		{"size past the largest file", {S_IFREG | 0644, 0, -1, (1ULL << 41) + 1}, 1},
		{"size of the largest file", {S_IFREG | 0644, 0, -1, 1ULL << 41}, 0},
		{"attribute names and count past 65536", {S_IFREG | 0644, 0, -1, 0, 0, 1, 65536}, 3},
		{"attribute names and count at 65536", {S_IFREG | 0644, 0, -1, 0, 0, 1, 65535}, 0},
		{"attribute flag on a directory", {S_IFDIR | 0755, 0, -1, 0, UBIFS_XATTR_FL}, 5},
	};
	for (const auto &t : cases) {
		SCOPED_TRACE(t.what);
		log.clear();
		unsigned long inum = put_inode(t.f);
		struct inode *inode = ubifs_iget(sb, inum);
		if (!t.fail) {
			ASSERT_FALSE(IS_ERR(inode)) << PTR_ERR(inode) << "\n" << log.joined();
			EXPECT_EQ(inode->i_mode, (umode_t)t.f.mode);
			iput(inode);
			continue;
		}
		EXPECT_EQ(PTR_ERR(inode), -EINVAL);
		EXPECT_TRUE(log.contains(fmt("inode %lu validation failed, error %ld", inum, t.fail))) << log.joined();
		EXPECT_TRUE(log.contains(fmt("failed to read inode %lu, error %ld", inum, -22))) << log.joined();
		if (t.fail == 1)
			EXPECT_TRUE(log.contains("inode is too large (2199023255553)"));
	}

	// The 8-byte device number: its low word in the compact encoding.
	unsigned long inum = put_inode({S_IFCHR | 0600, 8, -1, 0, 0, 0, 0, {0x07, 0x03, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}});
	struct inode *dev = ubifs_iget(sb, inum);
	ASSERT_FALSE(IS_ERR(dev));
	// Major 3; minor 7 in the low byte and 0x20 from bits 20-31.
	EXPECT_EQ(dev->i_devno, MKDEV(3, 0x2007));
	iput(dev);
	// A missing inode is the index's answer.
	log.clear();
	EXPECT_EQ(PTR_ERR(ubifs_iget(sb, 424242)), -ENOENT);
	EXPECT_TRUE(log.contains("failed to read inode 424242, error -2"));
}

// An attribute's inode has no name: an entry naming one is dead, and its
// data is never read into the page cache as a file's.
TEST_F(ubifs_read, an_entry_naming_an_attribute_is_dead)
{
	mount();
	unsigned long plain = put_inode({S_IFREG | 0644, 0});
	unsigned long attr = put_inode({S_IFREG | 0644, 4, -1, 4, UBIFS_XATTR_FL, 0, 0, {'v', 'a', 'l', 'u'}});
	put_root_entry("plain", plain);
	put_root_entry("attr", attr);
	struct inode *root = d_inode(sb->s_root);
	for (auto [name, inum] : {std::pair<const char *, unsigned long>{"plain", plain}, {"attr", attr}}) {
		SCOPED_TRACE(name);
		log.clear();
		struct dentry *dentry = d_alloc_name(sb->s_root, name);
		ASSERT_NE(dentry, nullptr);
		inode_lock_shared(root);
		struct dentry *found = root->i_op->lookup(root, dentry, 0);
		inode_unlock_shared(root);
		if (inum == plain) {
			EXPECT_EQ(found, nullptr);
			ASSERT_NE(d_inode(dentry), nullptr);
			EXPECT_EQ(d_inode(dentry)->i_number, plain);
		} else {
			EXPECT_EQ(PTR_ERR(found), -EINVAL);
			EXPECT_TRUE(log.contains("dead directory entry 'attr', error -22")) << log.joined();
		}
		if (!IS_ERR_OR_NULL(found))
			dput(found);
		dput(dentry);
	}
}

TEST_F(ubifs_read, pages_read_short_bad_and_partly_valid_blocks)
{
	mount();
	unsigned long inum = put_inode({S_IFREG | 0644, 0, -1, 3 * 4096 + 10});
	put_data(inum, 0, std::vector<u8>(100, 'a'), 100);
	put_data(inum, 1, std::vector<u8>(10, 'b'), 0);
	put_data(inum, 3, std::vector<u8>(4096, 'd'), 4096);
	struct inode *inode = ubifs_iget(sb, inum);
	ASSERT_FALSE(IS_ERR(inode));

	std::vector<u8> page;
	unsigned long flags;
	// A short block: its bytes, then zeros.
	EXPECT_EQ(read_page(inode, 0, &page, &flags), 0);
	std::vector<u8> want(4096, 0);
	std::fill(want.begin(), want.begin() + 100, 'a');
	EXPECT_EQ(page, want);
	EXPECT_TRUE(flags & (1UL << PG_uptodate));
	EXPECT_FALSE(flags & (1UL << PG_checked));
	// A node whose size is 0: an error page.
	log.clear();
	EXPECT_EQ(read_page(inode, 1, nullptr, &flags), -EINVAL);
	EXPECT_TRUE(log.contains(fmt("bad data node (block 1, inode %lu)", inum)));
	EXPECT_TRUE(log.contains(fmt("cannot read page 1 of inode %lu, error %ld", inum, -22)));
	EXPECT_TRUE(flags & (1UL << PG_error));
	EXPECT_FALSE(flags & (1UL << PG_uptodate));
	// A hole: zeros, marked checked, no message.
	log.clear();
	EXPECT_EQ(read_page(inode, 2, &page, &flags), 0);
	EXPECT_EQ(page, std::vector<u8>(4096, 0));
	EXPECT_TRUE(flags & (1UL << PG_checked));
	EXPECT_FALSE(log.contains("UBIFS error"));
	// The last block holds 4096 bytes, the size only 10 of them.
	EXPECT_EQ(read_page(inode, 3, &page), 0);
	want.assign(4096, 0);
	std::fill(want.begin(), want.begin() + 10, 'd');
	EXPECT_EQ(page, want);
	// Past the end: zeros without a lookup.
	EXPECT_EQ(read_page(inode, 9, &page, &flags), 0);
	EXPECT_TRUE(flags & (1UL << PG_checked));
	iput(inode);

	// A size of 4097 and a size of 4096 decompressing to less are bad too.
	inum = put_inode({S_IFREG | 0644, 0, -1, 2 * 4096});
	put_data(inum, 0, std::vector<u8>(4096, 'e'), 4097);
	put_data(inum, 1, std::vector<u8>(4095, 'f'), 4096);
	inode = ubifs_iget(sb, inum);
	ASSERT_FALSE(IS_ERR(inode));
	log.clear();
	EXPECT_EQ(read_page(inode, 0), -EINVAL);
	EXPECT_TRUE(log.contains(fmt("bad data node (block 0, inode %lu)", inum)));
	EXPECT_EQ(read_page(inode, 1), -EINVAL);
	EXPECT_TRUE(log.contains(fmt("bad data node (block 1, inode %lu)", inum)));
	iput(inode);
}

TEST_F(ubifs_read, bulk_read_starts_at_the_third_page_in_a_row)
{
	mount({"bulk_read"});
	ASSERT_TRUE(c->bulk_read);
	ASSERT_NE(c->bu.buf, nullptr);
	struct inode *inode = path_inode(sb, "long");
	ASSERT_NE(inode, nullptr);
	struct ubifs_inode *ui = ubifs_inode(inode);
	auto cached = [&](unsigned long index) {
		struct folio *f = filemap_get_folio(inode->i_map, index);
		if (IS_ERR_OR_NULL(f))
			return false;
		bool up = page_flag_test(&f->page, PG_uptodate);
		put_page(&f->page);
		return up;
	};
	auto read = [&](unsigned long index) {
		struct folio *f = read_cache_folio(inode->i_map, index, nullptr, nullptr);
		ASSERT_FALSE(IS_ERR(f));
		char want[32];
		snprintf(want, sizeof(want), "block %04lu of long\n", index);
		EXPECT_EQ(memcmp(folio_address(f), want, strlen(want)), 0) << index;
		put_page(&f->page);
	};
	read(0);
	read(1);
	EXPECT_FALSE(ui->bulk_read);
	EXPECT_FALSE(cached(2));
	read(2);
	EXPECT_TRUE(ui->bulk_read);
	// One read filled the pages after it that the collection covered.
	EXPECT_TRUE(cached(3));
	EXPECT_TRUE(cached(10));
	std::vector<u8> text = read_file(inode);
	EXPECT_EQ(text.size(), 40u * 4096);

	// Back to page 0: not in sequence, bulk read stops for the file.
	truncate_inode_pages(inode->i_map, 0);
	read(0);
	EXPECT_FALSE(ui->bulk_read);
	EXPECT_EQ(ui->read_in_a_row, 1u);
	iput(inode);
}

TEST_F(ubifs_read, an_empty_directory_lists_its_dots_and_ends)
{
	mount();
	dir_reader r(sb, "empty");
	auto first = r.read();
	ASSERT_EQ(first.size(), 2u);
	EXPECT_EQ(first[0].name, ".");
	EXPECT_EQ(first[0].pos, 0);
	EXPECT_EQ(first[1].name, "..");
	EXPECT_EQ(first[1].pos, 1);
	EXPECT_EQ(first[1].ino, 1u);
	EXPECT_EQ(r.f.f_pos, 2);
	EXPECT_TRUE(r.read().empty());
	EXPECT_EQ(ubifs_check_dir_empty(r.dir), 0);
	struct inode *full = path_inode(sb, "dir300");
	EXPECT_EQ(ubifs_check_dir_empty(full), -ENOTEMPTY);
	iput(full);
}

TEST_F(ubifs_read, a_one_entry_buffer_resumes_at_each_call)
{
	mount();
	std::vector<listed> all;
	{
		dir_reader r(sb, "dir300");
		for (int call = 0; call < 400 && r.f.f_pos != 2; call++) {
			auto one = r.read(1);
			ASSERT_LE(one.size(), 1u);
			all.insert(all.end(), one.begin(), one.end());
		}
		EXPECT_EQ(r.f.f_pos, 2);
	}
	ASSERT_EQ(all.size(), 302u);
	std::set<std::string> names;
	for (const listed &e : all)
		names.insert(e.name);
	EXPECT_EQ(names.size(), 302u) << "no entry twice";
	EXPECT_TRUE(names.count("entry000") && names.count("entry299"));
	for (size_t i = 2; i < all.size(); i++) {
		EXPECT_GT(all[i].pos, 2) << all[i].name;
		EXPECT_EQ(all[i].type, (unsigned int)DT_REG);
	}
}

TEST_F(ubifs_read, a_seek_to_a_hash_goes_on_from_that_entry)
{
	mount();
	std::vector<listed> all;
	{
		dir_reader r(sb, "");
		all = r.all();
	}
	// The two names with one hash share a position.
	std::map<loff_t, std::vector<std::string>> by_pos;
	for (const listed &e : all)
		by_pos[e.pos].push_back(e.name);
	size_t shared = 0;
	for (const auto &[pos, names] : by_pos)
		shared += names.size() == 2;
	EXPECT_EQ(shared, 1u);
	for (size_t k = 2; k < all.size(); k++) {
		dir_reader r(sb, "");
		r.f.f_pos = all[k].pos;
		auto rest = r.all();
		// A seek to a shared position starts at the first of its run.
		size_t first = k;
		while (first > 2 && all[first - 1].pos == all[k].pos)
			first--;
		ASSERT_EQ(rest.size(), all.size() - first) << all[k].name;
		EXPECT_EQ(rest[0].name, all[first].name);
	}
	// Positions no entry can have end the listing.
	dir_reader r(sb, "");
	r.f.f_pos = 0x20000000;
	EXPECT_TRUE(r.read().empty());
}

TEST_F(ubifs_read, a_seek_back_on_the_open_file_drops_its_cursor)
{
	mount();
	dir_reader r(sb, "dir300");
	auto first = r.read(10);
	ASSERT_EQ(first.size(), 10u);
	// Two calls on the same file: the second goes on from the cursor the first kept.
	auto next = r.read(1);
	ASSERT_EQ(next.size(), 1u);
	EXPECT_GT(next[0].pos, first[9].pos);
	r.f.f_mapping = r.dir->i_map;
	ASSERT_EQ(r.f.f_op->llseek(&r.f, first[5].pos, SEEK_SET), first[5].pos);
	auto again = r.read(3);
	ASSERT_EQ(again.size(), 3u);
	EXPECT_EQ(again[0].name, first[5].name);
	EXPECT_EQ(again[2].name, first[7].name);
}

// Inode flags show as statx attributes; the size is the UBIFS size, in whole blocks with the attribute bytes.
TEST_F(ubifs_read, stat_reports_flags_as_attributes)
{
	mount();
	unsigned long inum = put_inode({S_IFREG | 0644, 0, -1, 5000, UBIFS_APPEND_FL | UBIFS_COMPR_FL | UBIFS_IMMUTABLE_FL});
	struct inode *inode = ubifs_iget(sb, inum);
	ASSERT_FALSE(IS_ERR(inode));
	ubifs_inode(inode)->xattr_size = 4000;
	struct dentry d {};
	d.d_inode = inode;
	struct path p = {nullptr, &d};
	vfs_kstat st {};
	ASSERT_EQ(inode->i_op->getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS, 0), 0);
	EXPECT_EQ(st.attr_flags, 0x34u);
	EXPECT_EQ(st.attr_supported, 0x834u);
	EXPECT_EQ(st.size, 5000);
	EXPECT_EQ(st.blocks, 3u * 8) << "9000 bytes take 3 blocks";
	EXPECT_TRUE(inode->i_attr_flags & IFL_APPEND) << "the generic flags follow";
	EXPECT_TRUE(inode->i_attr_flags & IFL_IMMUTABLE);
	iput(inode);
}

TEST_F(ubifs_read, encrypted_files_do_not_open)
{
	mount();
	unsigned long inum = put_inode({S_IFREG | 0644, 0, -1, 0, UBIFS_CRYPT_FL});
	struct inode *inode = ubifs_iget(sb, inum);
	ASSERT_FALSE(IS_ERR(inode));
	struct file f {};
	EXPECT_EQ(inode->i_fops->open(inode, &f), -EOPNOTSUPP);
	iput(inode);
	struct inode *plain = path_inode(sb, "f4097");
	EXPECT_EQ(plain->i_fops->open(plain, &f), 0);
	iput(plain);
}

} // namespace
