// Symlink bodies kept in page 0 of the inode's page cache.
#include <string>

#include "ktest.h"
#include "support/kfs.h"
#include "support/kpagecache.h"
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/delayed_call.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

// Stores a link's text with page_symlink and reads it back with page_get_link over a minimal pair
// of write operations. sl_write_begin returns page 0 locked and referenced, and sl_write_end must
// unlock it and drop that reference. short_writes is set by the test and used up by sl_write_end,
// which then reports one byte written.
int short_writes;

int sl_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, struct page **pagep,
		   void **fsdata)
{
	struct folio *folio = __filemap_get_folio(mapping, 0, FGP_WRITEBEGIN, mapping_gfp_mask(mapping));
	if (IS_ERR(folio))
		return (int)PTR_ERR(folio);
	*pagep = &folio->page;
	return 0;
}
int sl_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		 struct page *page, void *fsdata)
{
	// A write cut short once, as a racing truncation would leave it.
	if (short_writes) {
		short_writes--;
		copied = 1;
	}
	page_flag_set(page, PG_uptodate);
	// The size only grows: the short write leaves 1, the repeated one 13.
	if (pos + copied > mapping->host->i_size)
		mapping->host->i_size = pos + copied;
	folio_unlock(page_folio(page));
	put_page(page);
	return (int)copied;
}
const struct address_space_operations sl_aops = {
	.read_folio = ktest_pc_read_folio,
	.write_begin = sl_write_begin,
	.write_end = sl_write_end,
};

// Link text must be directly addressable: no high-memory pages.
struct page_symlink : ktest_pc_file {
	void SetUp() override
	{
		ktest_pc_file::SetUp();
		inode_nohighmem(inode);
	}
};

} // namespace

TEST_F(page_symlink, bodies_are_written_and_read_through_page_zero)
{
	mapping->a_ops = &sl_aops;
	inode->i_size = 0;
	short_writes = 1;
	// 14 counts the terminator, which is not part of the stored size of 13.
	ASSERT_EQ(::page_symlink(inode, "to/the/target", 14), 0);
	EXPECT_EQ(short_writes, 0) << "the short write started over";
	EXPECT_EQ(inode->i_size, 13);

	DEFINE_DELAYED_CALL(done);
	// A null dentry stands for the lock-free walk, which may not sleep to read a page.
	const char *text = page_get_link(nullptr, inode, &done);
	ASSERT_FALSE(IS_ERR(text)) << "a cached, read page serves the lock-free walk";
	EXPECT_STREQ(text, "to/the/target");
	// The text lies in the cached page, so it may be used only until this call releases the page.
	do_delayed_call(&done);
	text = page_get_link(dentry, inode, &done);
	ASSERT_FALSE(IS_ERR(text));
	EXPECT_STREQ(text, "to/the/target");
	do_delayed_call(&done);
}

TEST_F(page_symlink, lock_free_reads_wait_for_the_page)
{
	inode->i_size = 10;
	DEFINE_DELAYED_CALL(done);
	EXPECT_EQ(PTR_ERR(page_get_link(nullptr, inode, &done)), -ECHILD) << "not cached";
	const char *text = page_get_link(dentry, inode, &done);
	ASSERT_FALSE(IS_ERR(text));
	ASSERT_EQ(strlen(text), 10u) << "ended at the file's size";
	for (int i = 0; i < 10; i++)
		EXPECT_EQ((unsigned char)text[i], ktest_pc_byte(i));
	do_delayed_call(&done);

	// The size now claims 64 pages, so the terminator has to be clamped to offset PAGE_SIZE - 1.
	inode->i_size = 64 * PAGE_SIZE;
	text = page_get_link(dentry, inode, &done);
	EXPECT_EQ(text[PAGE_SIZE - 1], 0) << "never beyond the page";
	do_delayed_call(&done);
}
