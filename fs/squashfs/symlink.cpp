// Symbolic-link targets: read from the metadata cache into the link's
// page cache, where page_get_link finds them.
#include "squashfs.h"

#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/pagemap.h>
#include <zelvo/string.h>

// Fills one page of a link target by walking the metadata blocks from the position kept in the
// inode. Earlier pages' bytes are skipped first, then each cache slot is fetched, copied from and
// released before the next. The outcome is reported through the page flags, and the folio is
// unlocked on success and failure alike.
static int squashfs_link_read_folio(struct file *file, struct folio *folio)
{
	struct inode *inode = folio->page.mapping->host;
	struct super_block *sb = inode->i_super;
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	struct squashfs_inode_mem *mem = squashfs_inode(inode);
	u64 skip = (u64)folio->page.index * PAGE_SIZE;
	int length = (int)min_t(s64, inode->i_size - (s64)skip, PAGE_SIZE);
	u64 block = mem->start;
	int offset = mem->offset;
	u8 *dst = (u8 *)folio_address(folio);
	bool failed = false;

	(void)file;
	// A null buffer only moves block and offset forward. For a 5000-byte target, page 1 skips 4096
	// bytes and copies 904.
	if (skip) {
		if (squashfs_read_meta(sb, nullptr, &block, &offset, (int)skip) < 0) {
			SQFS_ERR("Unable to read symlink [%llx:%x]", (unsigned long long)mem->start, mem->offset);
			failed = true;
		}
	}
	if (length <= 0)
		memset(dst, 0, PAGE_SIZE);
	for (int done = 0; !failed && done < length;) {
		struct squashfs_cache_entry *entry = squashfs_cache_fetch(sb, msblk->block_cache, block, 0);
		if (entry->error) {
			SQFS_ERR("Unable to read symlink [%llx:%x]", (unsigned long long)mem->start, mem->offset);
			squashfs_cache_release(entry);
			failed = true;
			break;
		}
		int copied = squashfs_cache_copy_out(dst + done, entry, offset, length - done);
		if (copied <= 0) {
			squashfs_cache_release(entry);
			failed = true;
			break;
		}
		done += copied;
		if (done == length) {
			// The zeroed tail also ends the string when the target stops inside this page.
			memset(dst + length, 0, PAGE_SIZE - (size_t)length);
		} else {
			// The position must be taken from the slot before its release, after which it may be
			// reused.
			block = entry->next_index;
			offset = 0;
		}
		squashfs_cache_release(entry);
	}
	// A page that failed stays not up to date, so that readlink sees the
	// error instead of a partial target.
	if (failed)
		page_flag_set(&folio->page, PG_error);
	else
		page_flag_set(&folio->page, PG_uptodate);
	folio_unlock(folio);
	return 0;
}

const struct inode_operations squashfs_symlink_inode_ops = {
	.get_link = page_get_link,
};

const struct address_space_operations squashfs_symlink_aops = {
	.read_folio = squashfs_link_read_folio,
};
