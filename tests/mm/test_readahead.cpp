// Read-ahead: the first window for requests of several sizes, the next
// window at the marker, the optimal I/O size, random access, write-back
// leaving the marker alone, allocation failure and occupied offsets, what
// the file system leaves of a window, widening a request, and the
// readahead call's checks.
#include <vector>
#include <utility>

#include "support/kpagecache.h"
#include <zelvo/backing-dev.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fault_inject.h>
#include <zelvo/sched.h>
#include <zelvo/xarray.h>

using window = std::pair<unsigned long, unsigned int>;
using windows = std::vector<window>;

struct readahead : ktest_pc_file {
	void SetUp() override
	{
		ktest_pc_file::SetUp();
		mapping->a_ops = &ktest_pc_ra_aops;
		inode->i_size = 256 * PAGE_SIZE;
	}
	void TearDown() override
	{
		alloc_fault_inject_reset();
		ktest_pc_file::TearDown();
	}
	void sync_ra(unsigned long index, unsigned long req)
	{
		struct readahead_control rac;
		readahead_control_init(&rac, &file, &file.f_ra, mapping, index);
		page_cache_sync_ra(&rac, req);
	}
	void async_ra(unsigned long index, unsigned long req)
	{
		struct readahead_control rac;
		readahead_control_init(&rac, &file, &file.f_ra, mapping, index);
		page_cache_async_ra(&rac, cached(index), req);
	}
	// The offsets carrying the marker.
	std::vector<unsigned long> markers()
	{
		std::vector<unsigned long> m;
		for (unsigned long i = 0; i < 256; i++) {
			struct folio *f = cached(i);
			if (f && folio_test_readahead(f))
				m.push_back(i);
		}
		return m;
	}
};

TEST_F(readahead, the_first_window_at_offset_zero)
{
	struct {
		unsigned long req;
		unsigned int size, async;
	} cases[] = { { 1, 4, 3 }, { 2, 4, 2 }, { 16, 32, 16 }, { 3, 8, 5 } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.req);
		truncate_inode_pages(mapping, 0);
		ktest_pc.windows.clear();
		open(&file, FMODE_READ);
		ASSERT_EQ(file.f_ra.ra_pages, 32u);
		sync_ra(0, c.req);
		EXPECT_EQ(file.f_ra.start, 0u);
		EXPECT_EQ(file.f_ra.size, c.size);
		EXPECT_EQ(file.f_ra.async_size, c.async);
		EXPECT_EQ(ktest_pc.windows, (windows{ { 0, c.size } }));
		EXPECT_EQ(markers(), (std::vector<unsigned long>{ c.size - c.async }));
	}
}

// Reaching the marker reads the next, larger window and clears the mark;
// a sequential stream's windows grow to ra_pages.
TEST_F(readahead, the_marker_starts_the_next_window)
{
	sync_ra(0, 1);
	ktest_pc.windows.clear();
	async_ra(1, 1);
	EXPECT_FALSE(folio_test_readahead(cached(1)));
	EXPECT_EQ(file.f_ra.start, 4u);
	EXPECT_EQ(file.f_ra.size, 8u);
	EXPECT_EQ(file.f_ra.async_size, 8u);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 4, 8 } }));
	async_ra(4, 1);
	async_ra(12, 1);
	async_ra(28, 1);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 4, 8 }, { 12, 16 }, { 28, 32 }, { 60, 32 } }));
	EXPECT_EQ(markers(), (std::vector<unsigned long>{ 60 }));

	// A read continuing the last one uses the first window again; a read far
	// off with nothing cached before it reads just what it asks.
	ktest_pc.windows.clear();
	file.f_ra.prev_pos = 200 * PAGE_SIZE;
	sync_ra(201, 2);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 201, 4 } }));
	sync_ra(150, 2);
	EXPECT_EQ(ktest_pc.windows.back(), (window{ 150, 2 }));
	EXPECT_EQ(file.f_ra.start, 201u) << "a random read leaves the window";
}

// A request above ra_pages reads up to the device's optimal I/O size; the
// file's random-access advice reads exactly what is asked.
TEST_F(readahead, the_optimal_io_size_and_random_access)
{
	struct backing_dev_info *was = sb->s_bdi;
	struct backing_dev_info dev = *was;
	struct {
		unsigned long io_pages;
		unsigned int size;
	} cases[] = { { 32, 32 }, { 128, 64 } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.io_pages);
		truncate_inode_pages(mapping, 0);
		ktest_pc.windows.clear();
		dev.io_pages = c.io_pages;
		sb->s_bdi = &dev;
		sync_ra(0, 64);
		sb->s_bdi = was;
		EXPECT_EQ(file.f_ra.size, c.size);
		EXPECT_EQ(ktest_pc.windows, (windows{ { 0, c.size } }));
	}
	truncate_inode_pages(mapping, 0);
	ktest_pc.windows.clear();
	struct file_ra_state before = file.f_ra;
	file.f_mode |= FMODE_RANDOM;
	sync_ra(10, 3);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 10, 3 } }));
	EXPECT_TRUE(markers().empty());
	EXPECT_EQ(file.f_ra.start, before.start);
	EXPECT_EQ(file.f_ra.size, before.size);
	// Without a read-ahead limit, a miss reads one page.
	file.f_mode &= ~FMODE_RANDOM;
	file.f_ra.ra_pages = 0;
	sync_ra(20, 8);
	EXPECT_EQ(ktest_pc.windows.back(), (window{ 20, 1 }));
}

// Under write-back the bit belongs to reclaim: asynchronous read-ahead
// neither reads nor clears it.
TEST_F(readahead, a_folio_under_writeback_keeps_its_bit)
{
	sync_ra(0, 1);
	struct folio *f = cached(1);
	page_flag_set(&f->page, PG_writeback);
	ktest_pc.windows.clear();
	async_ra(1, 1);
	EXPECT_TRUE(ktest_pc.windows.empty());
	EXPECT_TRUE(flag(f, PG_reclaim));
	page_flag_clear(&f->page, PG_writeback);
	page_flag_clear(&f->page, PG_reclaim);
}

// Allocation failure ends the window; an occupied offset splits it.
TEST_F(readahead, failures_end_or_split_the_window)
{
	// A shadow keeps the index node, so that only folios are allocated.
	ASSERT_EQ(xa_store(&mapping->i_pages, 63, xa_mk_value(0x40), GFP_KERNEL), nullptr);
	struct readahead_control rac;
	readahead_control_init(&rac, &file, &file.f_ra, mapping, 10);
	alloc_fault_inject_nth(3);
	readahead_forced(&rac, 5);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 10, 2 } }));
	EXPECT_EQ(mapping->nrpages, 2u);
	alloc_fault_inject_reset();

	ktest_pc.windows.clear();
	struct folio *there = cache(22);
	readahead_control_init(&rac, &file, &file.f_ra, mapping, 20);
	readahead_forced(&rac, 5);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 20, 2 }, { 23, 2 } }));
	EXPECT_EQ(cached(22), there);
	xa_erase(&mapping->i_pages, 63);
}

// Folios the file system leaves unread shrink the window; those of the
// asynchronous part leave the cache so that no marker waits on them.
TEST_F(readahead, folios_left_by_the_file_system)
{
	ktest_pc.ra_take = 1;
	sync_ra(0, 1);
	EXPECT_EQ(ktest_pc.windows, (windows{ { 0, 4 } }));
	EXPECT_EQ(file.f_ra.size, 1u);
	EXPECT_EQ(file.f_ra.async_size, 0u);
	EXPECT_NE(cached(0), nullptr);
	for (unsigned long i = 1; i < 4; i++)
		EXPECT_EQ(cached(i), nullptr) << i;
	EXPECT_EQ(mapping->nrpages, 1u);
}

// A file system widens a request inside its readahead operation, as far as free slots allow.
TEST_F(readahead, expand_grows_a_request_both_ways)
{
	static std::vector<window> seen;
	static const struct address_space_operations expanding = {
		.read_folio = ktest_pc_read_folio,
		.readahead =
			[](struct readahead_control *rac) {
				readahead_expand(rac, 8 * PAGE_SIZE, 12 * PAGE_SIZE);
				seen.emplace_back(readahead_index(rac), readahead_count(rac));
				ktest_pc_readahead(rac);
			},
	};
	seen.clear();
	cache(18);
	mapping->a_ops = &expanding;
	struct readahead_control rac;
	readahead_control_init(&rac, &file, &file.f_ra, mapping, 10);
	file.f_ra.size = 4;
	file.f_ra.async_size = 0;
	readahead_forced(&rac, 4);
	EXPECT_EQ(seen, (std::vector<window>{ { 8, 10 } })) << "back to 8, forward up to the cached 18";
	for (unsigned long i = 8; i < 18; i++)
		EXPECT_TRUE(cached(i) && flag(cached(i), PG_uptodate)) << i;
	EXPECT_EQ(file.f_ra.size, 8u) << "grown by the pages added forward";
}

TEST_F(readahead, the_readahead_call_checks_its_descriptor)
{
	struct inode *fifo = ktest_fs_iget(sb, 101, S_IFIFO | 0600);
	ASSERT_FALSE(IS_ERR(fifo));
	struct file reader, writer, pipe_end;
	open(&reader, FMODE_READ);
	open(&writer, FMODE_WRITE);
	open(&pipe_end, FMODE_READ);
	pipe_end.f_inode = fifo;
	pipe_end.f_mapping = fifo->i_map;
	struct files_struct *was = current->files;
	struct files_struct table = {};
	files_struct_init(&table);
	atomic_set(&table.count, 2); // never freed here
	current->files = &table;
	struct {
		struct file *f;
		long ret;
	} cases[] = { { &reader, 0 }, { &writer, -EBADF }, { &pipe_end, -EINVAL } };
	for (auto &c : cases) {
		int fd = get_unused_fd_flags(0);
		ASSERT_GE(fd, 0);
		fd_install((unsigned int)fd, get_file(c.f));
		EXPECT_EQ(readahead_system_call(fd, 0, 4096), c.ret) << fd;
		EXPECT_EQ(atomic_long_read(&c.f->f_count), 2) << "the lookup's reference went";
		EXPECT_EQ(close_fd((unsigned int)fd), 0);
		EXPECT_EQ(atomic_long_read(&c.f->f_count), 1);
	}
	EXPECT_EQ(readahead_system_call(5, 0, 4096), -EBADF) << "not open";
	EXPECT_EQ(close_fd(5), -EBADF);
	current->files = was;
	iput(fifo);
}
