// The whole file-system check: clean mkfs.ubifs images pass, and trees
// grown by hand in the index of an empty image (inode, entry, attribute
// and data nodes written to flash and inserted), or journals replayed into
// it, pass or fail with the first disagreement between what an inode node
// claims and what the other nodes imply, reported with the inode's dump.
// On a mounted volume an inode in the inode cache speaks for its node.
#include "index_test.h"
#include "jnl_builder.h"
#include "mount_test.h"

#include <zelvo/stat.h>

using namespace ubifstest;

namespace {

// A test calls start first, since the helpers take their sequence numbers from c, and then adds
// nodes one by one. The helpers write the counts and sizes they are given without comparing them,
// which is how a tree that contradicts itself is made.
struct fsck : index_suite {
	void start(const char *image)
	{
		load(image);
		struct ubifs_mst_node mst;
		ASSERT_EQ(ubifs_read_node(c, &mst, UBIFS_MST_NODE, UBIFS_MST_NODE_SZ, UBIFS_MST_LNUM, 0), 0);
		// Nothing is mounted here, so the two limits the check holds nodes against are taken from
		// the master node. Nodes made later use max_sqnum by default and so sit exactly at the
		// limit, which is allowed.
		c->highest_inum = (unsigned long)le64_to_cpu(mst.highest_inum);
		c->max_sqnum = le64_to_cpu(mst.ch.sqnum);
		c->dbg->chk_fs = 1;
	}
	void TearDown() override
	{
		// c is null when loading an image failed. The global switch is cleared in either case, so
		// that it does not leak into later tests.
		if (c)
			c->dbg->chk_fs = 0;
		ubifs_dbg.chk_fs = 0;
		index_suite::TearDown();
	}

	// Writes a sealed node to flash and points the index at it.
	void put(std::vector<u8> &n, const union ubifs_key &key, const char *name = nullptr)
	{
		// The callers fill in the whole node before this point; a field changed after the write
		// would not reach the flash.
		seal(n);
		int offs = write_leaf(n.data(), (int)n.size());
		// Different names can hash to the same key, so entries go into the index together with
		// their name; inode and data keys are unique without one.
		if (name) {
			struct ubifs_entry_name nm = {name, (int)strlen(name)};
			ASSERT_EQ(ubifs_tnc_insert_name(c, &key, leaf_leb, offs, (int)n.size(), &nm), 0);
		} else {
			ASSERT_EQ(ubifs_tnc_insert(c, &key, leaf_leb, offs, (int)n.size()), 0);
		}
	}
	void inode(unsigned long inum, u32 mode, unsigned nlink, long long size, unsigned xcnt = 0, unsigned xsz = 0,
		   unsigned xnms = 0, int data_len = 0)
	{
		// Inline data, such as an attribute's value, follows the fixed part of the inode node, so
		// the node grows by data_len.
		std::vector<u8> n = make_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ + data_len, c->max_sqnum);
		auto *ino = (struct ubifs_ino_node *)n.data();
		union ubifs_key key = ino_key(inum);
		key_write(c, &key, ino->key);
		ino->mode = cpu_to_le32(mode);
		ino->nlink = cpu_to_le32(nlink);
		ino->size = cpu_to_le64((u64)size);
		ino->xattr_cnt = cpu_to_le32(xcnt);
		ino->xattr_size = cpu_to_le32(xsz);
		ino->xattr_names = cpu_to_le32(xnms);
		ino->data_len = cpu_to_le32((u32)data_len);
		put(n, key);
	}
	void root(unsigned nlink, long long size) { inode(UBIFS_ROOT_INO, S_IFDIR | 0755, nlink, size); }
	// Entry type 0 file, 1 directory; an attribute entry when xent.
	void entry(unsigned long parent, const char *name, unsigned long inum, int type = 0, bool xent = false,
		   u64 sqnum = 0)
	{
		int nlen = (int)strlen(name);
		// The name is stored with a terminating NUL, hence the extra byte that nlen does not
		// count. A sqnum of 0 stands for the highest one allowed.
		std::vector<u8> n = make_node(xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ + nlen + 1,
					      sqnum ? sqnum : c->max_sqnum);
		auto *d = (struct ubifs_dent_node *)n.data();
		u32 hash = c->key_hash(name, nlen);
		// The parameter xent hides the method of the same name, so the method is called through
		// this.
		union ubifs_key key = xent ? this->xent(parent, hash) : dent(parent, hash);
		key_write(c, &key, d->key);
		d->inum = cpu_to_le64(inum);
		d->type = (u8)type;
		d->nlen = cpu_to_le16((u16)nlen);
		memcpy(d->name, name, (size_t)nlen);
		put(n, key, name);
	}
	void block(unsigned long inum, unsigned int blk, int len, u64 sqnum = 0)
	{
		std::vector<u8> n = make_node(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + len, sqnum ? sqnum : c->max_sqnum);
		auto *dn = (struct ubifs_data_node *)n.data();
		union ubifs_key key = data(inum, blk);
		key_write(c, &key, dn->key);
		// The block is stored uncompressed, so its size in the file equals the bytes that follow
		// the node's header.
		dn->size = cpu_to_le32((u32)len);
		dn->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
		put(n, key);
	}
	// In inode() a local pointer named ino hides the key method ino(), which is therefore reached
	// through this one.
	union ubifs_key ino_key(unsigned long inum) { return ino(inum); }
};

TEST_F(fsck, clean_images_from_mkfs_pass)
{
	for (const char *image : {UBIFS_IMAGE_INDEX, UBIFS_IMAGE_NOR}) {
		v.reset();
		// Cleared along with the volume: if the next load fails, TearDown must find null and not
		// the pointer of the previous image.
		c = nullptr;
		start(image);
		EXPECT_EQ(dbg_verify_filesystem(c), 0) << image << "\n" << log.joined();
		EXPECT_FALSE(log.contains("failed")) << log.joined();
	}
}

struct fsck_row {
	const char *what;
	std::function<void(fsck &)> build;
	int err;
	// A row that expects 0 leaves this empty, and the log must then be empty as well.
	std::vector<std::string> lines; // what the log must show, in any order
};

// A file 70 named "a" and "b" in the root: two 1-byte names grow the root by 64 each.
static void two_links(fsck &t, unsigned nlink)
{
	t.inode(70, S_IFREG | 0644, nlink, 0);
	t.entry(1, "a", 70);
	t.entry(1, "b", 70);
	// A directory's size is its own 160 bytes plus, for each entry, the 56-byte header, the name
	// and its NUL rounded up to 8: 56 + 1 + 1 = 58 gives 64. The link count stays 2, as files add
	// no link to their parent.
	t.root(2, 160 + 64 + 64);
}

// File 72 "f" with attribute "user.x" (6 bytes) whose inode 73 holds 10 bytes: 6 name bytes, 64 + 176 = 240.
static void one_xattr(fsck &t, unsigned cnt, unsigned sz, unsigned nms)
{
	// The last three arguments are what the host inode claims, while the nodes below stay the same
	// in each row. The true size is the entry, 56 + 6 + 1 = 63 rounded to 64, plus the attribute's
	// inode, 160 + 10 = 170 rounded to 176.
	t.inode(72, S_IFREG | 0644, 1, 0, cnt, sz, nms);
	t.entry(1, "f", 72);
	// The entry's parent is the file that owns the attribute, not a directory, so it adds nothing
	// to the root's size.
	t.entry(72, "user.x", 73, 0, true);
	t.inode(73, S_IFREG | 0644, 1, 10, 0, 0, 0, 10);
	t.root(2, 224);
}

// Block 0 of len bytes covers the offsets 0 to len - 1, so 4096 bytes fit a size of 4096 and
// overrun one of 4095 by a single byte.
static void file_of(fsck &t, long long size, int len)
{
	t.inode(74, S_IFREG | 0644, 1, size);
	t.entry(1, "data", 74);
	t.block(74, 0, len);
	t.root(2, 160 + 64);
}

// Stops before the LEB number, which depends on where the node was written.
static const std::string dump_70 = "dump of the inode 70 sitting in LEB";

TEST_F(fsck, each_disagreement_fails_with_its_message_and_the_inode_dump)
{
	// The check stops at its first disagreement, so each failing row breaks one thing and keeps
	// the rest of the tree consistent; otherwise another message could come first.
	const std::vector<fsck_row> rows = {
		{"a file with two entries and nlink 2", [](fsck &t) { two_links(t, 2); }, 0, {}},
		{"a file with two entries and nlink 1",
		 [](fsck &t) { two_links(t, 1); },
		 -EINVAL,
		 {"inode 70 nlink is 1, but calculated nlink is 2", dump_70, "file-system check failed with error -22"}},
		{"a directory with two entries",
		 [](fsck &t) {
			 t.inode(71, S_IFDIR | 0755, 2, 160);
			 t.entry(1, "d1", 71, 1);
			 t.entry(1, "d2", 71, 1);
			 // Both entries are of directory type, so the root's count is 2 + 2 = 4. With the root
			 // correct, the doubly named directory is what remains to be reported.
			 t.root(4, 160 + 64 + 64);
		 },
		 -EINVAL,
		 {"directory inode 71 has 2 direntries which refer it, but should be 1",
		  "dump of the inode 71 sitting in LEB"}},
		{"a subdirectory with a 9-byte name: 72 bytes and a link",
		 [](fsck &t) {
			 t.inode(71, S_IFDIR | 0755, 2, 160);
			 t.entry(1, "ninebytes", 71, 1);
			 // 56 + 9 + 1 = 66 rounds up to 72, the first name length in this table that leaves
			 // the 64-byte step.
			 t.root(3, 160 + 72);
		 },
		 0,
		 {}},
		{"a directory size 8 too large",
		 [](fsck &t) {
			 t.inode(71, S_IFDIR | 0755, 2, 168);
			 t.entry(1, "d", 71, 1);
			 t.root(3, 224);
		 },
		 -EINVAL,
		 {"directory inode 71 size is 168, but calculated size is 160"}},
		{"a parent that does not count its subdirectory",
		 [](fsck &t) {
			 t.inode(71, S_IFDIR | 0755, 2, 160);
			 t.entry(1, "d", 71, 1);
			 t.root(2, 224);
		 },
		 -EINVAL,
		 {"directory inode 1 nlink is 2, but calculated nlink is 3", "dump of the inode 1 sitting in LEB"}},
		{"an entry naming the root",
		 [](fsck &t) {
			 t.entry(1, "up", 1, 1);
			 // The entry is of directory type and adds a link to its parent, here the root itself,
			 // so 3 keeps the link count from being the complaint.
			 t.root(3, 224);
		 },
		 -EINVAL,
		 {"root inode 1 has non-zero (1) direntries which refer it"}},
		{"an attribute of a 6-byte name and a 10-byte value", [](fsck &t) { one_xattr(t, 1, 240, 6); }, 0, {}},
		{"attribute size 232",
		 [](fsck &t) { one_xattr(t, 1, 232, 6); },
		 -EINVAL,
		 {"inode 72 has xattr size 232, but calculated size is 240"}},
		{"attribute count 2",
		 [](fsck &t) { one_xattr(t, 2, 240, 6); },
		 -EINVAL,
		 {"inode 72 has 2 xattrs, but calculated count is 1"}},
		{"attribute names 5",
		 [](fsck &t) { one_xattr(t, 1, 240, 5); },
		 -EINVAL,
		 {"inode 72 has xattr names' size 5, but calculated names' size is 6"}},
		{"a full block in a file of 4096 bytes", [](fsck &t) { file_of(t, 4096, 4096); }, 0, {}},
		{"a full block in a file of 4095 bytes",
		 [](fsck &t) { file_of(t, 4095, 4096); },
		 -EINVAL,
		 {"is not within inode size 4095", "dump of node at LEB"}},
		{"an entry at the highest sequence number + 1",
		 [](fsck &t) {
			 t.inode(70, S_IFREG | 0644, 1, 0);
			 t.entry(1, "a", 70, 0, false, t.c->max_sqnum + 1);
			 t.root(2, 224);
		 },
		 -EINVAL,
		 {"too high sequence number, max. is ", "dump of node at LEB"}},
		{"an entry naming a missing inode",
		 [](fsck &t) {
			 t.entry(1, "a", 99);
			 t.root(2, 224);
		 },
		 -ENOENT,
		 {"inode 99 not found in index",
		  "error -2 while processing entry node and trying to find inode node 99"}},
		{"an inode above the highest number",
		 [](fsck &t) {
			 t.inode(t.c->highest_inum + 1, S_IFREG | 0644, 0, 0);
		 },
		 -EINVAL,
		 {"too high inode number, max. is ", "error -22 while adding inode node"}},
		{"an entry node of the bare header, without even its name's NUL",
		 [](fsck &t) {
			 t.inode(70, S_IFREG | 0644, 1, 0);
			 // The node ends where the name would begin. The key is still made from the hash of
			 // "a", and the index is given that name, so the node is found and its own length is
			 // what fails.
			 std::vector<u8> n = make_node(UBIFS_DENT_NODE, UBIFS_DENT_NODE_SZ, t.c->max_sqnum);
			 auto *d = (struct ubifs_dent_node *)n.data();
			 union ubifs_key key = t.dent(1, t.c->key_hash("a", 1));
			 key_write(t.c, &key, d->key);
			 d->inum = cpu_to_le64(70);
			 t.put(n, key, "a");
			 t.root(2, 224);
		 },
		 -EINVAL,
		 {"bad directory entry node"}},
		{"a leaf shorter than a node's common header",
		 [](fsck &t) {
			 union ubifs_key key = t.ino_key(70);
			 // No node is written for this key: the length in the index, 24 - 1 = 23, is refused
			 // by itself.
			 ASSERT_EQ(ubifs_tnc_insert(t.c, &key, t.leaf_leb, 0, UBIFS_CH_SZ - 1), 0);
		 },
		 -EINVAL,
		 {"bad leaf length 23"}},
		{"an entry of unknown type",
		 [](fsck &t) {
			 t.inode(70, S_IFREG | 0644, 1, 0);
			 // The entry types UBIFS defines run from 0 to 6, so 7 is the first unknown one.
			 t.entry(1, "a", 70, 7);
			 t.root(2, 224);
		 },
		 -EINVAL,
		 {"dump of node at LEB"}},
	};
	for (const fsck_row &row : rows) {
		SCOPED_TRACE(row.what);
		v.reset();
		c = nullptr;
		start(UBIFS_IMAGE_EMPTY);
		// Must follow start, which sets the limit from the master node. At 100, the inodes 70 to
		// 74 are within range and the missing 99 fails as missing, while highest_inum + 1 gives
		// 101.
		c->highest_inum = 100;
		row.build(*this);
		// Cleared after the tree is built, so that the lines compared come from the check itself.
		log.clear();
		EXPECT_EQ(dbg_verify_filesystem(c), row.err) << log.joined();
		for (const std::string &l : row.lines)
			EXPECT_TRUE(log.contains(l.c_str())) << l << "\n" << log.joined();
		// A bad medium is reported, never taken for a fault of the code.
		EXPECT_FALSE(log.contains("UBIFS assert failed")) << log.joined();
		if (!row.err)
			EXPECT_EQ(log.joined(), "");
	}
}

TEST_F(fsck, the_check_runs_only_with_a_switch_on)
{
	start(UBIFS_IMAGE_EMPTY);
	c->highest_inum = 100;
	// A tree known to fail, so a result of 0 proves that the check did not run. The volume's own
	// switch, turned on by start, is put off first; afterwards the global one is enough alone.
	two_links(*this, 1);
	c->dbg->chk_fs = 0;
	log.clear();
	EXPECT_EQ(dbg_verify_filesystem(c), 0);
	EXPECT_EQ(log.joined(), "");
	ubifs_dbg.chk_fs = 1;
	EXPECT_EQ(dbg_verify_filesystem(c), -EINVAL);
}

// Journals made by the journal builder and replayed as mount does, then checked.
struct fsck_replayed : fsck {
	void TearDown() override
	{
		if (c) {
			// Released while c still exists, since the base class takes the volume down
			// afterwards.
			free_buds(c);
			kfree(c->mst_node);
			c->mst_node = nullptr;
		}
		fsck::TearDown();
	}
};

struct replay_row {
	const char *what;
	// Used for files; a directory gets 2 whatever stands here, so that its doubled entry is the
	// sole disagreement.
	unsigned int nlink;
	bool dir;
	int err;
	const char *line;
};

TEST_F(fsck_replayed, replayed_links_are_counted_from_the_journal)
{
	const replay_row rows[] = {
		{"a file named twice with nlink 2", 2, false, 0, nullptr},
		{"a file named twice with nlink 1", 1, false, -EINVAL, "inode 70 nlink is 1, but calculated nlink is 2"},
		{"a directory named twice", 2, true, -EINVAL,
		 "directory inode 70 has 2 direntries which refer it, but should be 1"},
	};
	for (const replay_row &row : rows) {
		SCOPED_TRACE(row.what);
		// From the second row on, the previous row's replay is released as in TearDown before its
		// volume goes.
		if (c) {
			free_buds(c);
			kfree(c->mst_node);
			c->mst_node = nullptr;
		}
		v.reset();
		c = nullptr;
		load(UBIFS_IMAGE_EMPTY);
		ASSERT_EQ(replay_ready(*v), 0) << log.joined();
		c->lst = sum_tree(c);
		c->dbg->chk_fs = 1;
		jnl_builder j(c);
		int lnum = c->leb_cnt - 2;
		j.bud(BASEHD, lnum, 0);
		// The inode, then its two names, then the root grown by two 1-byte names.
		std::vector<u8> n((size_t)UBIFS_INO_NODE_SZ, 0);
		auto *node = (struct ubifs_ino_node *)n.data();
		union ubifs_key key = ino(70);
		node->ch.node_type = UBIFS_INO_NODE;
		key_write(c, &key, node->key);
		node->nlink = cpu_to_le32(row.dir ? 2 : row.nlink);
		node->size = cpu_to_le64(row.dir ? 160 : 0);
		node->mode = cpu_to_le32(row.dir ? (S_IFDIR | 0755) : (S_IFREG | 0644));
		j.node(lnum, n);
		j.dent(lnum, 1, "a", 70, row.dir ? 1 : 0);
		j.dent(lnum, 1, "b", 70, row.dir ? 1 : 0);
		// The same buffer now becomes the root's inode node: key, link count, size and mode are
		// replaced, and the node type stays.
		key = ino(1);
		key_write(c, &key, node->key);
		// Two entries of directory type add two links to the root's own 2; two file entries add
		// none.
		node->nlink = cpu_to_le32(row.dir ? 4 : 2);
		node->size = cpu_to_le64(160 + 64 + 64);
		node->mode = cpu_to_le32(S_IFDIR | 0755);
		j.node(lnum, n);
		ASSERT_EQ(j.write(), 0);
		ASSERT_EQ(ubifs_replay_journal(c), 0) << log.joined();

		log.clear();
		EXPECT_EQ(dbg_verify_filesystem(c), row.err) << log.joined();
		if (row.line)
			EXPECT_TRUE(log.contains(row.line)) << log.joined();
	}
}

// A mounted read-only tree (devices, links, holes, colliding names) and its inode cache.
struct fsck_mounted : mount_suite {
	void TearDown() override
	{
		ubifs_dbg.chk_fs = 0;
		mount_suite::TearDown();
	}
};

TEST_F(fsck_mounted, a_cached_inode_is_believed_before_its_node)
{
	ubifs_volume *v = ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi" + std::to_string(v->ubi_num) + ":rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	ubifs_dbg.chk_fs = 1;
	EXPECT_EQ(dbg_verify_filesystem(c), 0) << log.joined();

	// Two names on flash; one more link in memory is what the check compares.
	struct inode *hostname = path_inode(sb, "etc/hostname");
	ASSERT_NE(hostname, nullptr);
	ASSERT_EQ(hostname->i_nlink, 2u);
	// Changes the inode in memory alone; the node on flash still says 2. The reference from
	// path_inode keeps the inode in the cache during the check and is dropped at the end.
	set_nlink(hostname, 3);
	log.clear();
	EXPECT_EQ(dbg_verify_filesystem(c), -EINVAL);
	EXPECT_TRUE(log.contains("inode " + std::to_string(hostname->i_number) +
				 " nlink is 3, but calculated nlink is 2"))
		<< log.joined();
	// Put back before the next part, whose final check must pass again.
	set_nlink(hostname, 2);
	iput(hostname);

	// 4097 bytes: the second block's node ends one byte past a cached size of 4096.
	struct inode *f = path_inode(sb, "f4097");
	ASSERT_NE(f, nullptr);
	// The second block holds the one byte at offset 4096 and so ends at 4097. Restoring the size
	// and checking once more shows that the cached value caused the failure.
	ubifs_inode(f)->ui_size = 4096;
	log.clear();
	EXPECT_EQ(dbg_verify_filesystem(c), -EINVAL);
	EXPECT_TRUE(log.contains("is not within inode size 4096")) << log.joined();
	ubifs_inode(f)->ui_size = 4097;
	EXPECT_EQ(dbg_verify_filesystem(c), 0) << log.joined();
	iput(f);
}

} // namespace
