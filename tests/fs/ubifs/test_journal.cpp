// The journal writers over the mkfs.ubifs NOR index image as a read-write
// mount leaves it (log head after the commit-start node, buds taken from
// the properties, an index to point at the new nodes): node orders and
// group types, the offsets the index gets, dirt counted at once, the sync
// rule, truncation cutting the new last block, and the writer's read-only
// switch when it refuses to go on. The index is read back from flash after
// a commit drops the cache.
#include "rw_test.h"
#include "support/kboot.h"

#include <zelvo/rwsem.h>
#include <zelvo/stat.h>
#include <zelvo/user_namespace.h>

using namespace ubifstest;

namespace {

// The file system's inode with the generic one embedded in it. i() hands out the inner inode, from
// which ubifs_inode() gets back to the outer one, so the two share one lifetime.
struct test_inode {
	struct ubifs_inode ui = {};
	struct inode *i() { return &ui.vfs_inode; }
};

// Fixture for the journal writers. A test builds inodes in memory, calls a writer, then checks the
// result from three sides: the index through find(), the head's position through its write buffer,
// and the bytes on flash through v->leb(), which need the buffer synced first.
struct journal : rw_suite {
	struct super_block sb = {};
	// Owns the inodes that inode() hands out as raw pointers. Each is allocated on its own, so
	// those pointers stay valid when the vector grows.
	std::vector<std::unique_ptr<test_inode>> inodes;

	void SetUp() override
	{
		rw_suite::SetUp();
		load_rw(UBIFS_IMAGE_INDEX);
		mutex_init(&c->write_reserve_mutex);
		// One dirty inode is budgeted as one inode node, 160 bytes; the truncation test charges
		// the same amount by hand and expects it back.
		c->bi.inode_budget = UBIFS_INO_NODE_SZ;
		c->max_sqnum += 1000;
		// The super block the inodes belong to.
		sb.s_user_ns = &init_user_ns;
		init_rwsem(&sb.s_umount);
		c->vfs_sb = &sb;
	}
	void TearDown() override
	{
		// inode() returns with ui_mutex held and the tests do not release it, so the locks are
		// dropped here, before the inodes are destroyed with the fixture.
		for (auto &t : inodes)
			if (mutex_is_locked(&t->ui.ui_mutex))
				mutex_unlock(&t->ui.ui_mutex);
		rw_suite::TearDown();
	}
	// An in-memory inode of the mount, its ui_mutex held as the callers hold it.
	struct inode *inode(unsigned long inum, umode_t mode, unsigned int nlink = 1)
	{
		auto t = std::make_unique<test_inode>();
		struct inode *i = t->i();
		i->i_number = inum;
		i->i_mode = mode;
		i->i_nlink = nlink;
		i->i_super = &sb;
		i->i_ctime_ts.tv_sec = 1700000000;
		// Every inode takes a fresh sequence number from the mount's counter, the same counter
		// data_node() draws on.
		t->ui.creat_sqnum = ++c->max_sqnum;
		// A directory starts at the size of its own inode node, 160, before any entry is counted.
		// Only ui_size is set here; a test that needs i_size sets both.
		t->ui.ui_size = S_ISDIR(mode) ? UBIFS_INO_NODE_SZ : 0;
		mutex_init(&t->ui.ui_mutex);
		mutex_lock(&t->ui.ui_mutex);
		// Moving the pointer does not move the inode, so i remains valid after t has been emptied.
		inodes.push_back(std::move(t));
		return i;
	}
	struct ubifs_inode *ui(struct inode *i) { return ubifs_inode(i); }
	struct ubifs_wbuf *base() { return v->wbuf(BASEHD); }
	// The branch of key in the index, or all zero.
	leaf find(const union ubifs_key &k)
	{
		// A leaf is five words: two of key, then LEB, offset and length. No node has length 0, so
		// find(k)[4] == 0 means the key is not in the index.
		for (const leaf &l : walk())
			if (l[0] == k.words[0] && l[1] == k.words[1])
				return l;
		return {};
	}
	// offs counts from the start of the bytes read, not from the start of the LEB: the tests read
	// from the group's first node on, so offset 0 is that node.
	const struct ubifs_ch *ch(const std::vector<u8> &leb, int offs)
	{
		return (const struct ubifs_ch *)(leb.data() + offs);
	}
	// An uncompressed data node of block blk of inum holding size bytes, written and indexed.
	leaf data_node(unsigned long inum, unsigned int blk, int size)
	{
		std::vector<u8> n = make_node(UBIFS_DATA_NODE, UBIFS_DATA_NODE_SZ + size, ++c->max_sqnum);
		auto *dn = (struct ubifs_data_node *)n.data();
		union ubifs_key k = data(inum, blk);
		key_write(c, &k, dn->key);
		dn->size = cpu_to_le32((u32)size);
		// The pattern depends on the block number too, so bytes taken from the wrong block would
		// not compare equal.
		for (int i = 0; i < size; i++)
			dn->data[i] = (u8)(i * 7 + blk);
		// The header's checksum covers the contents, so the node is sealed only after the last
		// byte is filled in.
		seal(n);
		int offs = write_leaf(n.data(), (int)n.size());
		// Inserting a key that is already indexed replaces its branch. The truncation tests rely
		// on this to swap block 1 for another node.
		EXPECT_EQ(ubifs_tnc_insert(c, &k, leaf_leb, offs, (int)n.size()), 0);
		return {k.words[0], k.words[1], (u32)leaf_leb, (u32)offs, (u32)n.size()};
	}
};

// The group's layout in numbers: the entry is 56 + 1 name byte + its NUL = 58, padded to 64; the
// file's inode follows at 64 and the directory's at 64 + 160 = 224, ending at 384. The index holds
// the unpadded length, 58, while the offsets step by the padded one.
TEST_F(journal, creating_a_writes_one_group_of_entry_inode_and_directory_and_indexes_each_at_its_offset)
{
	struct inode *dir = inode(UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
	struct inode *file = inode(5065, S_IFREG | 0644);
	// The caller has already grown the directory by the padded entry, 160 + 64 = 224; the
	// directory's inode node must carry that size.
	ui(dir)->ui_size = dir->i_size = UBIFS_INO_NODE_SZ + 64;
	struct ubifs_entry_name nm = {"a", 1};

	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, file, 0, 0), 0) << log.joined();
	int lnum = base()->lnum;
	ASSERT_GE(lnum, c->main_first);
	// Both inodes are recorded for a later fsync.
	EXPECT_EQ(base()->next_ino, 2);

	union ubifs_key dk;
	dent_key_init(c, &dk, UBIFS_ROOT_INO, "a", 1);
	leaf e = find(dk), in = find(ino(5065)), d = find(ino(UBIFS_ROOT_INO));
	int start = (int)e[3];
	EXPECT_EQ(e[2], (u32)lnum);
	// The end of the buffered data is the head's position after the write, so this holds wherever
	// the head started and shows that nothing follows the group.
	EXPECT_EQ(base()->offs + base()->used, start + 384);
	EXPECT_EQ(e[4], 58u);
	EXPECT_EQ(in[3], (u32)start + 64);
	EXPECT_EQ(in[4], 160u);
	EXPECT_EQ(d[3], (u32)start + 224);
	EXPECT_EQ(d[4], 160u);

	// The tail of the group may still be in the write buffer; without the sync the read from flash
	// below could miss it.
	ASSERT_EQ(ubifs_wbuf_sync_nolock(base()), 0);
	std::vector<u8> leb = v->leb(lnum, start, 384);
	EXPECT_EQ(ch(leb, 0)->node_type, UBIFS_DENT_NODE);
	EXPECT_EQ(ch(leb, 0)->group_type, UBIFS_IN_NODE_GROUP);
	EXPECT_EQ(ch(leb, 64)->node_type, UBIFS_INO_NODE);
	EXPECT_EQ(ch(leb, 64)->group_type, UBIFS_IN_NODE_GROUP);
	EXPECT_EQ(ch(leb, 224)->node_type, UBIFS_INO_NODE);
	EXPECT_EQ(ch(leb, 224)->group_type, UBIFS_LAST_OF_NODE_GROUP);
	// The sequence numbers must rise in the order of the nodes, as replay applies them by number.
	EXPECT_LT(le64_to_cpu(ch(leb, 0)->sqnum), le64_to_cpu(ch(leb, 224)->sqnum));
	const auto *dent = (const struct ubifs_dent_node *)leb.data();
	EXPECT_EQ(le64_to_cpu(dent->inum), 5065u);
	EXPECT_EQ(dent->type, UBIFS_ITYPE_REG);
	EXPECT_EQ(le16_to_cpu(dent->nlen), 1);
	// Two bytes are compared, so the terminating NUL behind the name is checked as well.
	EXPECT_EQ(memcmp(dent->name, "a", 2), 0);
	const auto *dino = (const struct ubifs_ino_node *)(leb.data() + 224);
	EXPECT_EQ(le64_to_cpu(dino->size), (u64)UBIFS_INO_NODE_SZ + 64);
	EXPECT_EQ(le32_to_cpu(dino->nlink), 2u);
	for (int offs : {0, 64, 224})
		EXPECT_EQ(ubifs_check_node(c, leb.data() + offs, 384 - offs, lnum, start + offs, 0, 1), 0) << offs;

	// The log named the new bud; after a commit the index reads back from flash.
	EXPECT_NE(ubifs_search_bud(c, lnum), nullptr);
	// A commit writes the index but leaves the leaf nodes where they are, so the list read from
	// flash must equal this one exactly, offsets included.
	std::vector<leaf> before = walk();
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	drop_cache();
	EXPECT_EQ(walk(), before);
}

// One truncation and its expected outcome. Blocks are 4096 bytes, and the new last block is
// rewritten only if the new size falls inside it and it stores more than is kept.
struct trunc_row {
	const char *what;
	long long old_size, new_size;
	int blocks;	  // data nodes before: block b holds min(4096, old_size - 4096 b)
	int cut;	  // stored bytes of the rewritten last block, or -1: none written
	unsigned keep;	  // blocks left in the index
};

// For 10000 to 5000 the blocks hold 4096, 4096 and 1808 bytes. 5000 - 4096 = 904, so block 1 is
// rewritten with 904 bytes, block 2 leaves the index and two remain. For 8192 to 4096 the
// remainder is 0, so no data node is written.
TEST_F(journal, truncation_writes_inode_and_truncation_node_and_rewrites_a_cut_last_block_only)
{
	const trunc_row rows[] = {
		{"10000 to 5000: block 1 keeps 904 bytes, block 2 goes", 10000, 5000, 3, 904, 2},
		{"8192 to 4096: whole blocks, block 1 goes", 8192, 4096, 2, -1, 1},
		{"5000 to 4500: block 1 holds less than it keeps", 5000, 4500, 2, -1, 2},
		{"10000 to 0: every block goes", 10000, 0, 3, -1, 0},
	};
	unsigned long inum = 5070;
	for (const trunc_row &r : rows) {
		// A new inode number for each row keeps the blocks of earlier rows out of the counts
		// below.
		inum++;
		struct inode *f = inode(inum, S_IFREG | 0644);
		for (int b = 0; b < r.blocks; b++)
			data_node(inum, (unsigned)b, (int)min(4096LL, r.old_size - 4096LL * b));
		// Picks the 5000 to 4500 row by the first character of its text, so rewording a row can
		// change what it tests. The new size keeps 4500 - 4096 = 404 bytes of block 1, and the
		// replacement node stores only 300.
		if (r.what[0] == '5')
			// Block 1 stores fewer bytes than the new size keeps of it: nothing to cut.
			data_node(inum, 1, 300);
		// The inode carries the new size before the call; the old size reaches the writer only as
		// an argument.
		ui(f)->ui_size = f->i_size = r.new_size;
		// The inode is made dirty together with its budget, as a dirty inode holds one. The
		// truncation writes the inode, so it must clear the flag and return the budget, bringing
		// dd_growth back to 0.
		ui(f)->dirty = 1;
		c->bi.dd_growth += UBIFS_INO_NODE_SZ;

		ASSERT_EQ(ubifs_jnl_truncate(c, f, r.old_size, r.new_size), 0) << r.what << log.joined();
		int lnum = base()->lnum;
		// 216 is the inode node, 160, plus the truncation node, 56. In the first row the data node
		// adds 48 + 904, which makes 1168.
		int len = 216 + (r.cut >= 0 ? UBIFS_DATA_NODE_SZ + r.cut : 0);
		// The inode node comes first: the group ends len bytes on.
		leaf in = find(ino(inum));
		int start = (int)in[3];
		EXPECT_EQ(base()->offs + base()->used, start + ALIGN(len, 8)) << r.what;
		EXPECT_FALSE(ui(f)->dirty) << r.what;
		EXPECT_EQ(c->bi.dd_growth, 0) << r.what;
		EXPECT_EQ(ui(f)->synced_i_size, r.new_size) << r.what;

		EXPECT_EQ(in[2], (u32)lnum) << r.what;
		EXPECT_EQ(in[4], 160u) << r.what;
		unsigned left = 0;
		// Counts over all the old blocks, so a block dropped by mistake shows as well as one left
		// behind.
		for (int b = 0; b < r.blocks; b++)
			left += find(data(inum, (unsigned)b))[4] != 0;
		EXPECT_EQ(left, r.keep) << r.what;

		ASSERT_EQ(ubifs_wbuf_sync_nolock(base()), 0);
		std::vector<u8> leb = v->leb(lnum, start, len);
		EXPECT_EQ(ch(leb, 0)->node_type, UBIFS_INO_NODE) << r.what;
		EXPECT_EQ(ch(leb, 0)->group_type, UBIFS_IN_NODE_GROUP) << r.what;
		const auto *trun = (const struct ubifs_trun_node *)(leb.data() + 160);
		EXPECT_EQ(trun->ch.node_type, UBIFS_TRUN_NODE) << r.what;
		EXPECT_EQ(le32_to_cpu(trun->inum), (u32)inum) << r.what;
		EXPECT_EQ((long long)le64_to_cpu(trun->old_size), r.old_size) << r.what;
		EXPECT_EQ((long long)le64_to_cpu(trun->new_size), r.new_size) << r.what;
		// The last-of-group mark moves with the group's end: it sits on the truncation node unless
		// a data node follows.
		EXPECT_EQ(trun->ch.group_type, r.cut >= 0 ? UBIFS_IN_NODE_GROUP : UBIFS_LAST_OF_NODE_GROUP) << r.what;
		if (r.cut >= 0) {
			const auto *dn = (const struct ubifs_data_node *)(leb.data() + 216);
			// 5000 / 4096 = 1: the rewritten block keeps its key, and the index must now point at
			// the copy inside this group.
			leaf b = find(data(inum, (unsigned)(r.new_size / 4096)));
			EXPECT_EQ(b[2], (u32)lnum) << r.what;
			EXPECT_EQ(b[3], (u32)start + 216) << r.what;
			EXPECT_EQ(b[4], (u32)(UBIFS_DATA_NODE_SZ + r.cut)) << r.what;
			EXPECT_EQ(le32_to_cpu(dn->size), (u32)r.cut) << r.what;
			EXPECT_EQ(dn->ch.group_type, UBIFS_LAST_OF_NODE_GROUP) << r.what;
			// The last byte kept, still with block 1's pattern. For 904 bytes it is (903 * 7 + 1)
			// mod 256 = 178.
			EXPECT_EQ(dn->data[r.cut - 1], (u8)((r.cut - 1) * 7 + 1)) << r.what;
			EXPECT_EQ(ubifs_check_node(c, dn, UBIFS_DATA_NODE_SZ + r.cut, lnum, start + 216, 0, 1), 0);
		}
	}
	EXPECT_EQ(verify(), 0) << log.joined();
	std::vector<leaf> before = walk();
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	drop_cache();
	EXPECT_EQ(walk(), before);
}

// The new size 4100 keeps 4 bytes of block 1, so the old node has to be looked at before it can be
// cut. The refusal must come before space is reserved, which leaves the mount writable.
TEST_F(journal, truncation_refuses_a_data_node_of_impossible_size_without_writing)
{
	struct inode *f = inode(5090, S_IFREG | 0644);
	data_node(5090, 0, 4096);
	leaf bad = data_node(5090, 1, 100);
	// Its size field claims more than a block.
	std::vector<u8> n = v->leb((int)bad[2], (int)bad[3], (int)bad[4]);
	((struct ubifs_data_node *)n.data())->size = cpu_to_le32(4097);
	// Sealed again after the change, so that the node fails on its size field and not on its
	// checksum.
	seal(n);
	int offs = write_leaf(n.data(), (int)n.size());
	union ubifs_key k = data(5090, 1);
	ASSERT_EQ(ubifs_tnc_insert(c, &k, leaf_leb, offs, (int)n.size()), 0);
	ui(f)->ui_size = 4100;
	EXPECT_EQ(ubifs_jnl_truncate(c, f, 4196, 4100), -EUCLEAN);
	EXPECT_TRUE(log.contains("bad data node (block 1, inode 5090)")) << log.joined();
	// The base head has no LEB until the first reservation, so -1 proves that none was made.
	EXPECT_EQ(base()->lnum, -1) << "nothing reserved";
	EXPECT_FALSE(c->ro_error);
}

// Host and attribute inodes go out as one group. Whether the buffer is empty afterwards tells a
// synced write from one left for fsync, which works only if the group does not fill the buffer by
// itself.
TEST_F(journal, an_attribute_change_is_synced_for_a_synchronous_host_and_recorded_for_fsync_otherwise)
{
	// Position the head first, so that the group's end can be kept off a write unit's boundary.
	ASSERT_EQ(ubifs_jnl_write_inode(c, inode(5099, S_IFREG | 0644)), 0);
	for (int sync : {0, 1}) {
		struct inode *host = inode(5100 + sync, S_IFDIR | 0755, 2);
		struct inode *xattr = inode(5110 + sync, S_IFREG | 0777);
		if (sync)
			host->i_attr_flags |= IFL_SYNC;
		static char value[16] = "12345678";
		int end = base()->offs + base()->used;
		// With 8 bytes of value the group is 160 + 168 = 328 bytes. If that would end on a write
		// unit's boundary the buffer would empty without any sync, so 16 bytes are used then and
		// the group ends 8 further on.
		int dlen = (end + 160 + 168) % c->max_write_size ? 8 : 16;
		ui(xattr)->data = value;
		ui(xattr)->data_len = dlen;
		ui(xattr)->xattr = 1;
		ASSERT_EQ(ubifs_jnl_change_xattr(c, xattr, host), 0) << log.joined();
		if (sync) {
			EXPECT_EQ(base()->used, 0) << "written out";
		} else {
			EXPECT_GT(base()->used, 0);
			// Recorded for fsync: host, then attribute.
			ASSERT_GE(base()->next_ino, 2);
			EXPECT_EQ(base()->inodes[base()->next_ino - 2], 5100u);
			EXPECT_EQ(base()->inodes[base()->next_ino - 1], 5110u);
		}
		leaf h = find(ino(5100 + sync)), x = find(ino(5110 + sync));
		EXPECT_EQ(h[4], 160u);
		// The two nodes are adjacent, host first. The host's 160 bytes need no padding.
		EXPECT_EQ(x[3], h[3] + 160);
		EXPECT_EQ(x[4], (u32)(160 + dlen));
	}
	// A synchronous mount counts as a synchronous host too.
	sb.s_flags |= SB_DIRSYNC;
	struct inode *host = inode(5120, S_IFDIR | 0755, 2);
	struct inode *xattr = inode(5121, S_IFREG | 0777);
	ui(xattr)->xattr = 1;
	ASSERT_EQ(ubifs_jnl_change_xattr(c, xattr, host), 0);
	EXPECT_EQ(base()->used, 0);
}

TEST_F(journal, an_inode_write_carries_its_inline_data_and_points_the_index_at_it)
{
	struct inode *lnk = inode(5130, S_IFLNK | 0777);
	static char target[] = "target";
	ui(lnk)->data = target;
	ui(lnk)->data_len = 6;
	ui(lnk)->ui_size = lnk->i_size = 6;
	ASSERT_EQ(ubifs_jnl_write_inode(c, lnk), 0);
	leaf in = find(ino(5130));
	EXPECT_EQ(in[2], (u32)base()->lnum);
	// The inode node's 160 bytes plus the 6 of the target. The target is stored without a NUL and
	// the padding is not counted.
	EXPECT_EQ(in[4], 166u);
	EXPECT_EQ(ui(lnk)->synced_i_size, 6);
	ASSERT_EQ(ubifs_wbuf_sync_nolock(base()), 0);
	std::vector<u8> n = v->leb((int)in[2], (int)in[3], 166);
	const auto *node = (const struct ubifs_ino_node *)n.data();
	// A lone inode node is marked as the end of a group, unlike a lone data node, which belongs to
	// none.
	EXPECT_EQ(node->ch.group_type, UBIFS_LAST_OF_NODE_GROUP);
	EXPECT_EQ(le32_to_cpu(node->data_len), 6u);
	EXPECT_EQ(memcmp(node->data, "target", 6), 0);
	EXPECT_EQ(le32_to_cpu(node->mode), (u32)(S_IFLNK | 0777));
	EXPECT_EQ(le64_to_cpu(node->ctime_sec), 1700000000u);

	// Without memory for the node nothing is written.
	struct inode *other = inode(5131, S_IFREG | 0644);
	int used = base()->used, offs = base()->offs;
	{
		// The first allocation inside the scope fails; the head must then stand where it stood,
		// both in offset and in buffered bytes.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(ubifs_jnl_write_inode(c, other), -ENOMEM);
	}
	EXPECT_EQ(base()->used, used);
	EXPECT_EQ(base()->offs, offs);
}

// The length is the 48-byte data node header plus 100 bytes of data. Data goes to its own head, so
// the base head stays without a LEB.
TEST_F(journal, a_100_byte_tail_block_is_a_148_byte_data_node_in_the_data_head)
{
	struct inode *f = inode(5200, S_IFREG | 0644);
	u8 tail[100];
	for (int i = 0; i < 100; i++)
		tail[i] = (u8)(i ^ 0x5A);
	union ubifs_key k = data(5200, 3);
	ASSERT_EQ(ubifs_jnl_write_data(c, f, &k, tail, 100), 0) << log.joined();
	struct ubifs_wbuf *dh = v->wbuf(DATAHD);
	leaf b = find(k);
	EXPECT_EQ(b[2], (u32)dh->lnum);
	EXPECT_EQ(b[4], 148u);
	EXPECT_EQ(base()->lnum, -1) << "the base head is not used";
	EXPECT_EQ(dh->inodes[dh->next_ino - 1], 5200u);

	ASSERT_EQ(ubifs_wbuf_sync_nolock(dh), 0);
	std::vector<u8> n = v->leb((int)b[2], (int)b[3], 148);
	const auto *dn = (const struct ubifs_data_node *)n.data();
	EXPECT_EQ(dn->ch.group_type, UBIFS_NO_NODE_GROUP);
	EXPECT_EQ(le32_to_cpu(dn->size), 100u);
	EXPECT_EQ(le16_to_cpu(dn->compr_type), UBIFS_COMPR_NONE);
	EXPECT_EQ(memcmp(dn->data, tail, 100), 0);
	EXPECT_EQ(ubifs_check_node(c, n.data(), 148, (int)b[2], (int)b[3], 0, 1), 0);

	// This system cannot write an encrypted file: refused before anything is reserved.
	c->assert_action = ASSACT_REPORT;
	ui(f)->flags |= UBIFS_CRYPT_FL;
	int used = dh->used;
	EXPECT_EQ(ubifs_jnl_write_data(c, f, &k, tail, 100), -EOPNOTSUPP);
	EXPECT_EQ(dh->used, used);
	EXPECT_FALSE(c->ro_error);
}

// Tests the boundary of the fit check: 104 bytes make a node of 48 + 104 = 152. With exactly 152
// bytes left it must go in; with 144 left it must go to another LEB.
TEST_F(journal, a_node_as_long_as_the_space_left_in_the_heads_leb_goes_there)
{
	struct inode *f = inode(5201, S_IFREG | 0644);
	u8 block[104];
	for (int i = 0; i < 104; i++)
		block[i] = (u8)(i * 37 + 11);
	union ubifs_key first = data(5201, 0);
	ASSERT_EQ(ubifs_jnl_write_data(c, f, &first, block, 104), 0) << log.joined();
	struct ubifs_wbuf *dh = v->wbuf(DATAHD);
	const int len = (int)find(first)[4];
	ASSERT_EQ(len % 8, 0) << "a node that ends on an I/O unit";
	for (int spare : { 0, -8 }) {
		SCOPED_TRACE(spare);
		// The head moved on to leave exactly the node's length (or 8 bytes less).
		ASSERT_EQ(ubifs_wbuf_sync_nolock(dh), 0);
		// Kept aside because the head is marked as standing nowhere before it is put back into the
		// same LEB at a chosen offset.
		int lnum = dh->lnum;
		dh->lnum = -1;
		ASSERT_EQ(ubifs_wbuf_seek_nolock(dh, lnum, c->leb_size - len - spare), 0);
		// A separate block for each pass, so find() cannot return the node of an earlier one.
		union ubifs_key k = data(5201, spare ? 2 : 1);
		ASSERT_EQ(ubifs_jnl_write_data(c, f, &k, block, 104), 0) << log.joined();
		leaf b = find(k);
		ASSERT_EQ(b[4], (u32)len);
		if (!spare) {
			EXPECT_EQ(b[2], (u32)lnum);
			EXPECT_EQ(b[3], (u32)(c->leb_size - len));
		} else
			EXPECT_NE(b[2], (u32)lnum);
	}
}

// Follows an inode with 8 bytes of inline data from creation through unlink to eviction with no
// commit between. The unlink group is entry 64, inode 160 and directory 160, 384 in all.
TEST_F(journal, unlinking_the_last_link_of_an_open_file_writes_a_deletion_entry_and_lists_the_orphan)
{
	struct inode *dir = inode(UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
	struct inode *f = inode(5210, S_IFREG | 0644);
	static char inline_data[8] = "inline!";
	ui(f)->data = inline_data;
	ui(f)->data_len = 8;
	struct ubifs_entry_name nm = {"gone", 4};
	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, f, 0, 0), 0) << log.joined();
	union ubifs_key dk;
	dent_key_init(c, &dk, UBIFS_ROOT_INO, "gone", 4);
	ASSERT_NE(find(dk)[4], 0u);

	f->i_nlink = 0;
	// Position and dirt are taken between the two updates, so the differences below belong to the
	// unlink alone. They mean something only if the head stays in this LEB, which is asserted
	// after the call.
	int lnum = base()->lnum;
	int dirty = lprops(lnum).dirty;
	int start = base()->offs + base()->used;
	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, f, 1, 0), 0) << log.joined();
	ASSERT_EQ(base()->lnum, lnum);
	EXPECT_EQ(find(dk)[4], 0u) << "the entry left the index";
	// The deletion entry is dirt at once (64), beside the nodes it replaced: entry 64, inode 168, directory 160.
	EXPECT_EQ(lprops(lnum).dirty - dirty, 64 + 64 + 168 + 160);
	leaf in = find(ino(5210));
	EXPECT_EQ(in[3], (u32)start + 64) << "the inode stays indexed";
	EXPECT_EQ(in[4], 160u) << "without its data";
	EXPECT_EQ(c->tot_orphans, 1);
	// Remembers the commit period of the unlink. The later deletion compares it with the current
	// one to decide whether a node of its own is needed.
	EXPECT_EQ(ui(f)->del_cmtno, c->cmt_no);

	ASSERT_EQ(ubifs_wbuf_sync_nolock(base()), 0);
	std::vector<u8> n = v->leb(lnum, start, 384);
	const auto *dent = (const struct ubifs_dent_node *)n.data();
	// Inode number 0 marks the entry as a deletion: replay removes the name instead of adding it.
	EXPECT_EQ(le64_to_cpu(dent->inum), 0u);
	const auto *ino_node = (const struct ubifs_ino_node *)(n.data() + 64);
	EXPECT_EQ(le32_to_cpu(ino_node->ch.len), 160u);
	EXPECT_EQ(le32_to_cpu(ino_node->nlink), 0u);
	EXPECT_EQ(le32_to_cpu(ino_node->data_len), 8u) << "the length stays, the data goes";

	// Eviction before any commit: the unlink's inode node replays as the deletion, nothing more is written.
	int end = base()->offs + base()->used;
	// del_cmtno still equals cmt_no here, so only the index and the orphan list change and the
	// head does not move.
	ASSERT_EQ(ubifs_jnl_delete_inode(c, f), 0) << log.joined();
	EXPECT_EQ(base()->offs + base()->used, end);
	EXPECT_EQ(find(ino(5210))[4], 0u);
	EXPECT_EQ(c->tot_orphans, 0);
}

// The counterpart of eviction before a commit: the unlink's inode node is no longer in the journal
// to be replayed, so the deletion has to be written out.
TEST_F(journal, after_a_commit_deleting_an_unlinked_inode_writes_a_deletion_inode_node_that_is_dirt_at_once)
{
	struct inode *dir = inode(UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
	struct inode *f = inode(5215, S_IFREG | 0644);
	struct ubifs_entry_name nm = {"late", 4};
	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, f, 0, 0), 0);
	f->i_nlink = 0;
	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, f, 1, 0), 0);
	// The commit moves cmt_no on, so it no longer matches the number noted at the unlink.
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	ASSERT_NE(ui(f)->del_cmtno, c->cmt_no);

	int lnum = base()->lnum;
	int dirty = lprops(lnum).dirty;
	ASSERT_EQ(ubifs_jnl_delete_inode(c, f), 0) << log.joined();
	EXPECT_EQ(base()->lnum, lnum);
	// The deletion node itself and the unlink's inode node it ends.
	EXPECT_EQ(lprops(lnum).dirty - dirty, 160 + 160);
	EXPECT_EQ(find(ino(5215))[4], 0u);
	EXPECT_EQ(c->tot_orphans, 0);
}

// The group is the new entry at 0, the deletion entry at 64, the victim at 128 and the directory
// at 288, 448 bytes in all. Source and target directory are the same, so it is written once.
TEST_F(journal, a_rename_onto_a_last_link_lists_that_inode_as_orphan_and_leaves_a_deletion_entry)
{
	struct inode *dir = inode(UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
	struct inode *src = inode(5220, S_IFREG | 0644);
	struct inode *victim = inode(5221, S_IFREG | 0644);
	struct ubifs_entry_name x = {"x", 1}, y = {"y", 1};
	ASSERT_EQ(ubifs_jnl_update(c, dir, &x, src, 0, 0), 0);
	ASSERT_EQ(ubifs_jnl_update(c, dir, &y, victim, 0, 0), 0);

	// The caller drops the link count before the rename; zero is what makes the victim an orphan.
	victim->i_nlink = 0;
	ASSERT_EQ(ubifs_jnl_rename(c, dir, src, &x, dir, victim, &y, nullptr, 0), 0) << log.joined();
	EXPECT_EQ(c->tot_orphans, 1);
	EXPECT_EQ(ui(victim)->del_cmtno, c->cmt_no);
	union ubifs_key kx, ky;
	dent_key_init(c, &kx, UBIFS_ROOT_INO, "x", 1);
	dent_key_init(c, &ky, UBIFS_ROOT_INO, "y", 1);
	EXPECT_EQ(find(kx)[4], 0u);
	leaf e = find(ky), vi = find(ino(5221)), d = find(ino(UBIFS_ROOT_INO));
	EXPECT_EQ(vi[3], e[3] + 128) << "two entries, then the victim";
	EXPECT_EQ(vi[4], 160u);
	EXPECT_EQ(d[3], e[3] + 288) << "then the directory, last";

	ASSERT_EQ(ubifs_wbuf_sync_nolock(base()), 0);
	std::vector<u8> n = v->leb((int)e[2], (int)e[3], 448);
	// The name y now leads to the renamed inode 5220, and the entry after it, with inode number 0,
	// removes x.
	EXPECT_EQ(le64_to_cpu(((const struct ubifs_dent_node *)n.data())->inum), 5220u);
	EXPECT_EQ(le64_to_cpu(((const struct ubifs_dent_node *)(n.data() + 64))->inum), 0u);
	EXPECT_EQ(((const struct ubifs_ch *)(n.data() + 288))->group_type, UBIFS_LAST_OF_NODE_GROUP);
	EXPECT_EQ(verify(), 0) << log.joined();
}

TEST_F(journal, an_exchange_without_memory_for_its_nodes_writes_nothing)
{
	struct inode *dir = inode(UBIFS_ROOT_INO, S_IFDIR | 0755, 2);
	struct inode *a = inode(5230, S_IFREG | 0644), *b = inode(5231, S_IFREG | 0644);
	struct ubifs_entry_name x = {"x", 1}, y = {"y", 1};
	ASSERT_EQ(ubifs_jnl_update(c, dir, &x, a, 0, 0), 0);
	ASSERT_EQ(ubifs_jnl_update(c, dir, &y, b, 0, 0), 0);
	// Taken after both creations, so that any byte the failed exchange wrote would show as a
	// difference.
	int used = base()->used, offs = base()->offs;
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(ubifs_jnl_xrename(c, dir, a, &x, dir, b, &y, 0), -ENOMEM);
	}
	EXPECT_EQ(base()->used, used);
	EXPECT_EQ(base()->offs, offs);
}

// Retries up to 32 are silent, those from 33 to 128 each log a warning, and the next one ends the
// loop. The checks on 32, 33, 128 and 129 pin both edges.
TEST_F(journal, a_reservation_that_keeps_needing_a_commit_gives_up_after_129_with_enospc)
{
	// No new bud is ever allowed: every reservation asks for a commit, which cannot help.
	c->max_bud_bytes = 0;
	struct inode *f = inode(5230, S_IFREG | 0644);
	EXPECT_EQ(ubifs_jnl_write_inode(c, f), -ENOSPC);
	EXPECT_TRUE(log.contains("too many space allocation re-tries (33)")) << log.joined();
	EXPECT_TRUE(log.contains("too many space allocation re-tries (128)"));
	EXPECT_FALSE(log.contains("too many space allocation re-tries (129)"));
	EXPECT_FALSE(log.contains("too many space allocation re-tries (32)"));
	EXPECT_TRUE(log.contains("stuck in space allocation"));
	// The 160 bytes are the single inode node and -28 is -ENOSPC, the same error the caller gets.
	EXPECT_TRUE(log.contains("cannot reserve 160 bytes in jhead 1, error -28"));
	EXPECT_FALSE(c->ro_error) << "nothing was written";
	EXPECT_EQ(base()->lnum, -1);
}

} // namespace

// A link count of 0 makes the inode write a deletion, which has to deal with the attributes as
// well. One above the limit is refused and sets ro_error; exactly the limit passes the count check
// and meets only the read-only state.
TEST_F(journal, a_host_with_more_attributes_than_one_deletion_can_take_is_refused_and_the_mount_turns_read_only)
{
	struct inode *f = inode(5140, S_IFREG | 0644, 0);
	ui(f)->xattr_cnt = (unsigned)ubifs_xattr_max_cnt(c) + 1;
	EXPECT_EQ(ubifs_jnl_write_inode(c, f), -EPERM);
	EXPECT_TRUE(log.contains("Cannot delete inode, it has too much xattrs!")) << log.joined();
	EXPECT_TRUE(c->ro_error);
	EXPECT_EQ(find(ino(5140))[4], 0u);
	// At the limit the deletion would go on: only the read-only state refuses it now.
	log.clear();
	struct inode *g = inode(5141, S_IFREG | 0644, 0);
	ui(g)->xattr_cnt = (unsigned)ubifs_xattr_max_cnt(c);
	EXPECT_EQ(ubifs_jnl_write_inode(c, g), -EROFS);
	EXPECT_FALSE(log.contains("too much xattrs")) << log.joined();
	ui(g)->xattr_cnt = 0;
}
