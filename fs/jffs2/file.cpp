// Regular files through the page cache: a page is filled from the file's
// fragments, and the bytes a write copies into a page go to the medium as
// data nodes before the write returns; there is no deferred write-back.
// Also the operation tables of files, device and FIFO inodes, and links.
#include <arch/cacheflush.h>
#include <zelvo/bug.h>
#include <zelvo/cred.h>
#include <zelvo/crc32.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mutex.h>
#include <zelvo/pagemap.h>
#include <zelvo/rmap.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/user_namespace.h>

#include "compr.h"
#include "records.h"
#include "summary.h"
#include "vfs.h"

int jffs2_fsync(struct file *filp, loff_t start, loff_t end, int datasync)
{
	struct inode *inode = filp->f_mapping->host;
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	int ret;

	(void)datasync;
	ret = file_write_and_wait_range(filp, start, end);
	if (ret)
		return ret;

	inode_lock(inode);
	// Only this inode's nodes still in the write buffer need the medium.
	jffs2_flush_wbuf_gc(c, (u32)inode->i_number);
	inode_unlock(inode);
	return 0;
}

long jffs2_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
	(void)filp;
	(void)cmd;
	(void)arg;
	return -ENOTTY;
}

int jffs2_do_readpage_nolock(struct inode *inode, struct page *pg)
{
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	int ret;

	BUG_ON(!page_flag_test(pg, PG_locked));
	ret = jffs2_read_inode_range(c, f, (unsigned char *)page_address(pg), (u32)(pg->index * JFFS2_PAGE_SIZE),
				     JFFS2_PAGE_SIZE);
	if (ret) {
		page_flag_clear(pg, PG_uptodate);
		page_flag_set(pg, PG_error);
	} else {
		page_flag_set(pg, PG_uptodate);
		page_flag_clear(pg, PG_error);
	}
	flush_dcache_page(pg);
	return ret;
}

int jffs2_gc_read_folio(struct file *file, struct folio *folio)
{
	int ret = jffs2_do_readpage_nolock(folio->page.mapping->host, &folio->page);

	(void)file;
	folio_unlock(folio);
	return ret;
}

static int jffs2_read_folio(struct file *file, struct folio *folio)
{
	struct jffs2_inode_info *f = jffs2_inode_of(folio->page.mapping->host);
	int ret;

	mutex_lock(&f->sem);
	ret = jffs2_gc_read_folio(file, folio);
	mutex_unlock(&f->sem);
	return ret;
}

// A write starting past the end: the gap becomes a hole node first, so the size never runs ahead of the nodes.
static int jffs2_write_hole(struct jffs2_sb_info *c, struct inode *inode, loff_t pos)
{
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_raw_inode ri;
	struct jffs2_full_dnode *fn;
	u32 pageofs = (u32)inode->i_size;
	u32 alloc_len;
	u32 now = jffs2_clamp_time(ktime_get_real_seconds());
	int ret;

	ret = jffs2_reserve_space(c, sizeof(ri), &alloc_len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
	if (ret)
		return ret;

	mutex_lock(&f->sem);
	memset(&ri, 0, sizeof(ri));
	jffs2_start_inode_node(&ri, f->inocache->ino, ++f->highest_version, sizeof(ri));
	ri.mode = cpu_to_be32(inode->i_mode);
	ri.uid = cpu_to_be16((u16)from_kuid(&init_user_ns, inode->i_owner_uid));
	ri.gid = cpu_to_be16((u16)from_kgid(&init_user_ns, inode->i_owner_gid));
	ri.isize = cpu_to_be32((u32)pos);
	ri.atime = ri.ctime = ri.mtime = cpu_to_be32(now);
	ri.offset = cpu_to_be32(pageofs);
	ri.dsize = cpu_to_be32((u32)(pos - pageofs));
	ri.csize = cpu_to_be32(0);
	ri.compr = JFFS2_COMPR_ZERO;
	ri.node_crc = cpu_to_be32(crc32_le(0, &ri, JFFS2_INODE_CRC_LEN));
	ri.data_crc = cpu_to_be32(0);

	fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_NORMAL);
	if (IS_ERR(fn)) {
		jffs2_complete_reservation(c);
		mutex_unlock(&f->sem);
		return (int)PTR_ERR(fn);
	}
	ret = jffs2_add_data_node(c, f, fn);
	if (ret) {
		jffs2_complete_reservation(c);
		mutex_unlock(&f->sem);
		return ret;
	}
	jffs2_complete_reservation(c);
	inode->i_size = pos;
	mutex_unlock(&f->sem);
	return 0;
}

static int jffs2_write_begin(struct file *filp, struct address_space *mapping, loff_t pos, unsigned int len,
			     struct page **pagep, void **fsdata)
{
	struct inode *inode = mapping->host;
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	struct page *pg;
	int ret = 0;

	(void)filp;
	(void)len;
	(void)fsdata;
	if (pos > inode->i_size) {
		ret = jffs2_write_hole(c, inode, pos);
		if (ret)
			return ret;
	}

	// Held until the page is up to date: the collector never waits on a locked page still being filled.
	mutex_lock(&c->alloc_sem);
	pg = grab_cache_page_write_begin(mapping, index);
	if (!pg) {
		ret = -ENOMEM;
		goto release_sem;
	}
	*pagep = pg;

	if (!page_flag_test(pg, PG_uptodate)) {
		mutex_lock(&f->sem);
		ret = jffs2_do_readpage_nolock(inode, pg);
		mutex_unlock(&f->sem);
		if (ret) {
			unlock_page(pg);
			put_page(pg);
			goto release_sem;
		}
	}

release_sem:
	mutex_unlock(&c->alloc_sem);
	return ret;
}

static int jffs2_write_end(struct file *filp, struct address_space *mapping, loff_t pos, unsigned int len,
			   unsigned int copied, struct page *pg, void *fsdata)
{
	struct inode *inode = mapping->host;
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_sb_info *c = jffs2_sb_of(inode->i_super);
	struct jffs2_raw_inode *ri;
	unsigned int start = (unsigned int)(pos & (PAGE_SIZE - 1));
	unsigned int end = start + copied;
	// Nodes start 4-byte aligned; a write reaching the page end rewrites the whole page as one range.
	unsigned int aligned_start = (end == PAGE_SIZE) ? 0 : (start & ~3u);
	u32 writtenlen = 0;
	int ret = 0;

	(void)filp;
	(void)len;
	(void)fsdata;
	BUG_ON(!page_flag_test(pg, PG_uptodate));

	ri = jffs2_alloc_raw_inode();
	if (!ri) {
		unlock_page(pg);
		put_page(pg);
		return -ENOMEM;
	}

	memset(ri, 0, sizeof(*ri));
	ri->ino = cpu_to_be32((u32)inode->i_number);
	ri->mode = cpu_to_be32(inode->i_mode);
	ri->uid = cpu_to_be16((u16)from_kuid(&init_user_ns, inode->i_owner_uid));
	ri->gid = cpu_to_be16((u16)from_kgid(&init_user_ns, inode->i_owner_gid));
	ri->isize = cpu_to_be32((u32)inode->i_size);
	ri->atime = ri->ctime = ri->mtime = cpu_to_be32(jffs2_clamp_time(ktime_get_real_seconds()));

	ret = jffs2_write_inode_range(c, f, ri, (const unsigned char *)page_address(pg) + aligned_start,
				      (u32)((pg->index << PAGE_SHIFT) + aligned_start), end - aligned_start,
				      &writtenlen);
	if (ret)
		page_flag_set(pg, PG_error);

	// Only the caller's bytes count, not the ones rewritten before start.
	if (writtenlen < start - aligned_start)
		writtenlen = 0;
	else
		writtenlen -= start - aligned_start;

	if (writtenlen && inode->i_size < pos + (loff_t)writtenlen) {
		inode->i_size = pos + writtenlen;
		inode->i_sectors = (inode->i_size + 511) >> 9;
		inode->i_mtime_ts = inode->i_ctime_ts = {(time64_t)be32_to_cpu(ri->ctime), 0};
	}
	jffs2_free_raw_inode(ri);

	if (start + writtenlen < end) {
		// What reached the medium is what the page must show: read it again next time.
		page_flag_set(pg, PG_error);
		page_flag_clear(pg, PG_uptodate);
	}

	unlock_page(pg);
	put_page(pg);
	return writtenlen > 0 ? (int)writtenlen : ret;
}

const struct file_operations jffs2_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.unlocked_ioctl = jffs2_ioctl,
	.mmap = generic_file_readonly_mmap,
	.open = generic_file_open,
	.fsync = jffs2_fsync,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
};

const struct address_space_operations jffs2_file_address_operations = {
	.read_folio = jffs2_read_folio,
	.write_begin = jffs2_write_begin,
	.write_end = jffs2_write_end,
};

const struct inode_operations jffs2_file_inode_operations = {
	.get_inode_acl = jffs2_get_acl,
	.setattr = jffs2_setattr,
	.listxattr = jffs2_listxattr,
	.set_acl = jffs2_set_acl,
};

const struct inode_operations jffs2_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = jffs2_setattr,
	.listxattr = jffs2_listxattr,
	.set_acl = jffs2_set_acl,
};
