// Reads through the page cache: end of file, short user copies, failing
// and truncated reads, access time and access marks, no-I/O and no-wait
// reads, short direct reads, fatal signals, splice into pipes and the
// single-folio reads of file systems; then faults on file areas: size
// checks, major faults, read-around and its miss count, fault-around,
// page_mkwrite, killable lock waits and the mmap operations.
#include <vector>
#include <functional>

#include "support/kpagecache.h"
#include "support/kmm.h"
#include <arch/uaccess.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <uapi/fcntl.h>

namespace {

struct kreader {
	struct kiocb iocb = {};
	struct kvec vec = {};
	struct iov_iter iter = {};
};

} // namespace

struct filemap_read : ktest_pc_file {
	std::vector<unsigned char> buf;
	// A read of len bytes at pos into a kernel buffer with the given kiocb flags.
	ssize_t read(loff_t pos, size_t len, int flags = 0, struct file *f = nullptr,
		     struct folio_wait_entry *waitq = nullptr)
	{
		buf.assign(len, 0);
		struct kiocb iocb = {};
		iocb.ki_filp = f ? f : &file;
		iocb.ki_pos = pos;
		iocb.ki_flags = flags;
		iocb.ki_waitq = waitq;
		struct kvec vec = { buf.data(), len };
		struct iov_iter iter;
		iov_iter_kvec(&iter, ITER_DEST, &vec, 1, len);
		return generic_file_read_iter(&iocb, &iter);
	}
	// Whether buf holds the file's bytes from pos for n bytes.
	bool matches(loff_t pos, size_t n) const
	{
		for (size_t i = 0; i < n; i++)
			if (buf[i] != ktest_pc_byte(pos + (loff_t)i))
				return false;
		return true;
	}
};

TEST_F(filemap_read, reads_stop_at_the_end_of_the_file)
{
	inode->i_size = 3 * PAGE_SIZE + 100;
	EXPECT_EQ(read(3 * PAGE_SIZE, 4096), 100);
	EXPECT_TRUE(matches(3 * PAGE_SIZE, 100));
	EXPECT_EQ(read(3 * PAGE_SIZE + 100, 10), 0) << "at the end";
	EXPECT_EQ(read(40 * PAGE_SIZE, 10), 0) << "beyond it";
	sb->s_maxbytes = 2 * PAGE_SIZE;
	EXPECT_EQ(read(2 * PAGE_SIZE, 10), 0) << "at the largest file size";
	EXPECT_EQ(read(PAGE_SIZE, 2 * PAGE_SIZE), (ssize_t)PAGE_SIZE) << "cut at the largest file size";
	sb->s_maxbytes = 0x7fffffff;
}

// A user buffer that faults midway gets what was copied before; one that
// faults at once gets -EFAULT.
TEST_F(filemap_read, a_faulting_user_buffer_returns_the_bytes_copied)
{
	host_user_reset();
	host_user_set_pages(HOST_USER_START + PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
	struct {
		unsigned long uaddr;
		ssize_t ret;
	} cases[] = { { HOST_USER_START + 1000, (ssize_t)PAGE_SIZE - 1000 }, { HOST_USER_START + PAGE_SIZE, -EFAULT } };
	for (auto &c : cases) {
		struct kiocb iocb = {};
		iocb.ki_filp = &file;
		iocb.ki_pos = 0;
		struct iov_iter iter;
		ASSERT_EQ(import_ubuf(ITER_DEST, (void __user *)c.uaddr, 3 * PAGE_SIZE, &iter), 0);
		EXPECT_EQ(generic_file_read_iter(&iocb, &iter), c.ret) << c.uaddr;
		EXPECT_EQ(iocb.ki_pos, c.ret > 0 ? c.ret : 0);
	}
	host_user_reset();
}

// A read_folio that leaves the folio not up to date is -EIO and cuts the
// file's read-ahead limit to a quarter; the truncated-retry code repeats
// the lookup instead of failing.
TEST_F(filemap_read, failed_and_truncated_reads)
{
	mapping->a_ops = &ktest_pc_aops;
	file.f_mode |= FMODE_RANDOM; // one page per read
	ktest_pc.fail_reads = true;
	EXPECT_EQ(read(0, 100), -EIO);
	EXPECT_EQ(file.f_ra.ra_pages, 8u);
	ktest_pc.fail_reads = false;
	ktest_pc.read_calls = 0;
	EXPECT_EQ(read(0, 100), 100) << "the not up-to-date folio is read again";
	EXPECT_TRUE(matches(0, 100));
	EXPECT_EQ(ktest_pc.read_calls, 1);

	// Once for read-ahead (which ignores it), once for the reader, then the read.
	ktest_pc.truncated_returns = 2;
	ktest_pc.read_calls = 0;
	EXPECT_EQ(read(5 * PAGE_SIZE, 100), 100);
	EXPECT_TRUE(matches(5 * PAGE_SIZE, 100));
	EXPECT_EQ(ktest_pc.read_calls, 3);
	lru_drain_local();
	EXPECT_EQ(page_ref_count(&cached(5)->page), 1) << "the retries kept no reference";
}

TEST_F(filemap_read, access_time_and_access_marks)
{
	struct timespec64 now;
	ktime_get_coarse_real_ts64(&now);
	inode->i_mtime_ts = inode->i_ctime_ts = { now.tv_sec - 100, 0 };
	inode->i_atime_ts = { now.tv_sec - 200, 0 };
	EXPECT_EQ(read(0, 0), 0);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, now.tv_sec - 200) << "a zero-length read";
	file.f_flags |= O_NOATIME;
	EXPECT_EQ(read(0, 10), 10);
	EXPECT_EQ(inode->i_atime_ts.tv_sec, now.tv_sec - 200) << "O_NOATIME";
	file.f_flags &= ~O_NOATIME;
	EXPECT_EQ(read(0, 10), 10);
	EXPECT_GE(inode->i_atime_ts.tv_sec, now.tv_sec);

	// Small reads of one folio through one open mark it once; two opens twice.
	struct folio *f = cache(20);
	page_flag_clear(&f->page, PG_referenced);
	lru_drain_local();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(read(20 * PAGE_SIZE + 100 * i, 100), 100);
	lru_drain_local();
	EXPECT_TRUE(flag(f, PG_referenced));
	EXPECT_FALSE(flag(f, PG_active));
	struct file other;
	open(&other, FMODE_READ);
	EXPECT_EQ(read(20 * PAGE_SIZE + 300, 100, 0, &other), 100);
	lru_drain_local();
	EXPECT_TRUE(flag(f, PG_active)) << "a second access";
}

TEST_F(filemap_read, no_io_and_no_wait_reads)
{
	EXPECT_EQ(read(0, 100, IOCB_NOIO), -EAGAIN) << "nothing cached";
	EXPECT_EQ(mapping->nrpages, 0u) << "and nothing started";
	ktest_pc.hold_reads = true;
	EXPECT_EQ(read(0, 100, IOCB_NOWAIT), -EAGAIN) << "read-ahead starts, the new folio is not waited for";
	ktest_pc_finish_reads();
	ktest_pc.hold_reads = false;

	truncate_inode_pages(mapping, 0);
	cache(0);
	cache(1);
	struct folio *busy = in_flight(2);
	EXPECT_EQ(read(0, 3 * PAGE_SIZE, IOCB_NOWAIT), (ssize_t)(2 * PAGE_SIZE));
	EXPECT_TRUE(matches(0, 2 * PAGE_SIZE));
	EXPECT_TRUE(flag(busy, PG_locked));
	EXPECT_EQ(read(2 * PAGE_SIZE, 100, IOCB_NOIO), -EAGAIN) << "locked, no I/O";
	ktest_pc_finish_reads();
	EXPECT_EQ(read(2 * PAGE_SIZE, 100, IOCB_NOIO), 100) << "up to date now";
}

// An asynchronous request gets what is up to date at once, and queues its
// wait entry on a locked folio only when nothing else can be returned.
TEST_F(filemap_read, queued_reads_return_what_is_ready)
{
	struct folio_wait_entry entry = {};
	entry.wait.private_ = current;
	entry.wait.wake_fn = folio_wake_function;
	INIT_LIST_HEAD(&entry.wait.link);
	cache(0);
	struct folio *busy = in_flight(1);
	EXPECT_EQ(read(0, 2 * PAGE_SIZE, IOCB_WAITQ, nullptr, &entry), (ssize_t)PAGE_SIZE);
	EXPECT_TRUE(list_empty(&entry.wait.link)) << "not queued";
	EXPECT_EQ(read(PAGE_SIZE, PAGE_SIZE, IOCB_WAITQ, nullptr, &entry), -EIOCBQUEUED);
	EXPECT_FALSE(list_empty(&entry.wait.link));
	ktest_pc_finish_reads();
	EXPECT_TRUE(entry.wait.flags & WQ_WOKEN) << "the unlock continues the request";
	EXPECT_TRUE(list_empty(&entry.wait.link));
	EXPECT_FALSE(flag(busy, PG_locked));
	EXPECT_EQ(read(PAGE_SIZE, PAGE_SIZE, IOCB_WAITQ, nullptr, &entry), (ssize_t)PAGE_SIZE);
}

// A direct read that stops short before the end of the file continues
// through the cache; the operation's extra use of the iterator is undone.
TEST_F(filemap_read, a_short_direct_read_continues_buffered)
{
	struct {
		ssize_t dio;
		size_t overtake;
		ssize_t ret;
		int reads;
	} cases[] = {
		{ 1000, 500, 3 * PAGE_SIZE, 3 },
		{ 3 * PAGE_SIZE, 0, 3 * PAGE_SIZE, 0 },
		{ -EIO, 0, -EIO, 0 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dio);
		truncate_inode_pages(mapping, 0);
		ktest_pc.dio_bytes = c.dio < 0 ? 0 : c.dio;
		ktest_pc.dio_overtake = c.overtake;
		ktest_pc.read_calls = 0;
		file.f_mode |= FMODE_RANDOM;
		if (c.dio < 0) {
			// An error of the operation itself.
			static const struct address_space_operations failing = {
				.read_folio = ktest_pc_read_folio,
				.direct_IO = [](struct kiocb *, struct iov_iter *) -> ssize_t { return -EIO; },
			};
			mapping->a_ops = &failing;
		}
		EXPECT_EQ(read(0, 3 * PAGE_SIZE, IOCB_DIRECT), c.ret);
		if (c.ret > 0)
			EXPECT_TRUE(matches(0, (size_t)c.ret));
		EXPECT_EQ(ktest_pc.read_calls, c.reads);
		mapping->a_ops = &ktest_pc_aops;
	}
	// A no-wait direct read does not wait for dirty cached data in its range.
	struct folio *dirty = cache(1);
	page_flag_set(&dirty->page, PG_dirty);
	xa_set_mark(&mapping->i_pages, 1, PAGECACHE_TAG_DIRTY);
	ktest_pc.dio_bytes = PAGE_SIZE;
	ktest_pc.dio_calls = 0;
	EXPECT_EQ(read(PAGE_SIZE, PAGE_SIZE, IOCB_DIRECT | IOCB_NOWAIT), -EAGAIN);
	EXPECT_EQ(read(2 * PAGE_SIZE, PAGE_SIZE, IOCB_DIRECT | IOCB_NOWAIT), (ssize_t)PAGE_SIZE) << "outside it";
	EXPECT_EQ(ktest_pc.dio_calls, 1);
	page_flag_clear(&dirty->page, PG_dirty);
	xa_clear_mark(&mapping->i_pages, 1, PAGECACHE_TAG_DIRTY);

	inode->i_size = 1000;
	ktest_pc.dio_bytes = 1000;
	ktest_pc.read_calls = 0;
	EXPECT_EQ(read(0, PAGE_SIZE, IOCB_DIRECT), 1000) << "short at the end of the file: done";
	EXPECT_EQ(ktest_pc.read_calls, 0);
}

// A fatal signal while waiting for a folio ends the read: -EINTR, or the
// bytes read before.
TEST_F(filemap_read, a_fatal_signal_while_waiting)
{
	ktest_sched_boot();
	struct {
		bool first_cached;
		ssize_t ret;
	} cases[] = { { false, -EINTR }, { true, (ssize_t)PAGE_SIZE } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.first_cached);
		truncate_inode_pages(mapping, 0);
		if (c.first_cached)
			cache(0);
		struct folio *busy = in_flight(c.first_cached ? 1 : 0);
		ssize_t ret = 1;
		std::vector<unsigned char> out(2 * PAGE_SIZE);
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct kiocb iocb = {};
			iocb.ki_filp = &file;
			struct kvec vec = { out.data(), out.size() };
			struct iov_iter iter;
			iov_iter_kvec(&iter, ITER_DEST, &vec, 1, out.size());
			ret = generic_file_read_iter(&iocb, &iter);
		});
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "waits for the folio";
		t->thread_flags |= _TIF_SIGPENDING;
		t->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
		wake_up_state(t, TASK_WAKEKILL);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		EXPECT_EQ(ret, c.ret);
		EXPECT_TRUE(flag(busy, PG_locked)) << "the read in flight is not disturbed";
		ktest_task_put(t);
		ktest_pc_finish_reads();
	}
}

TEST_F(filemap_read, splice_fills_free_pipe_slots)
{
	struct pipe_buffer bufs[16] = {};
	struct pipe_inode_info pipe = {};
	pipe.bufs = bufs;
	pipe.ring_size = 16;
	pipe.max_usage = 16;
	struct {
		unsigned int used;
		loff_t pos;
		size_t len;
		ssize_t ret;
	} cases[] = {
		{ 16, 0, PAGE_SIZE, 0 },			     // full
		{ 14, 100, 10 * PAGE_SIZE, 2 * PAGE_SIZE - 100 },	     // two slots left
		{ 0, 62 * PAGE_SIZE + 10, 10 * PAGE_SIZE, 2 * PAGE_SIZE - 10 }, // up to the end of the file
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.used);
		pipe.head = pipe.tail = 1000;
		pipe.head += c.used;
		loff_t pos = c.pos;
		EXPECT_EQ(filemap_splice_read(&file, &pos, &pipe, c.len, 0), c.ret);
		EXPECT_EQ(pos, c.pos + (c.ret > 0 ? c.ret : 0));
		lru_drain_local();
		loff_t at = c.pos;
		for (unsigned int s = 1000 + c.used; s != pipe.head; s++) {
			struct pipe_buffer *b = pipe_buf(&pipe, s);
			EXPECT_EQ(b->ops, &page_cache_pipe_buf_ops);
			EXPECT_EQ(b->offset, (unsigned int)(at & (PAGE_SIZE - 1)));
			EXPECT_EQ(b->page->index, (unsigned long)(at >> PAGE_SHIFT));
			EXPECT_EQ(((unsigned char *)page_address(b->page))[b->offset], ktest_pc_byte(at));
			EXPECT_EQ(b->ops->confirm(&pipe, b), 0);
			EXPECT_EQ(page_ref_count(b->page), 2) << "the cache's and the slot's";
			at += b->len;
			const struct pipe_buf_operations *ops = b->ops;
			b->ops = nullptr;
			ops->release(&pipe, b);
		}
		EXPECT_EQ(at, c.pos + (c.ret > 0 ? c.ret : 0));
	}
}

TEST_F(filemap_read, read_cache_folio_reads_once_and_reports_errors)
{
	struct folio *f = read_cache_folio(mapping, 7, nullptr, &file);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(flag(f, PG_uptodate));
	EXPECT_FALSE(flag(f, PG_locked));
	EXPECT_EQ(((unsigned char *)folio_address(f))[5], ktest_pc_byte(7 * PAGE_SIZE + 5));
	struct page *p = read_cache_page_gfp(mapping, 7, GFP_KERNEL);
	EXPECT_EQ(p, &f->page);
	EXPECT_EQ(ktest_pc.read_calls, 1) << "cached the second time";
	put_page(p);
	put_page(&f->page);

	ktest_pc.fail_reads = true;
	EXPECT_EQ(PTR_ERR(mapping_read_folio_gfp(mapping, 8, GFP_KERNEL)), -EIO);
	EXPECT_EQ(file.f_ra.ra_pages, 32u) << "no file, no limit to cut";
	ktest_pc.fail_reads = false;
	ktest_pc.truncated_returns = 1;
	int (*fill)(struct file *, struct folio *) = ktest_pc_read_folio;
	f = read_cache_folio(mapping, 8, fill, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(flag(f, PG_uptodate));
	put_page(&f->page);
}

/* ---- Faults on file areas -------------------------------------------------- */

struct filemap_fault_test : filemap_read {
	struct mm_struct *mm = nullptr;
	struct mm_struct *saved = nullptr;
	static constexpr unsigned long base = 0x30000000;
	void SetUp() override
	{
		filemap_read::SetUp();
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mapping->a_ops = &ktest_pc_ra_aops;
	}
	void TearDown() override
	{
		fault_around_bytes_set(65536);
		mmput(mm);
		rcu_test_end_grace_period();
		filemap_read::TearDown();
	}
	// mmap of the file at base: the address or a negative error.
	long map(unsigned long len, unsigned long prot, unsigned long flags, struct file *f = nullptr,
		 unsigned long pgoff = 0)
	{
		unsigned long populate;
		// The space is current only while mapping: truncation and page
		// reads yield, and no task switches to a test space.
		current->mm = mm;
		down_write(&mm->mmap_lock);
		unsigned long r = mm_do_mmap(f ? f : &file, base, len, prot, flags | MAP_FIXED, 0, pgoff, &populate);
		up_write(&mm->mmap_lock);
		current->mm = saved;
		return (long)r;
	}
	vm_fault_t fault(unsigned long page, unsigned int flags = 0)
	{
		down_read(&mm->mmap_lock);
		struct vm_area_struct *a = vma_lookup(mm, base + page * PAGE_SIZE);
		EXPECT_NE(a, nullptr);
		vm_fault_t r = handle_mm_fault(a, base + page * PAGE_SIZE, flags, nullptr);
		if (!(r & FR_RETRY))
			up_read(&mm->mmap_lock);
		return r;
	}
	pte_t pte(unsigned long page)
	{
		pte_t *p = pte_map_nolock(pmd_offset_of(mm, base + page * PAGE_SIZE), base + page * PAGE_SIZE, nullptr);
		return p ? *p : 0;
	}
	pte_t *ptep(unsigned long page)
	{
		return pte_map_nolock(pmd_offset_of(mm, base + page * PAGE_SIZE), base + page * PAGE_SIZE, nullptr);
	}
};

TEST_F(filemap_fault_test, the_size_bounds_faults_and_a_miss_is_major)
{
	inode->i_size = 10 * PAGE_SIZE + 100;
	ASSERT_EQ(map(16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE), (long)base);
	fault_around_bytes_set(PAGE_SIZE);
	unsigned long majors = vm_event_states.event[PGMAJFAULT];
	vm_fault_t r = fault(10);
	EXPECT_FALSE(r & FR_ERROR) << r;
	EXPECT_TRUE(r & FR_MAJOR);
	EXPECT_EQ(vm_event_states.event[PGMAJFAULT] - majors, 1u);
	EXPECT_EQ(pte_pfn(pte(10)), page_to_pfn(&cached(10)->page)) << "the partial last page";
	EXPECT_EQ(fault(11), (vm_fault_t)FR_SIGBUS) << "a page beyond it";
	r = fault(9);
	EXPECT_FALSE(r & (FR_MAJOR | FR_ERROR)) << "read around the first fault";
	EXPECT_EQ(vm_event_states.event[PGMAJFAULT] - majors, 1u);
}

// More than 100 net misses stop read-around; hits count against them.
// Read-around reads ra_pages from index - ra_pages / 2, marking ra_pages / 4
// from its end.
TEST_F(filemap_fault_test, read_around_and_the_miss_count)
{
	inode->i_size = 128 * PAGE_SIZE;
	ASSERT_EQ(map(64 * PAGE_SIZE, PROT_READ, MAP_PRIVATE), (long)base);
	fault_around_bytes_set(PAGE_SIZE);
	file.f_ra.mmap_miss = 100;
	EXPECT_TRUE(fault(40) & FR_MAJOR);
	EXPECT_EQ(file.f_ra.mmap_miss, 101u);
	EXPECT_EQ(mapping->nrpages, 1u) << "no read-around past 100 misses";
	cache(0);
	cache(1);
	EXPECT_FALSE(fault(0) & FR_MAJOR);
	EXPECT_FALSE(fault(1) & FR_MAJOR);
	EXPECT_EQ(file.f_ra.mmap_miss, 99u) << "hits";
	ktest_pc.windows.clear();
	EXPECT_TRUE(fault(50) & FR_MAJOR);
	EXPECT_EQ(file.f_ra.mmap_miss, 100u);
	EXPECT_EQ(file.f_ra.start, 34u);
	EXPECT_EQ(file.f_ra.size, 32u);
	EXPECT_EQ(file.f_ra.async_size, 8u);
	using W = std::pair<unsigned long, unsigned int>;
	EXPECT_EQ(ktest_pc.windows, (std::vector<W>{ { 34, 6 }, { 41, 25 } })) << "the cached page 40 is skipped";
	EXPECT_TRUE(folio_test_readahead(cached(58)));
	EXPECT_FALSE(folio_test_readahead(cached(57)));

	// Sequential advice reads ahead from the fault, random advice reads the page alone.
	truncate_inode_pages(mapping, 0);
	file.f_ra.mmap_miss = 0;
	ktest_pc.windows.clear();
	struct vm_area_struct *a = vma_lookup(mm, base);
	a->vm_flags |= VM_RAND_READ;
	EXPECT_TRUE(fault(20) & FR_MAJOR);
	EXPECT_EQ(mapping->nrpages, 1u);
	EXPECT_TRUE(ktest_pc.windows.empty()) << "read by the fault itself";
	a->vm_flags ^= VM_RAND_READ | VM_SEQ_READ;
	EXPECT_TRUE(fault(30) & FR_MAJOR);
	ASSERT_FALSE(ktest_pc.windows.empty());
	EXPECT_EQ(ktest_pc.windows[0].first, 30u);
}

// Fault-around maps the cached, up-to-date neighbours and leaves entries
// already there alone; what it maps counts as hits.
TEST_F(filemap_fault_test, fault_around_leaves_present_entries_alone)
{
	ASSERT_EQ(map(64 * PAGE_SIZE, PROT_READ, MAP_PRIVATE), (long)base);
	for (unsigned long i = 0; i < 16; i++)
		if (i != 9)
			cache(i);
	in_flight(9);
	fault_around_bytes_set(PAGE_SIZE);
	EXPECT_FALSE(fault(5) & FR_ERROR);
	// A distinct entry: one fault-around would not write.
	*ptep(5) ^= PTE_ACCESSED;
	pte_t five = pte(5);
	int refs5 = page_ref_count(&cached(5)->page);
	file.f_ra.mmap_miss = 20;
	fault_around_bytes_set(16 * PAGE_SIZE);
	EXPECT_EQ(fault(2), (vm_fault_t)FR_NOPAGE) << "mapped by fault-around";
	EXPECT_EQ(pte(5), five);
	EXPECT_EQ(page_ref_count(&cached(5)->page), refs5);
	for (unsigned long i = 0; i < 16; i++) {
		if (i == 9)
			EXPECT_EQ(pte(i), 0u) << "a folio being read is skipped";
		else
			EXPECT_EQ(pte_pfn(pte(i)), page_to_pfn(&cached(i)->page)) << i;
	}
	EXPECT_EQ(file.f_ra.mmap_miss, 5u) << "15 folios found";
	EXPECT_EQ(atomic_long_read(&mm->rss_counters[MM_FILEPAGES]), 15);
}

TEST_F(filemap_fault_test, page_mkwrite_on_a_truncated_folio_dirties_nothing)
{
	ASSERT_EQ(map(16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), -EACCES) << "not open for writing";
	file.f_mode |= FMODE_WRITE;
	ASSERT_EQ(map(16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), (long)base);
	struct vm_area_struct *a = vma_lookup(mm, base);
	struct vm_fault vmf = {};
	vmf.area = a;
	for (bool truncated : { false, true }) {
		SCOPED_TRACE(truncated);
		struct folio *f = cache(3);
		get_page(&f->page);
		vmf.page = &f->page;
		if (truncated)
			truncate_inode_pages(mapping, 0);
		vm_fault_t r = filemap_page_mkwrite(&vmf);
		EXPECT_EQ(r, truncated ? (vm_fault_t)FR_NOPAGE : (vm_fault_t)FR_LOCKED);
		EXPECT_EQ(flag(f, PG_dirty), !truncated);
		EXPECT_EQ(flag(f, PG_locked), !truncated);
		if (!truncated) {
			folio_unlock(f);
			page_flag_clear(&f->page, PG_dirty);
		}
		put_page(&f->page);
	}
}

// A killable fault waiting for a locked folio ends with retry when killed,
// the address-space lock released either way.
TEST_F(filemap_fault_test, a_killed_lock_wait_retries_without_the_lock)
{
	ktest_sched_boot();
	ASSERT_EQ(map(16 * PAGE_SIZE, PROT_READ, MAP_PRIVATE), (long)base);
	fault_around_bytes_set(PAGE_SIZE);
	struct vm_area_struct *a = vma_lookup(mm, base);
	for (unsigned int flags : { FF_KILLABLE, FF_KILLABLE | FF_ALLOW_RETRY }) {
		SCOPED_TRACE(flags);
		struct folio *f = cache(4);
		ASSERT_TRUE(folio_trylock(f));
		vm_fault_t r = 0;
		long refs = atomic_long_read(&file.f_count);
		// No task switches to the space: the fault works on the area's own.
		struct task_struct *t = ktest_task_create("faulter", [&] {
			down_read(&mm->mmap_lock);
			r = handle_mm_fault(a, base + 4 * PAGE_SIZE, flags, nullptr);
		});
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t));
		// A retriable fault sleeps with the file pinned and the space unlocked.
		bool retriable = flags & FF_ALLOW_RETRY;
		EXPECT_EQ(atomic_long_read(&file.f_count), refs + retriable);
		bool free_now = down_write_trylock(&mm->mmap_lock);
		EXPECT_EQ(free_now, retriable);
		if (free_now)
			up_write(&mm->mmap_lock);
		t->thread_flags |= _TIF_SIGPENDING;
		t->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
		wake_up_state(t, TASK_WAKEKILL);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		EXPECT_EQ(r, (vm_fault_t)FR_RETRY);
		EXPECT_TRUE(down_write_trylock(&mm->mmap_lock)) << "released";
		up_write(&mm->mmap_lock);
		EXPECT_EQ(atomic_long_read(&file.f_count), refs) << "no pin left";
		folio_unlock(f);
		ktest_task_put(t);
	}
}

TEST_F(filemap_fault_test, the_mmap_operations)
{
	static const struct file_operations readonly_fops = { .mmap = generic_file_readonly_mmap };
	static const struct file_operations no_mmap_fops = { .read_iter = generic_file_read_iter };
	struct {
		const struct file_operations *fops;
		const struct address_space_operations *aops;
		fmode_t mode;
		unsigned long flags;
		long ret;
	} cases[] = {
		{ &ktest_pc_fops, &ktest_pc_aops, FMODE_READ, MAP_PRIVATE, (long)base },
		{ &ktest_pc_fops, &ktest_pc_no_read_aops, FMODE_READ, MAP_PRIVATE, -ENOEXEC },
		{ &no_mmap_fops, &ktest_pc_aops, FMODE_READ, MAP_PRIVATE, -ENODEV },
		{ &readonly_fops, &ktest_pc_aops, FMODE_READ | FMODE_WRITE, MAP_SHARED, -EINVAL },
		{ &readonly_fops, &ktest_pc_aops, FMODE_READ | FMODE_WRITE, MAP_PRIVATE, (long)base },
		{ &readonly_fops, &ktest_pc_aops, FMODE_READ, MAP_SHARED, (long)base },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(&c - cases);
		struct file f;
		open(&f, c.mode);
		f.f_op = c.fops;
		mapping->a_ops = c.aops;
		// Mapped read-only now, but a shared writable open could be made writable later.
		EXPECT_EQ(map(4 * PAGE_SIZE, PROT_READ, c.flags, &f), c.ret);
		struct vm_area_struct *a = vma_lookup(mm, base);
		if (c.ret < 0) {
			EXPECT_EQ(a, nullptr);
			EXPECT_EQ(atomic_long_read(&f.f_count), 1);
			continue;
		}
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(a->ops, &generic_file_vm_ops);
		EXPECT_EQ(a->file, &f);
		EXPECT_EQ(atomic_long_read(&f.f_count), 2) << "the area's reference";
		EXPECT_FALSE(fault(1) & FR_ERROR);
		// An munmap: the areas go with what they map, before the pages do.
		down_write(&mm->mmap_lock);
		EXPECT_EQ(mmap_munmap_range(mm, base, 4 * PAGE_SIZE, false), 0);
		up_write(&mm->mmap_lock);
		EXPECT_EQ(atomic_long_read(&f.f_count), 1);
		truncate_inode_pages(mapping, 0);
	}
}
