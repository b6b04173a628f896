// File data on a read-write mount of the read-only tree's image: the page
// budgets write_begin and write_end make and give back (new, changed and
// inode budgets, the fast and the slow way, a full volume, a short copy),
// write-back of one page (past the size, the last page), a mapped page
// truncated under a fault, and truncation (to a block boundary, across a
// dirty page, to nothing on a full volume, growing, an encrypted inode),
// and a volume filled by appends until the budget refuses.
#include "mount_test.h"

#include "support/kcred.h"
#include <zelvo/mnt_idmapping.h>
#include <zelvo/namei.h>
#include <zelvo/uio.h>

#include "../../../fs/ubifs/key.h"

using namespace ubifstest;

namespace {

#define PG_checked PG_owner_priv_1

struct file_write : mount_suite {
	struct super_block *sb = nullptr;
	struct ubifs_info *c = nullptr;
	std::vector<struct inode *> held;

	void SetUp() override
	{
		mount_suite::SetUp();
		ro_volume(ro_image("none"));
		sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
		ASSERT_FALSE(IS_ERR(sb)) << log.joined();
		c = info(sb);
	}
	// Every file looked up is dropped; dirty ones are written back by the unmount's sync.
	void drop_files()
	{
		for (struct inode *i : held)
			iput(i);
		held.clear();
	}
	// One file looked up no longer held.
	void drop(struct inode *inode)
	{
		for (auto it = held.begin(); it != held.end(); ++it)
			if (*it == inode) {
				held.erase(it);
				iput(inode);
				return;
			}
	}
	// A name made or removed in the root directory with its inode lock held, as the VFS does.
	template <typename F> int in_root(const char *name, F op)
	{
		struct dentry *d = ktest_fs_lookup(sb->s_root, name);
		if (IS_ERR(d))
			return (int)PTR_ERR(d);
		struct inode *dir = d_inode(sb->s_root);
		inode_lock(dir);
		int err = op(dir, d);
		inode_unlock(dir);
		dput(d);
		return err;
	}
	int create(const char *name)
	{
		return in_root(name, [](struct inode *dir, struct dentry *d) {
			return vfs_create(&nop_mnt_idmap, dir, d, S_IFREG | 0644, true);
		});
	}
	int unlink(const char *name)
	{
		return in_root(name, [](struct inode *dir, struct dentry *d) {
			return vfs_unlink(&nop_mnt_idmap, dir, d, nullptr);
		});
	}
	// The files dropped, the instance unmounted and mounted again (read-only unless told): path again.
	struct inode *remount_and_find(const char *path, unsigned int flags = SB_RDONLY)
	{
		drop_files();
		umount(sb);
		sb = mount_ubifs_src(this, "ubi0:rootfs", flags);
		EXPECT_FALSE(IS_ERR(sb)) << log.joined();
		if (IS_ERR(sb))
			return nullptr;
		c = info(sb);
		return file(path);
	}
	void TearDown() override
	{
		drop_files();
		// Unmounting checks the budget totals too.
		mount_suite::TearDown();
		EXPECT_FALSE(log.contains("UBIFS assert failed")) << log.joined();
		EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();
	}
	struct inode *file(const char *path)
	{
		struct inode *i = path_inode(sb, path);
		if (i)
			held.push_back(i);
		return i;
	}
	long long data() { return c->bi.data_growth; }
	long long dd() { return c->bi.dd_growth; }
	long long idx() { return c->bi.idx_growth; }
	bool no_budgets() { return !data() && !dd() && !idx() && !atomic_long_read(&c->dirty_pg_cnt); }
	// One step of the generic write loop: write_begin, copy of `copied` bytes of fill, write_end.
	int step(struct inode *inode, loff_t pos, unsigned int len, u8 fill, unsigned int copied, int *begin = nullptr)
	{
		const struct address_space_operations *a = inode->i_map->a_ops;
		struct page *page = nullptr;
		void *fsdata = nullptr;
		int err = a->write_begin(nullptr, inode->i_map, pos, len, &page, &fsdata);
		if (begin)
			*begin = err;
		if (err)
			return err;
		memset((u8 *)page_address(page) + (pos & (PAGE_SIZE - 1)), fill, copied);
		return a->write_end(nullptr, inode->i_map, pos, len, copied, page, fsdata);
	}
	int write(struct inode *inode, loff_t pos, unsigned int len, u8 fill = 0x5A)
	{
		return step(inode, pos, len, fill, len);
	}
	struct page *cached(struct inode *inode, unsigned long index)
	{
		struct page *p = pagecache_get_page(inode->i_map, index, 0, 0);
		if (p)
			put_page(p);
		return p;
	}
	// The data node of a block as the index finds it: its size, or -1 without one.
	int node_size(struct inode *inode, unsigned int block)
	{
		union ubifs_key key;
		data_key_init(c, &key, inode->i_number, block);
		std::vector<u8> buf(UBIFS_MAX_DATA_NODE_SZ);
		int err = ubifs_tnc_find(c, &key, buf.data(), nullptr, nullptr);
		if (err)
			return err == -ENOENT ? -1 : err;
		return (int)le32_to_cpu(((struct ubifs_data_node *)buf.data())->size);
	}
	// Write-back of every dirty page of the file and the wait for it.
	int flush(struct inode *inode) { return filemap_write_and_wait_range(inode->i_map, 0, LLONG_MAX); }
	int set_size(struct inode *inode, loff_t size)
	{
		struct iattr attr = {};
		attr.ia_valid = ATTR_SIZE;
		attr.ia_size = size;
		struct dentry *d = d_find_alias(inode);
		inode_lock(inode);
		int err = ubifs_setattr(&nop_mnt_idmap, d, &attr);
		inode_unlock(inode);
		dput(d);
		return err;
	}
	// The file open for writing through a mount of the instance; close_file undoes it.
	void open_file(struct inode *f, struct file *filp)
	{
		filp->f_path.dentry = d_find_alias(f);
		filp->f_path.mnt = ktest_mount_new(sb, 0);
		filp->f_inode = f;
		filp->f_mapping = f->i_map;
		filp->f_op = f->i_fops;
		filp->f_mode = FMODE_WRITE;
	}
	void close_file(struct file *filp)
	{
		dput(filp->f_path.dentry);
		ktest_mount_free(filp->f_path.mnt);
	}
	ssize_t write_iter(struct file *filp, loff_t pos, const void *buf, size_t len)
	{
		struct kiocb iocb = {};
		iocb.ki_filp = filp;
		iocb.ki_pos = pos;
		struct kvec vec = {(void *)buf, len};
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, len);
		return filp->f_op->write_iter(&iocb, &iter);
	}
	// The inode's dirty budget as write_begin asks for it.
	long long inode_budget() { return c->bi.inode_budget; }
};

TEST_F(file_write, pages_are_budgeted_as_new_or_changed_and_the_inode_once)
{
	// "holes": blocks 0 and 1 hold data, 2 to 4 are a hole, block 5 is the short last one.
	struct inode *f = file("holes");
	ASSERT_NE(f, nullptr);
	ASSERT_TRUE(no_budgets());

	// A whole page of the hole: nothing read, a new page (data and index growth).
	ASSERT_EQ(write(f, 3 * 4096, 4096), 4096);
	EXPECT_EQ(data(), c->bi.page_budget);
	EXPECT_GT(idx(), 0);
	EXPECT_EQ(dd(), 0);
	EXPECT_TRUE(page_flag_test(cached(f, 3), PG_checked));
	long long idx1 = idx();

	// Part of a page on flash: read first, a changed page.
	ASSERT_EQ(write(f, 100, 10), 10);
	EXPECT_EQ(dd(), c->bi.page_budget);
	EXPECT_EQ(data(), c->bi.page_budget);
	EXPECT_EQ(idx(), idx1);
	std::vector<u8> bytes = read_file(f);
	EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 7), "block 0") << "read before the write";
	EXPECT_EQ(bytes[100], 0x5A);
	EXPECT_FALSE(page_flag_test(cached(f, 0), PG_checked));

	// A dirty page again, within the size: nothing more.
	ASSERT_EQ(write(f, 200, 10), 10);
	EXPECT_EQ(dd(), c->bi.page_budget);
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 2);

	// Growing the file from its dirty last page with a clean inode: only the inode; twice, once.
	loff_t size = f->i_size;
	ASSERT_EQ(write(f, size - 10, 10), 10);
	long long last = dd();
	ASSERT_EQ(write(f, size, 10), 10);
	EXPECT_EQ(f->i_size, size + 10);
	EXPECT_EQ(ubifs_inode(f)->ui_size, size + 10);
	EXPECT_TRUE(ubifs_inode(f)->dirty);
	EXPECT_EQ(dd(), last + inode_budget());
	ASSERT_EQ(write(f, size + 10, 10), 10);
	EXPECT_EQ(dd(), last + inode_budget());

	// Written back, the page budgets are all given back.
	ASSERT_EQ(flush(f), 0) << log.joined();
	EXPECT_EQ(data(), 0);
	EXPECT_EQ(idx(), 0);
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 0);
	EXPECT_EQ(node_size(f, 3), 4096);
}

// A write through the file: the times budgeted first, then each page; fsync puts it on flash.
TEST_F(file_write, a_write_through_the_file_reaches_the_flash_by_fsync_and_survives_a_remount)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	struct file filp = {};
	open_file(f, &filp);
	f->i_mtime_ts = f->i_ctime_ts = {1, 0};
	std::string text = "written through the page cache";
	ASSERT_EQ(write_iter(&filp, 5000, text.data(), text.size()), (ssize_t)text.size()) << log.joined();
	EXPECT_TRUE(ubifs_inode(f)->dirty) << "new times";
	EXPECT_EQ(dd(), c->bi.page_budget + inode_budget());
	EXPECT_NE(f->i_mtime_ts.tv_sec, 1);

	ASSERT_EQ(f->i_fops->fsync(&filp, 0, LLONG_MAX, 1), 0) << log.joined();
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 0);
	EXPECT_EQ(node_size(f, 1), 4096);
	close_file(&filp);
	struct inode *back = remount_and_find("long");
	ASSERT_NE(back, nullptr);
	std::vector<u8> bytes = read_file(back);
	ASSERT_EQ(bytes.size(), 40u * 4096);
	EXPECT_EQ(std::string(bytes.begin() + 5000, bytes.begin() + 5000 + (long)text.size()), text);
	EXPECT_EQ(std::string(bytes.begin() + 4096, bytes.begin() + 4106), "block 0001");
	// A read-only mount has nothing to sync.
	struct file ro = {};
	ro.f_inode = back;
	ro.f_mapping = back->i_map;
	EXPECT_EQ(back->i_fops->fsync(&ro, 0, LLONG_MAX, 0), 0);
}

// fsync writes the inode unless a datasync needs none: new times alone are left dirty, a new size
// is written; write-back of an appended page writes the inode first.
TEST_F(file_write, a_datasync_after_a_times_change_alone_skips_the_inode)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	struct file filp = {};
	open_file(f, &filp);
	f->i_mtime_ts = f->i_ctime_ts = {1, 0};
	ASSERT_EQ(write_iter(&filp, 100, "x", 1), 1);
	ASSERT_EQ(f->i_fops->fsync(&filp, 0, LLONG_MAX, 1), 0) << log.joined();
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 0) << "the data is written";
	EXPECT_TRUE(ubifs_inode(f)->dirty) << "the times are not";
	EXPECT_EQ(dd(), inode_budget());
	ASSERT_EQ(f->i_fops->fsync(&filp, 0, LLONG_MAX, 0), 0) << log.joined();
	EXPECT_FALSE(ubifs_inode(f)->dirty);
	EXPECT_TRUE(no_budgets());

	// A new size with no page to write is what a datasync must keep.
	ASSERT_EQ(set_size(f, 41 * 4096), 0) << log.joined();
	ASSERT_TRUE(ubifs_inode(f)->dirty);
	ASSERT_EQ(f->i_fops->fsync(&filp, 0, LLONG_MAX, 1), 0) << log.joined();
	EXPECT_FALSE(ubifs_inode(f)->dirty);
	EXPECT_EQ(ubifs_inode(f)->synced_i_size, 41 * 4096);
	EXPECT_TRUE(no_budgets());

	// Write-back alone of a page past the size on flash writes the inode before the page.
	ASSERT_EQ(write(f, 41 * 4096, 4096), 4096);
	ASSERT_TRUE(ubifs_inode(f)->dirty);
	ASSERT_EQ(flush(f), 0) << log.joined();
	EXPECT_FALSE(ubifs_inode(f)->dirty);
	EXPECT_EQ(ubifs_inode(f)->synced_i_size, 42 * 4096);
	EXPECT_TRUE(no_budgets());
	close_file(&filp);
	struct inode *back = remount_and_find("long");
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->i_size, 42 * 4096);
	EXPECT_EQ(node_size(back, 40), -1) << "the grown part is a hole";
	EXPECT_EQ(back->i_mtime_ts.tv_sec, f->i_mtime_ts.tv_sec);
}

// Appending page after page until the budget says no: every accepted page reaches the flash,
// and a truncation to nothing makes room again.
TEST_F(file_write, appends_until_the_volume_is_full_lose_no_accepted_page)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	struct file filp = {};
	open_file(f, &filp);
	std::vector<u8> page(4096);
	ssize_t r = 0;
	int pages = 0;
	for (; pages < 4000; pages++) {
		for (size_t i = 0; i < page.size(); i++)
			page[i] = (u8)(pages * 7 + i * 13);
		r = write_iter(&filp, f->i_size, page.data(), page.size());
		if (r != (ssize_t)page.size())
			break;
	}
	EXPECT_EQ(r, -ENOSPC) << "after " << pages << " pages";
	EXPECT_GT(pages, 100);
	EXPECT_EQ(f->i_size, (40 + pages) * 4096LL);
	ASSERT_EQ(f->i_fops->fsync(&filp, 0, LLONG_MAX, 0), 0) << log.joined();
	EXPECT_FALSE(log.contains("cannot write page")) << log.joined();
	close_file(&filp);
	struct inode *back = remount_and_find("long");
	ASSERT_NE(back, nullptr);
	ASSERT_EQ(back->i_size, (40 + pages) * 4096LL);
	std::vector<u8> bytes = read_file(back);
	int bad = -1;
	for (int p = 0; p < pages && bad < 0; p++)
		for (size_t i = 0; i < 4096; i++)
			if (bytes[(size_t)(40 + p) * 4096 + i] != (u8)(p * 7 + i * 13)) {
				bad = p;
				break;
			}
	EXPECT_EQ(bad, -1) << "the first page that differs";

	// Mounted read-write again the volume is still full; removing the file makes room for another.
	f = remount_and_find("long", 0);
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(write(f, f->i_size, 4096), -ENOSPC);
	drop(f);
	ASSERT_EQ(unlink("long"), 0) << log.joined();
	ASSERT_EQ(create("after"), 0) << log.joined();
	struct inode *g = file("after");
	ASSERT_NE(g, nullptr);
	for (int p = 0; p < 100; p++)
		ASSERT_EQ(write(g, p * 4096LL, 4096, (u8)p), 4096) << "page " << p << log.joined();
	EXPECT_EQ(flush(g), 0) << log.joined();
	struct inode *after = remount_and_find("after");
	ASSERT_NE(after, nullptr);
	bytes = read_file(after);
	ASSERT_EQ(bytes.size(), 100u * 4096);
	EXPECT_EQ(bytes[99 * 4096 + 7], 99);
	struct dentry *gone = walk(sb, "long");
	EXPECT_TRUE(!IS_ERR(gone) && (!gone || !d_inode(gone))) << "the unlinked file stays gone";
	if (!IS_ERR_OR_NULL(gone))
		dput(gone);
}

TEST_F(file_write, a_full_volume_refuses_new_pages_but_not_a_budgeted_dirty_one)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(write(f, 0, 10), 10);
	long long held_dd = dd();

	c->bi.nospace = c->bi.nospace_rp = 1;
	int begin = 0;
	EXPECT_EQ(write(f, 20, 10), 10) << "dirty and budgeted, no growth: no budget asked";
	EXPECT_EQ(step(f, 4096, 10, 0x5A, 10, &begin), -ENOSPC);
	EXPECT_EQ(begin, -ENOSPC) << "the slow way answers";
	EXPECT_EQ(dd(), held_dd);
	EXPECT_EQ(data(), 0) << "the refused page holds nothing";
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 1);
	c->bi.nospace = c->bi.nospace_rp = 0;
	ASSERT_EQ(flush(f), 0);
	EXPECT_TRUE(no_budgets());
}

TEST_F(file_write, a_short_copy_into_an_unread_whole_page_is_read_and_repeated)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	// Block 2 of "long" is on flash; a whole-page write skips reading it.
	EXPECT_EQ(step(f, 2 * 4096, 4096, 0x33, 100), 0);
	struct page *p = cached(f, 2);
	ASSERT_NE(p, nullptr);
	EXPECT_TRUE(page_flag_test(p, PG_uptodate));
	EXPECT_FALSE(page_flag_test(p, PG_checked));
	EXPECT_FALSE(page_flag_test(p, PG_private));
	EXPECT_EQ(std::string((const char *)page_address(p), 10), "block 0002") << "what flash holds";
	EXPECT_TRUE(no_budgets());

	// Dirty and up to date, a page keeps its data and its budget; the copied part counts.
	ASSERT_EQ(write(f, 2 * 4096 + 200, 10, 0x44), 10);
	EXPECT_EQ(step(f, 2 * 4096, 4096, 0x33, 100), 100);
	const u8 *b = (const u8 *)page_address(p);
	EXPECT_EQ(b[99], 0x33);
	EXPECT_EQ(b[100], (u8)"block 0002 of long\n"[100 % 19]);
	EXPECT_EQ(b[200], 0x44);
	EXPECT_TRUE(page_flag_test(p, PG_private));
	EXPECT_EQ(dd(), c->bi.page_budget);
	ASSERT_EQ(flush(f), 0);
	EXPECT_TRUE(no_budgets());
}

TEST_F(file_write, write_back_writes_nothing_past_the_size_and_the_rest_of_the_last_page)
{
	struct inode *f = file("holes");
	ASSERT_NE(f, nullptr);
	loff_t size = f->i_size;
	int tail = (int)(size % 4096);
	ASSERT_GT(tail, 0);
	ASSERT_EQ(write(f, 100, 10), 10);
	ASSERT_EQ(write(f, size - 10, 10), 10);
	// Junk past the end of the last page must not reach the flash.
	struct page *last = cached(f, (unsigned long)(size / 4096));
	ASSERT_NE(last, nullptr);
	memset((u8 *)page_address(last) + tail, 0xEE, (size_t)(4096 - tail));
	ASSERT_EQ(flush(f), 0) << log.joined();
	EXPECT_EQ(node_size(f, (unsigned int)(size / 4096)), tail);
	EXPECT_EQ(((u8 *)page_address(last))[tail], 0);
	EXPECT_EQ(((u8 *)page_address(last))[4095], 0);
	EXPECT_EQ(node_size(f, 0), 4096);
	EXPECT_TRUE(no_budgets());

	// A dirty page the size no longer reaches is not written and keeps its budget for its end.
	ASSERT_EQ(write(f, 4096 + 5, 10), 10);
	struct page *p = cached(f, 1);
	f->i_size = 4096;
	folio_lock(page_folio(p));
	ASSERT_TRUE(clear_page_dirty_for_io(p));
	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_ALL;
	wbc.nr_to_write = 1;
	EXPECT_EQ(f->i_map->a_ops->writepage(p, &wbc), 0);
	EXPECT_TRUE(page_flag_test(p, PG_private));
	EXPECT_EQ(dd(), c->bi.page_budget);
	f->i_size = size;
	truncate_inode_pages_range(f->i_map, 4096, 2 * 4096 - 1);
	EXPECT_TRUE(no_budgets());
}

TEST_F(file_write, a_fault_on_a_page_truncated_meanwhile_is_a_bus_error_and_keeps_no_budget)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	struct page *p = cached(f, 5);
	if (!p) {
		read_file(f);
		p = cached(f, 5);
	}
	ASSERT_NE(p, nullptr);
	get_page(p);
	struct file filp = {};
	filp.f_inode = f;
	filp.f_mapping = f->i_map;
	struct vm_area_struct area = {};
	area.file = &filp;
	struct vm_fault vmf = {};
	vmf.area = &area;
	vmf.page = p;
	f->i_size = 4096;
	EXPECT_EQ(ubifs_file_vm_ops.page_mkwrite(&vmf), (vm_fault_t)FR_SIGBUS);
	EXPECT_TRUE(no_budgets());
	EXPECT_FALSE(page_flag_test(p, PG_locked));
	f->i_size = 40 * 4096;
	// Within the size it is made writable: locked, budgeted, dirty.
	EXPECT_EQ(ubifs_file_vm_ops.page_mkwrite(&vmf), (vm_fault_t)FR_LOCKED);
	EXPECT_TRUE(page_flag_test(p, PG_private));
	EXPECT_TRUE(page_flag_test(p, PG_dirty));
	EXPECT_EQ(dd(), c->bi.page_budget + inode_budget()) << "a changed page, the times";
	unlock_page(p);
	put_page(p);
	ASSERT_EQ(flush(f), 0);
	EXPECT_EQ(data() + idx(), 0);
	EXPECT_EQ(atomic_long_read(&c->dirty_pg_cnt), 0);
}

TEST_F(file_write, truncation_writes_the_dirty_partial_page_and_a_truncation_node)
{
	struct inode *f = file("long");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(node_size(f, 39), 4096);

	// To a block boundary: no page budgeted, no data written, the blocks past it gone.
	ASSERT_EQ(set_size(f, 30 * 4096), 0) << log.joined();
	EXPECT_EQ(f->i_size, 30 * 4096);
	EXPECT_EQ(ubifs_inode(f)->ui_size, 30 * 4096);
	EXPECT_EQ(node_size(f, 30), -1);
	EXPECT_EQ(node_size(f, 29), 4096);
	EXPECT_TRUE(no_budgets());

	// To 5000 with page 1 dirty: page 1 goes first, 904 bytes of it.
	ASSERT_EQ(write(f, 4096 + 10, 10, 0x77), 10);
	ASSERT_EQ(set_size(f, 5000), 0) << log.joined();
	EXPECT_EQ(node_size(f, 1), 904);
	EXPECT_EQ(node_size(f, 2), -1);
	EXPECT_TRUE(no_budgets());
	std::vector<u8> bytes = read_file(f);
	ASSERT_EQ(bytes.size(), 5000u);
	EXPECT_EQ(bytes[4096 + 10], 0x77);

	// Growing: the inode only, no truncation node.
	ASSERT_EQ(set_size(f, 3 * 4096), 0);
	EXPECT_EQ(f->i_size, 3 * 4096);
	EXPECT_TRUE(ubifs_inode(f)->dirty);
	EXPECT_EQ(dd(), inode_budget());
	EXPECT_EQ(data() + idx(), 0);
	EXPECT_EQ(node_size(f, 1), 904);
}

TEST_F(file_write, truncation_to_nothing_goes_ahead_on_a_full_volume)
{
	struct inode *f = file("data/text");
	ASSERT_NE(f, nullptr);
	c->bi.nospace = c->bi.nospace_rp = 1;
	EXPECT_EQ(set_size(f, 100), -ENOSPC) << "cutting to a size needs a budget";
	EXPECT_EQ(f->i_size, 1200 * 28);
	ASSERT_EQ(set_size(f, 0), 0) << log.joined();
	EXPECT_EQ(f->i_size, 0);
	EXPECT_FALSE(c->bi.nospace);
	EXPECT_FALSE(c->bi.nospace_rp);
	EXPECT_EQ(node_size(f, 0), -1);
	EXPECT_TRUE(no_budgets());
}

TEST_F(file_write, attribute_changes_refuse_encrypted_and_unsynced_inodes_and_sgid_needs_the_group)
{
	struct inode *f = file("data/text");
	ASSERT_NE(f, nullptr);
	f->i_attr_flags |= IFL_ENCRYPTED;
	EXPECT_EQ(set_size(f, 0), -EOPNOTSUPP);
	f->i_attr_flags &= ~IFL_ENCRYPTED;
	// With general self-checks on, a clean inode whose size is not the one on flash is refused.
	c->dbg->chk_gen = 1;
	ubifs_inode(f)->synced_i_size -= 1;
	EXPECT_EQ(set_size(f, 0), -EINVAL);
	EXPECT_TRUE(log.contains("but inode is clean"));
	ubifs_inode(f)->synced_i_size += 1;
	c->dbg->chk_gen = 0;
	log.clear();

	struct iattr attr = {};
	attr.ia_valid = ATTR_MODE;
	attr.ia_mode = S_IFREG | S_ISGID | 0755;
	{
		// Neither in the file's group nor holding CAP_FSETID.
		as_user outsider(1000, 1000, 0);
		ubifs_copy_attrs(f, &attr);
	}
	EXPECT_EQ(f->i_mode, (umode_t)(S_IFREG | 0755));
	{
		as_user privileged(1000, 1000, cap(CAP_FSETID));
		ubifs_copy_attrs(f, &attr);
	}
	EXPECT_EQ(f->i_mode, (umode_t)(S_IFREG | S_ISGID | 0755));
}

} // namespace
