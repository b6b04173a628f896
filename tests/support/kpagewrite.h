/*
 * A writable page-cache file for host tests of the write path, write-back
 * waits, truncation and advice: the ktest_pc_file on a device that writes
 * back, with write_begin/write_end that count their calls (write_end can
 * refuse short copies), a writepage that fails or keeps write-back in
 * flight where told, a direct_IO that moves a set number of bytes or
 * fails, a launder operation, a release_folio that can refuse, and an
 * fsync that records its range. Include after the system headers.
 */
#pragma once

#include <map>
#include <vector>
#include <tuple>

#include "support/kpagecache.h"
#include <zelvo/backing-dev.h>
#include <zelvo/writeback.h>
#include <limits.h>

struct ktest_pw_state {
	int begins, ends;
	/* copied as each write_end saw it. */
	std::vector<unsigned int> copied;
	/* write_end returns 0 for this many short copies. */
	int refuse_short;
	/* writepage: indices written, errors by index, folios left under write-back. */
	std::vector<unsigned long> written;
	std::map<unsigned long, int> errors;
	bool keep_in_flight;
	std::vector<struct folio *> in_flight;
	/* direct_IO: bytes it writes at most (-1: all), or its error when negative otherwise. */
	ssize_t dio_max;
	int dio_calls;
	std::vector<std::pair<loff_t, size_t>> dio_writes;
	int launders;
	int launder_ret;
	/* release_folio refuses. */
	bool refuse_release;
	std::vector<std::tuple<loff_t, loff_t, int>> fsyncs;
};
inline ktest_pw_state ktest_pw;

inline int ktest_pw_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned int,
				struct page **pagep, void **)
{
	ktest_pw.begins++;
	struct page *page = grab_cache_page_write_begin(mapping, (unsigned long)(pos >> PAGE_SHIFT));
	if (!page)
		return -ENOMEM;
	if (!page_flag_test(page, PG_uptodate))
		ktest_pc_fill(page_folio(page));
	*pagep = page;
	return 0;
}

inline int ktest_pw_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned int len,
			      unsigned int copied, struct page *page, void *)
{
	ktest_pw.ends++;
	ktest_pw.copied.push_back(copied);
	if (copied < len && ktest_pw.refuse_short > 0) {
		ktest_pw.refuse_short--;
		copied = 0;
	} else {
		set_page_dirty(page);
		if (pos + copied > mapping->host->i_size)
			mapping->host->i_size = pos + copied;
	}
	unlock_page(page);
	put_page(page);
	return (int)copied;
}

inline int ktest_pw_writepage(struct page *page, struct writeback_control *)
{
	struct folio *folio = page_folio(page);
	ktest_pw.written.push_back(page->index);
	auto err = ktest_pw.errors.find(page->index);
	if (err != ktest_pw.errors.end()) {
		folio_unlock(folio);
		return err->second;
	}
	EXPECT_FALSE(__folio_start_writeback(folio, false));
	folio_unlock(folio);
	if (ktest_pw.keep_in_flight)
		ktest_pw.in_flight.push_back(folio);
	else
		folio_end_writeback(folio);
	return 0;
}

/* Ends the write-back left in flight. */
inline void ktest_pw_end_in_flight()
{
	for (struct folio *f : ktest_pw.in_flight)
		if (page_flag_test(&f->page, PG_writeback))
			folio_end_writeback(f);
	ktest_pw.in_flight.clear();
}

inline ssize_t ktest_pw_direct_io(struct kiocb *iocb, struct iov_iter *iter)
{
	ktest_pw.dio_calls++;
	if (ktest_pw.dio_max < -1)
		return ktest_pw.dio_max;
	size_t n = iov_iter_count(iter);
	if (ktest_pw.dio_max >= 0 && n > (size_t)ktest_pw.dio_max)
		n = (size_t)ktest_pw.dio_max;
	std::vector<unsigned char> buf(n);
	n = _copy_from_iter(buf.data(), n, iter);
	ktest_pw.dio_writes.emplace_back(iocb->ki_pos, n);
	return (ssize_t)n;
}

inline int ktest_pw_launder(struct folio *folio)
{
	ktest_pw.launders++;
	if (!ktest_pw.launder_ret)
		folio_clear_dirty_for_io(folio);
	return ktest_pw.launder_ret;
}

inline bool ktest_pw_release(struct folio *folio, gfp_t)
{
	if (ktest_pw.refuse_release)
		return false;
	page_flag_clear(&folio->page, PG_private);
	return true;
}

inline int ktest_pw_fsync(struct file *file, loff_t start, loff_t end, int datasync)
{
	ktest_pw.fsyncs.emplace_back(start, end, datasync);
	return file_write_and_wait_range(file, start, end);
}

inline const struct address_space_operations ktest_pw_aops = {
	.writepage = ktest_pw_writepage,
	.read_folio = ktest_pc_read_folio,
	.dirty_folio = filemap_dirty_folio,
	.write_begin = ktest_pw_write_begin,
	.write_end = ktest_pw_write_end,
	.release_folio = ktest_pw_release,
	.direct_IO = ktest_pw_direct_io,
	.launder_folio = ktest_pw_launder,
};
/* The same without a launder operation. */
inline const struct address_space_operations ktest_pw_nolaunder_aops = [] {
	struct address_space_operations ops = ktest_pw_aops;
	ops.launder_folio = nullptr;
	return ops;
}();

inline const struct file_operations ktest_pw_fops = {
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = ktest_pw_fsync,
};

/* "f" of ktest_pc_file, written back by its instance's own device. */
struct ktest_pw_file : ktest_pc_file {
	void SetUp() override
	{
		ktest_pc_file::SetUp();
		ktest_pw = {};
		ktest_pw.dio_max = -1;
		ASSERT_EQ(super_setup_bdi(sb), 0);
		mapping->a_ops = &ktest_pw_aops;
		file.f_op = &ktest_pw_fops;
		file.f_mode |= FMODE_WRITE;
		mapping->flags &= ~((1UL << AS_EIO) | (1UL << AS_ENOSPC));
	}
	void TearDown() override
	{
		ktest_pw_end_in_flight();
		ktest_pc_file::TearDown();
	}
	// A write of len bytes of a kernel buffer at pos with the given kiocb flags.
	ssize_t write(loff_t pos, size_t len, int flags = 0, struct file *f = nullptr, loff_t *end_pos = nullptr)
	{
		std::vector<unsigned char> data(len, 0xa5);
		struct kiocb iocb = {};
		iocb.ki_filp = f ? f : &file;
		iocb.ki_pos = pos;
		iocb.ki_flags = flags;
		struct kvec vec = { data.data(), len };
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, len);
		ssize_t r = generic_file_write_iter(&iocb, &iter);
		if (end_pos)
			*end_pos = iocb.ki_pos;
		return r;
	}
	// A dirty, up-to-date cached folio at index (no reference kept).
	struct folio *dirty(unsigned long index)
	{
		struct folio *f = cache(index);
		EXPECT_TRUE(folio_mark_dirty(f));
		return f;
	}
	static unsigned char byte_at(struct folio *f, size_t off) { return ((unsigned char *)folio_address(f))[off]; }
	// The indices of the cached folios, in order.
	std::vector<unsigned long> present()
	{
		std::vector<unsigned long> v;
		unsigned long index;
		void *entry;
		xa_for_each(&mapping->i_pages, index, entry)
			if (!xa_is_value(entry))
				v.push_back(index);
		return v;
	}
};
