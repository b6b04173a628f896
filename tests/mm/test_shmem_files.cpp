// Tmpfs file data: getting folios in each mode, reads, writes, data and
// hole seeking, faults on mapped files, swap-out refusal, the poisoned
// index, hole punching and fallocate, internal files, shared anonymous
// memory, and memfd_create with its seals.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/kmm.h"
#include "support/kwarn.h"
#include <zelvo/shmem_fs.h>
#include <zelvo/memfd.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fdtable.h>
#include <zelvo/fs_context.h>
#include <zelvo/mount.h>
#include <zelvo/statfs.h>
#include <zelvo/pagemap.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/writeback.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/uaccess.h>
#include <arch/mmu_context.h>
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/mman.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/xarray.h>
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <zelvo/uio.h>

namespace {

// Typed loff_t, so offsets, sizes and the signed counts returned by reads and writes compare
// without casts.
constexpr loff_t P = PAGE_SIZE;

// Each test runs in its own user address space with its own copy of the descriptor table. Mounts
// and files made through the helpers are recorded here and released in TearDown, so a test may
// stop at a failed ASSERT without cleaning up.
struct shmem_files : ktest_user_mm {
	struct files_struct *saved_files = nullptr;
	std::vector<struct vfsmount *> mounts;
	// Each entry owns the reference from file setup. A descriptor installed for the same file
	// needs a reference of its own.
	std::vector<struct file *> opened;

	// The boot task switches to the test's address space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The kernel boots once per process, and the hooks must be registered before that boot.
		// When another suite has booted it already, they are not installed again.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		ktest_vfs_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		saved_files = current->files;
		// The copy lets tests install descriptors freely: dropping the table in TearDown closes
		// whatever they left open.
		current->files = dup_fd(&init_files, nullptr);
		ASSERT_FALSE(IS_ERR(current->files));
	}
	// The order matters: files pin their mount, so the recorded files and the descriptor table go
	// first. The last put of a file may be deferred, hence the flush and settle before the mounts
	// are released.
	void TearDown() override
	{
		for (auto *f : opened)
			fput(f);
		put_files_struct(current->files);
		current->files = saved_files;
		flush_delayed_fput();
		ktest_vfs_settle();
		for (auto *m : mounts)
			mntput(m);
		ktest_vfs_settle();
		ktest_user_mm::TearDown();
	}
	// Mounts a fresh tmpfs instance. An option is either "key=value" or a bare word: "size=4k" is
	// parsed as key "size" with value "4k", while "noswap" has no '=' and is passed with a null
	// value of length 0.
	struct vfsmount *mount(const std::vector<std::string> &opts = {})
	{
		struct fs_context *fc = fs_context_for_mount(&tmpfs_fs_type, 0);
		EXPECT_FALSE(IS_ERR(fc));
		for (auto &o : opts) {
			auto eq = o.find('=');
			std::string key = o.substr(0, eq), val = eq == std::string::npos ? "" : o.substr(eq + 1);
			EXPECT_EQ(vfs_parse_fs_string(fc, key.c_str(), eq == std::string::npos ? nullptr : val.c_str(),
						      val.size()),
				  0);
		}
		struct vfsmount *mnt = fc_mount(fc);
		// The context is only needed to build the mount and is put whether or not that worked.
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		mounts.push_back(mnt);
		return mnt;
	}
	// An unlinked file of the mount (the internal one by default), kept until teardown.
	struct file *file(struct vfsmount *mnt = nullptr, loff_t size = 0)
	{
		// SHMEM_NORESERVE charges memory page by page as it is allocated, so a nonzero size only
		// sets i_size and leaves the whole file a hole.
		struct file *f = shmem_file_setup_with_mnt(mnt ? mnt : shmem_internal_mount, "t", size, SHMEM_NORESERVE);
		EXPECT_FALSE(IS_ERR(f));
		opened.push_back(f);
		return f;
	}
	// The position is a by-value copy that kernel_write advances, so nothing carries over between
	// calls. Returns the bytes written or a negative errno.
	static ssize_t write(struct file *f, const std::string &data, loff_t pos)
	{
		return kernel_write(f, data.data(), data.size(), &pos);
	}
	static std::string read(struct file *f, size_t n, loff_t pos, ssize_t *ret = nullptr)
	{
		// The 0x55 fill makes the zero checks meaningful: a byte the read counted but did not
		// store would show up as 'U' and not pass for zero.
		std::string buf(n, '\x55');
		ssize_t r = kernel_read(f, buf.data(), n, &pos);
		if (ret)
			*ret = r;
		// Both an error and the end of file give an empty string; a caller that must tell them
		// apart passes ret.
		buf.resize(r > 0 ? (size_t)r : 0);
		return buf;
	}
	static struct inode *ino(struct file *f) { return file_inode(f); }
	static struct shmem_inode *info(struct file *f) { return SHMEM_I(file_inode(f)); }
	// One block is one page, so tests compare this before and after a step to see how many pages
	// it allocated or freed.
	static unsigned long free_blocks(struct vfsmount *mnt)
	{
		struct kstatfs st = {};
		EXPECT_EQ(shmem_statfs_fill(mnt->mnt_root, &st), 0);
		return (unsigned long)st.f_bfree;
	}
	static bool cached(struct file *f, unsigned long index)
	{
		// An index can also hold a value entry, such as the poisoned swap marker. That is not a
		// folio and counts as not cached.
		void *entry = xa_load(&f->f_mapping->i_pages, index);
		return entry && !xa_is_value(entry);
	}
	// Maps f at off of the simulated user range.
	unsigned long map(struct file *f, unsigned long off, unsigned long len, unsigned long prot,
			  unsigned long flags)
	{
		// MAP_FIXED replaces whatever was mapped at that offset, and the mapping starts at file
		// offset 0. A failure comes back as a negative errno in the unsigned result, so callers
		// expecting one cast to long.
		return vm_mmap(f, uaddr(off), len, prot, flags | MAP_FIXED, 0);
	}
	// Goes through copy_from_user, so the access faults the page in like a user access would. The
	// byte comes back as 0 to 255, which leaves -1 free to mean that the fault failed.
	static int user_byte(unsigned long addr)
	{
		unsigned char c;
		return copy_from_user(&c, (const void __user *)addr, 1) ? -1 : c;
	}
	static bool user_put(unsigned long addr, unsigned char c)
	{
		return !copy_to_user((void __user *)addr, &c, 1);
	}
};

} // namespace

// Each mode on a hole, a preallocated folio and the end of file.
TEST_F(shmem_files, getting_folios_by_mode)
{
	struct vfsmount *mnt = mount();
	// Two pages long with nothing allocated: indexes 0 and 1 are holes inside the file, and index
	// 2 is the first one past its end.
	struct file *f = file(mnt, 2 * P);
	struct inode *inode = ino(f);
	gfp_t gfp = mapping_gfp_mask(f->f_mapping);
	unsigned long before = free_blocks(mnt);
	// Starts as a non-null junk pointer, so the null check after the first call proves that the
	// call stored the result itself.
	struct folio *folio = (struct folio *)0x1;

	EXPECT_EQ(shmem_get_folio_mode(inode, 0, &folio, SHMEM_GET_READ, gfp, nullptr, nullptr), 0);
	EXPECT_EQ(folio, nullptr) << "a hole reads as no folio";
	EXPECT_EQ(shmem_get_folio_mode(inode, 0, &folio, SHMEM_GET_NOALLOC, gfp, nullptr, nullptr), -ENOENT);
	EXPECT_EQ(shmem_get_folio_mode(inode, 2, &folio, SHMEM_GET_CACHE, gfp, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(free_blocks(mnt), before);
	EXPECT_EQ(info(f)->pages_allocated, 0u);

	// A preallocated folio is a hole to reads; the cache mode zeroes it.
	ASSERT_EQ(shmem_get_folio_mode(inode, 1, &folio, SHMEM_GET_FALLOC, gfp, nullptr, nullptr), 0);
	EXPECT_FALSE(page_flag_test(&folio->page, PG_uptodate));
	// Dirt that must not leak out: the folio is not yet up to date, and the cache mode below has
	// to clear it before handing it over.
	memset(folio_address(folio), 0xAA, PAGE_SIZE);
	// A folio is returned locked and with a reference, so each successful lookup here is paired
	// with an unlock and a put.
	folio_unlock(folio);
	folio_put_refs(folio, 1);
	EXPECT_EQ(free_blocks(mnt), before - 1);
	EXPECT_EQ(shmem_get_folio_mode(inode, 1, &folio, SHMEM_GET_READ, gfp, nullptr, nullptr), 0);
	EXPECT_EQ(folio, nullptr);
	ASSERT_EQ(shmem_get_folio_mode(inode, 1, &folio, SHMEM_GET_CACHE, gfp, nullptr, nullptr), 0);
	EXPECT_TRUE(page_flag_test(&folio->page, PG_uptodate));
	EXPECT_EQ(((unsigned char *)folio_address(folio))[100], 0);
	folio_unlock(folio);
	folio_put_refs(folio, 1);

	// Writing allocates past the end too, one block a page.
	ASSERT_EQ(shmem_get_folio_mode(inode, 5, &folio, SHMEM_GET_WRITE, gfp, nullptr, nullptr), 0);
	EXPECT_TRUE(page_flag_test(&folio->page, PG_referenced));
	folio_unlock(folio);
	folio_put_refs(folio, 1);
	// Index 1 and index 5 hold one block each; getting index 1 again in cache mode charged nothing
	// more.
	EXPECT_EQ(free_blocks(mnt), before - 2);
	EXPECT_EQ(info(f)->pages_allocated, 2u);
}

TEST_F(shmem_files, a_one_page_mount_refuses_the_second_page)
{
	struct vfsmount *mnt = mount({"size=4k"});
	struct file *f = file(mnt);

	EXPECT_EQ(write(f, "a", 0), 1);
	EXPECT_EQ(write(f, "b", P), -ENOSPC);
	// The refused write would have ended at P + 1, but the size stays where the first write left
	// it.
	EXPECT_EQ(ino(f)->i_size, 1);
	EXPECT_EQ(free_blocks(mnt), 0u);
	// Truncation gives the block back for the next page.
	struct iattr attr = {.ia_valid = ATTR_SIZE, .ia_size = 0};
	// The inode's setattr method is called directly, so the test must take the inode lock around
	// it itself.
	inode_lock(ino(f));
	EXPECT_EQ(ino(f)->i_op->setattr(&nop_mnt_idmap, f->f_path.dentry, &attr), 0);
	inode_unlock(ino(f));
	EXPECT_EQ(write(f, "b", P), 1);
}

TEST_F(shmem_files, reads_and_writes)
{
	struct vfsmount *mnt = mount();
	struct file *f = file(mnt);
	ssize_t ret;

	ASSERT_EQ(write(f, std::string(P, 'x'), 0), P);
	// Ten bytes are asked for at P - 6, but only six remain before the end.
	EXPECT_EQ(read(f, 10, P - 6, &ret), "xxxxxx") << "a read stops at the end of file";
	EXPECT_EQ(read(f, 10, P, &ret), "");
	EXPECT_EQ(ret, 0);

	// One byte into a new page: the rest of it is zero.
	ASSERT_EQ(write(f, "y", 3 * P + 100), 1);
	// The file now ends at 3 * P + 101, so a read of a whole page returns 101 bytes: 100 zeros and
	// the "y".
	EXPECT_EQ(read(f, P, 3 * P), std::string(100, '\0') + "y");
	// A read cannot show bytes beyond the end of the file, so the rest of the page is inspected
	// through the page cache. The lookup takes a reference that has to be put back.
	struct folio *folio = filemap_get_folio(f->f_mapping, 3);
	ASSERT_FALSE(IS_ERR(folio));
	std::string page((const char *)folio_address(folio), P);
	folio_put_refs(folio, 1);
	EXPECT_TRUE(page == std::string(100, '\0') + "y" + std::string(P - 101, '\0')) << "the rest of the page is zero";

	// The pages between are holes: zeros, nothing allocated by reading them.
	unsigned long before = free_blocks(mnt);
	EXPECT_EQ(read(f, 2 * P, P), std::string(2 * P, '\0'));
	EXPECT_EQ(free_blocks(mnt), before);
	EXPECT_FALSE(cached(f, 1));
	EXPECT_FALSE(cached(f, 2));
}

TEST_F(shmem_files, writes_obey_the_seals)
{
	struct file *f = file();
	ASSERT_EQ(write(f, std::string(100, 'a'), 0), 100);

	// The file starts with 100 bytes. With F_SEAL_GROW, ten bytes at 0 stay inside and pass, while
	// ten at 95 would end at 105 and are refused. F_SEAL_SHRINK does not stop growth, so the last
	// case writes at 200 and extends the file.
	struct {
		u32 seals;
		loff_t pos;
		ssize_t want;
	} cases[] = {
		{F_SEAL_GROW, 0, 10},
		{F_SEAL_GROW, 95, -EPERM},
		{F_SEAL_GROW, 200, -EPERM},
		{F_SEAL_WRITE, 0, -EPERM},
		{F_SEAL_FUTURE_WRITE, 0, -EPERM},
		{F_SEAL_SHRINK, 200, 10},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.seals);
		// Set directly instead of through F_ADD_SEALS, so each case replaces the seals of the one
		// before it.
		info(f)->seals = c.seals;
		EXPECT_EQ(write(f, std::string(10, 'b'), c.pos), c.want);
	}
	// Only the last case moved the end, to 200 + 10; the refused writes left it alone.
	EXPECT_EQ(ino(f)->i_size, 210);
}

// A hole goes into a pipe as the zero page, which nobody may steal.
TEST_F(shmem_files, splicing_holes_and_pages)
{
	struct vfsmount *mnt = mount();
	struct file *f = file(mnt);
	// Leaves pages 0 and 1 as holes, with four bytes of data at the start of page 2.
	ASSERT_EQ(write(f, "data", 2 * P), 4);
	unsigned long before = free_blocks(mnt);
	struct pipe_buffer bufs[8] = {};
	struct pipe_inode_info pipe = {};
	pipe.bufs = bufs;
	pipe.ring_size = 8;
	pipe.max_usage = 8;
	loff_t pos = 100;

	// Starting at 100, the splice yields P - 100 bytes of the first hole, P of the second and the
	// four data bytes, 8096 in all with 4 KiB pages. It stops at the end of the file although 3 *
	// P was asked for.
	EXPECT_EQ(f->f_op->splice_read(f, &pos, &pipe, 3 * P, 0), 2 * P - 100 + 4);
	EXPECT_EQ(pos, 2 * P + 4);
	ASSERT_EQ(pipe.head, 3u);
	// Slots 0 and 1 are the two holes. Only the first has an offset, as the splice began 100 bytes
	// into its page.
	for (unsigned int s = 0; s < 2; s++) {
		struct pipe_buffer *b = pipe_buf(&pipe, s);
		EXPECT_EQ(b->page, virt_to_page(empty_zero_page));
		EXPECT_EQ(b->offset, s ? 0u : 100u);
		EXPECT_FALSE(b->ops->try_steal(&pipe, b));
		EXPECT_TRUE(b->ops->get(&pipe, b));
	}
	struct pipe_buffer *b = pipe_buf(&pipe, 2);
	EXPECT_EQ(b->len, 4u);
	EXPECT_EQ(memcmp((char *)page_address(b->page) + b->offset, "data", 4), 0);
	b->ops->release(&pipe, b);
	EXPECT_EQ(free_blocks(mnt), before) << "holes are not allocated";

	// A full pipe takes nothing.
	pos = 0;
	// With the head eight slots past the tail, all eight slots of the ring count as used.
	pipe.head = pipe.tail + 8;
	EXPECT_EQ(f->f_op->splice_read(f, &pos, &pipe, P, 0), 0);
}

TEST_F(shmem_files, seeking_data_and_holes)
{
	struct file *f = file();
	ASSERT_EQ(write(f, "d", 0), 1);
	ASSERT_EQ(write(f, "d", 4 * P), 1);
	// A poisoned index stands where a swap entry would: it counts as data.
	xa_store(&f->f_mapping->i_pages, 2, (void *)SHMEM_POISONED_SWAP_VALUE, GFP_KERNEL);
	loff_t size = 4 * P + 1;

	// Page by page the file is data, hole, marker, hole, data, and it ends one byte into page 4. A
	// data search from P + 5 therefore stops at the marker in page 2, and a hole search from 4 * P
	// finds the implicit hole at the end of the file. Offsets that are negative or not below the
	// size give -ENXIO.
	struct {
		loff_t offset;
		int whence;
		loff_t want;
	} cases[] = {
		{0, SEEK_DATA, 0},
		{100, SEEK_HOLE, P},
		{P + 5, SEEK_DATA, 2 * P},
		{3 * P, SEEK_DATA, 4 * P},
		{4 * P, SEEK_HOLE, size},
		{size, SEEK_DATA, -ENXIO},
		{-1, SEEK_DATA, -ENXIO},
		{-1, SEEK_HOLE, -ENXIO},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.offset);
		SCOPED_TRACE(c.whence);
		EXPECT_EQ(vfs_llseek(f, c.offset, c.whence), c.want);
	}
	// SEEK_END only adds to the size, so it may land beyond the end, unlike the two searches
	// above.
	EXPECT_EQ(vfs_llseek(f, 0x1000, SEEK_END), size + 0x1000);
}

// A failed swap-in leaves the poisoned marker: -EIO until truncated.
TEST_F(shmem_files, a_poisoned_index_reads_eio_until_truncated)
{
	struct file *f = file(nullptr, 3 * P);
	ASSERT_EQ(write(f, "z", 0), 1);
	// Planted by hand in place of a failed swap-in, which makes the error path reachable without a
	// swap device.
	xa_store(&f->f_mapping->i_pages, 1, (void *)SHMEM_POISONED_SWAP_VALUE, GFP_KERNEL);
	ssize_t ret;

	EXPECT_EQ(read(f, 1, P, &ret), "");
	EXPECT_EQ(ret, -EIO);
	EXPECT_EQ(read(f, 2 * P, 0, &ret).size(), P) << "a read up to it returns what came before";
	EXPECT_EQ(write(f, "w", P), -EIO);

	// The end of the range is inclusive, so this covers exactly page 1.
	shmem_truncate_range(ino(f), P, 2 * P - 1);
	EXPECT_EQ(xa_load(&f->f_mapping->i_pages, 1), nullptr);
	EXPECT_EQ(read(f, 1, P), std::string(1, '\0'));
	// Page 0 is still the only page counted: removing the marker took nothing off, and reading the
	// hole added nothing.
	EXPECT_EQ(info(f)->pages_allocated, 1u);
}

// Without swap every write-out keeps its folio; a mount without swap says so once.
TEST_F(shmem_files, swap_out_redirties_when_swap_is_unusable)
{
	ktest_expect_warning("mm/shmem.cpp:");
	struct vfsmount *cases[] = {mount(), mount({"noswap"})};
	for (auto *mnt : cases) {
		bool noswap = SHMEM_SB(mnt->mnt_sb)->no_swap;
		SCOPED_TRACE(noswap);
		struct file *f = file(mnt);
		ASSERT_EQ(write(f, "s", 0), 1);
		struct folio *folio = filemap_get_folio(f->f_mapping, 0);
		ASSERT_FALSE(IS_ERR(folio));
		folio_lock(folio);
		// The folio is handed over locked and with its dirty flag cleared, so finding the flag set
		// afterwards proves that writepage put it back.
		page_flag_clear(&folio->page, PG_dirty);
		struct writeback_control wbc = {.nr_to_write = 1, .flags = WBC_FOR_RECLAIM};
		unsigned int warnings = ktest_warning_count();

		// The second round shows that the warning is not repeated. AOP_WRITEPAGE_ACTIVATE leaves
		// the folio locked, so it can be passed in again as it is.
		for (int round = 0; round < 2; round++)
			EXPECT_EQ(shmem_aops.writepage(&folio->page, &wbc), AOP_WRITEPAGE_ACTIVATE);
		EXPECT_EQ(ktest_warning_count() - warnings, noswap ? 1u : 0u) << "warned once";
		EXPECT_TRUE(page_flag_test(&folio->page, PG_locked));
		EXPECT_TRUE(page_flag_test(&folio->page, PG_dirty));
		EXPECT_EQ(info(f)->pages_swapped, 0u);
		EXPECT_EQ(f->f_mapping->nrpages, 1u);
		folio_unlock(folio);
		folio_put_refs(folio, 1);
	}
}

TEST_F(shmem_files, faults_on_mapped_files)
{
	// One byte more than a page makes the file two pages long for faults, so the third page of the
	// mapping lies wholly beyond the end.
	struct file *f = file(nullptr, P + 1);
	ASSERT_EQ(write(f, "m", 5), 1);
	unsigned long addr = map(f, 0, 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	ASSERT_EQ(addr, uaddr(0));

	EXPECT_EQ(user_byte(addr + 5), 'm');
	EXPECT_EQ(user_byte(addr + P + 7), 0) << "the hole of the last page is allocated zeroed";
	EXPECT_EQ(user_byte(addr + 2 * P), -1) << "beyond the end is a bus error";
	EXPECT_TRUE(user_put(addr + 1, 'w'));
	// The length is given explicitly because the expected bytes begin with a NUL, which would
	// otherwise end the string.
	EXPECT_EQ(read(f, 2, 0), std::string("\0w", 2));
	EXPECT_EQ(vma_lookup(mm, addr)->ops, &shmem_anon_area_ops) << "an unlinked file maps as anonymous memory";
}

// A fault inside a hole being punched waits for the punch and adds nothing.
TEST_F(shmem_files, a_fault_inside_a_running_punch_waits)
{
	ktest_sched_boot();
	struct file *f = file(nullptr, 4 * P);
	DECLARE_WAIT_QUEUE_HEAD(queue);
	// Stands for a punch in progress over pages 1 and 2; the fault at page 2 falls inside it.
	// Faults find this state through i_fs_private.
	struct shmem_falloc_state punch = {.punch_queue = &queue, .start = 1, .next = 3};
	ino(f)->i_fs_private = &punch;

	vm_fault_t results[2] = {};
	unsigned int flags[2] = {0, FF_ALLOW_RETRY};
	// The task captures locals by reference, so the test must see it finish before they go out of
	// scope.
	struct task_struct *t = ktest_task_create("faulter", [&] {
		for (int i = 0; i < 2; i++) {
			struct vm_area_struct area = {};
			area.file = f;
			area.mm = mm;
			struct vm_fault vmf = {};
			vmf.area = &area;
			vmf.page_offset = 2;
			vmf.flags = flags[i];
			// Only the retriable fault is entered with the lock held. The handler drops it before
			// returning FR_RETRY, which is why no up_read follows.
			if (flags[i] & FF_ALLOW_RETRY)
				down_read(&mm->mmap_lock);
			results[i] = shmem_anon_area_ops.fault(&vmf);
		}
	});
	// Each pass runs the task until it sleeps in a fault and then wakes it. The first wake-up lets
	// fault 0 return and the next pass finds the task asleep in fault 1. The punch state is still
	// in place at the first wake-up, so a woken fault returns instead of checking again.
	for (int i = 0; i < 2; i++) {
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "waits for the punch";
		EXPECT_EQ(info(f)->pages_allocated, 0u);
		wake_up_all(&queue);
	}
	// Ends the punch before the last run; the inode must not keep pointing at a variable on this
	// stack.
	ino(f)->i_fs_private = nullptr;
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(results[0], FR_NOPAGE);
	EXPECT_EQ(results[1], FR_RETRY) << "a retriable fault lets the address space go";
	EXPECT_FALSE(cached(f, 2));
}

TEST_F(shmem_files, punching_holes)
{
	struct vfsmount *mnt = mount();
	struct file *f = file(mnt);
	ASSERT_EQ(write(f, std::string(4 * P, 'p'), 0), 4 * P);
	unsigned long before = free_blocks(mnt);

	// One byte: zeroed in place, nothing removed.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 10, 1), 0);
	EXPECT_EQ(read(f, 3, 9), std::string("p\0p", 3));
	EXPECT_EQ(free_blocks(mnt), before);

	// Whole pages of a mapping: shared views read zeros, private copies stay.
	unsigned long shared = map(f, 0, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	unsigned long priv = map(f, 8 * P, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	// Faults page 1 in first, so the punch has a live mapping to take down and not just a cached
	// folio.
	EXPECT_EQ(user_byte(shared + P), 'p');
	// Writing makes a private copy of page 2 before the punch; the later check depends on that
	// copy existing.
	EXPECT_TRUE(user_put(priv + 2 * P, 'c'));
	// The range runs from P - 1 up to, but not including, 3 * P + 1: the last byte of page 0, all
	// of pages 1 and 2, and the first byte of page 3. Only the two whole pages are freed; the edge
	// bytes are cleared in place.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, P - 1, 2 * P + 2), 0);
	EXPECT_EQ(free_blocks(mnt), before + 2);
	EXPECT_FALSE(cached(f, 1));
	EXPECT_FALSE(cached(f, 2));
	EXPECT_EQ(user_byte(shared + P), 0);
	EXPECT_EQ(user_byte(shared + P - 1), 0) << "the edge byte is zeroed";
	EXPECT_EQ(user_byte(shared + P - 2), 'p');
	EXPECT_EQ(user_byte(shared + 3 * P), 0) << "the edge byte is zeroed";
	EXPECT_EQ(user_byte(shared + 3 * P + 1), 'p');
	EXPECT_EQ(user_byte(priv + 2 * P), 'c') << "the private copy survives";
	EXPECT_EQ(ino(f)->i_size, 4 * P);

	// Madvise's remove advice punches through a shared mapping.
	EXPECT_EQ(madvise_range(mm, shared + 3 * P, P, ADV_PUNCH_HOLE), 0);
	EXPECT_FALSE(cached(f, 3));
	EXPECT_EQ(user_byte(shared + 3 * P + 1), 0);

	info(f)->seals = F_SEAL_WRITE;
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, P), -EPERM);
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 4 * P), 0) << "allocating within the size is no change of data";
	// Without FALLOC_FL_KEEP_SIZE this moves the size to 4 * P + 1, so the request below, ending
	// at 5 * P + 1, counts as growth.
	EXPECT_EQ(vfs_fallocate(f, 0, 4 * P, 1), 0) << "the write seal does not forbid growing";
	info(f)->seals = F_SEAL_GROW;
	EXPECT_EQ(vfs_fallocate(f, 0, 4 * P, P + 1), -EPERM);
}

TEST_F(shmem_files, fallocate)
{
	// Room for four pages.
	struct vfsmount *mnt = mount({"size=16k"});
	struct file *f = file(mnt);
	unsigned long before = free_blocks(mnt);

	// Keep-size beyond the end: allocated and counted, the size unchanged.
	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_KEEP_SIZE, 0, 2 * P), 0);
	EXPECT_EQ(ino(f)->i_size, 0);
	EXPECT_EQ(free_blocks(mnt), before - 2);
	// The pages exist, but the size is still 0, so there is nothing to read.
	EXPECT_EQ(read(f, 1, 0), "");
	// Falls within the two pages already allocated: the size moves, but no further block is used,
	// as the count below confirms.
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 100), 0);
	EXPECT_EQ(ino(f)->i_size, 100);
	EXPECT_EQ(read(f, 100, 0), std::string(100, '\0')) << "preallocated pages read as zeros";

	// More than the whole mount: refused before anything is allocated.
	EXPECT_EQ(vfs_fallocate(f, 0, 0, 5 * P), -ENOSPC);
	EXPECT_EQ(free_blocks(mnt), before - 2);

	EXPECT_EQ(vfs_fallocate(f, FALLOC_FL_COLLAPSE_RANGE, 0, P), -EOPNOTSUPP);
	// Calls the tmpfs method directly, so the refusal is its own and not that of vfs_fallocate.
	EXPECT_EQ(shmem_file_fallocate(f, 0x10, 0, P), -EOPNOTSUPP);
}

// A failed fallocate takes back only the pages it added.
TEST_F(shmem_files, a_failed_fallocate_undoes_its_own_pages)
{
	struct {
		bool signal;
		long want;
		// 0x21 has bits 0 and 5 set: the two pages written before the fallocate.
		unsigned long cached_after; // pages left, by bit
	} cases[] = {
		{false, -ENOSPC, 0x21},
		{true, -EINTR, 0x21},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.signal);
		struct vfsmount *mnt = mount({"size=16k"});
		struct file *f = file(mnt);
		ASSERT_EQ(write(f, "a", 0), 1);
		ASSERT_EQ(write(f, "b", 5 * P), 1);
		if (c.signal)
			current->thread_flags |= _TIF_SIGPENDING;
		// The mount holds four pages and two are in use. The request spans pages 0 to 3, no more
		// than the whole mount, so it is not refused up front. Pages 1 and 2 take the last blocks,
		// page 3 fails, and both new pages are given back while page 0 stays. With a signal
		// pending the call ends in -EINTR and the same pages remain.
		EXPECT_EQ(vfs_fallocate(f, 0, 0, 4 * P), c.want);
		// Cleared straight away, so neither the next case nor teardown runs with a signal pending.
		current->thread_flags &= ~_TIF_SIGPENDING;
		unsigned long left = 0;
		for (unsigned long i = 0; i < 6; i++)
			left |= (unsigned long)cached(f, i) << i;
		EXPECT_EQ(left, c.cached_after);
		EXPECT_EQ(ino(f)->i_size, 5 * P + 1);
		EXPECT_EQ(info(f)->fallocate_end, 0u);
		EXPECT_EQ(free_blocks(mnt), 2u);
		EXPECT_EQ(read(f, 1, 0), "a");
	}
}

TEST_F(shmem_files, internal_files)
{
	// The largest size allowed. It needs SHMEM_NORESERVE, as otherwise the whole size would be
	// charged at creation.
	struct file *big = shmem_file_setup("big", SHMEM_MAX_BYTES, SHMEM_NORESERVE);
	ASSERT_FALSE(IS_ERR(big));
	EXPECT_EQ(ino(big)->i_nlink, 0u);
	EXPECT_EQ(ino(big)->i_size, SHMEM_MAX_BYTES);
	fput(big);
	EXPECT_EQ(PTR_ERR(shmem_file_setup("big", SHMEM_MAX_BYTES + 1, SHMEM_NORESERVE)), -EINVAL);
	EXPECT_EQ(PTR_ERR(shmem_file_setup("neg", -1, SHMEM_NORESERVE)), -EINVAL);
	// An error pointer given as the mount comes back as the result, so callers need not check the
	// mount first.
	EXPECT_EQ(PTR_ERR(shmem_file_setup_with_mnt((struct vfsmount *)ERR_PTR(-ENODEV), "x", 0, 0)), -ENODEV);

	// Reserve mode charges the whole size at creation and returns it at eviction.
	unsigned long committed = vm_memory_committed();
	struct file *reserved = shmem_file_setup("r", 1, 0);
	ASSERT_FALSE(IS_ERR(reserved));
	// The charge is in whole pages: a size of one byte costs one.
	EXPECT_EQ(vm_memory_committed(), committed + 1);
	fput(reserved);
	// The charge is returned when the inode is evicted, and that may wait for the deferred file
	// put, so both steps must run before the count is read.
	flush_delayed_fput();
	ktest_vfs_settle();
	EXPECT_EQ(vm_memory_committed(), committed);

	// No reserve: each page when allocated.
	struct file *lazy = file(nullptr, 2 * P);
	EXPECT_EQ(vm_memory_committed(), committed);
	EXPECT_EQ(write(lazy, "l", P), 1);
	EXPECT_EQ(vm_memory_committed(), committed + 1);

	struct file *priv = shmem_kernel_file_setup_private("p", P, SHMEM_NORESERVE);
	ASSERT_FALSE(IS_ERR(priv));
	EXPECT_TRUE(ino(priv)->i_attr_flags & IFL_PRIVATE);
	fput(priv);
}

TEST_F(shmem_files, shared_anonymous_memory)
{
	unsigned long addr = vm_mmap(nullptr, uaddr(0), 3 * P, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, 0);
	ASSERT_EQ(addr, uaddr(0)) << "a shared anonymous mapping gets its backing file";
	struct vm_area_struct *area = vma_lookup(mm, addr);
	ASSERT_NE(area->file, nullptr);
	EXPECT_TRUE(shmem_vma_is_anon(area));
	EXPECT_STREQ((const char *)area->file->f_path.dentry->d_name.name, "dev/zero");
	EXPECT_EQ(file_inode(area->file)->i_size, 3 * P);
	EXPECT_EQ(user_byte(addr + P), 0);
	EXPECT_TRUE(user_put(addr + P, 'q'));
	// The mapping starts at file offset 0, so the byte at addr + P is the one at file offset P.
	EXPECT_EQ(read(area->file, 1, P), "q") << "the mapping writes its file";
	EXPECT_EQ(madvise_range(mm, addr + P, P, ADV_PUNCH_HOLE), 0);
	EXPECT_EQ(user_byte(addr + P), 0);
	EXPECT_EQ(vm_munmap(addr, 3 * P), 0);

	struct vfsmount *mnt = mount();
	struct file *named = file(mnt);
	named->f_mode |= FMODE_WRITE;
	// File setup leaves the link count at 0, which would select the anonymous operations. One link
	// makes this an ordinary named file for the mapping.
	set_nlink(ino(named), 1);
	ASSERT_EQ(map(named, 0, P, PROT_READ, MAP_SHARED), uaddr(0));
	EXPECT_EQ(vma_lookup(mm, uaddr(0))->ops, &shmem_area_ops);
	EXPECT_FALSE(shmem_vma_is_anon(vma_lookup(mm, uaddr(0))));
	clear_nlink(ino(named));
}

TEST_F(shmem_files, locking_in_memory_charges_once)
{
	// Taken before the credentials are overridden; the same counter is passed to each lock and
	// unlock, so charge and release match.
	struct ucounts *uc = current_cred()->ucounts;
	struct cred *c = prepare_creds();
	// The capability would let the task lock memory beyond the limit, and the -ENOMEM case could
	// not happen.
	c->cap_effective &= ~(1ULL << CAP_IPC_LOCK);
	const struct cred *old = override_creds(c);
	unsigned long saved = current->signal->limits[RLIMIT_MEMLOCK].rlim_cur;
	long charged = ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK);
	// The limit is set relative to what is already charged, leaving room for exactly two pages:
	// the three-page file fails and the two-page file fits.
	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = (charged + 2) * P;

	struct file *big = file(nullptr, 3 * P);
	EXPECT_EQ(shmem_lock_in_memory(big, true, uc), -ENOMEM);
	EXPECT_FALSE(test_bit(AS_UNEVICTABLE, &big->f_mapping->flags));
	struct file *f = file(nullptr, 2 * P);
	EXPECT_EQ(shmem_lock_in_memory(f, true, uc), 0);
	EXPECT_EQ(shmem_lock_in_memory(f, true, uc), 0);
	EXPECT_EQ(ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), charged + 2) << "locking twice charges once";
	EXPECT_TRUE(test_bit(AS_UNEVICTABLE, &f->f_mapping->flags));
	EXPECT_EQ(shmem_lock_in_memory(f, false, uc), 0);
	EXPECT_EQ(ucounts_rlimit_value(uc, UCOUNT_RLIMIT_MEMLOCK), charged);
	EXPECT_FALSE(test_bit(AS_UNEVICTABLE, &f->f_mapping->flags));

	current->signal->limits[RLIMIT_MEMLOCK].rlim_cur = saved;
	revert_creds(old);
	put_cred(c);
}

/* ---- memfd ---- */

namespace {

// Adds two things to the file fixture: the noexec policy of the initial pid namespace is restored
// after each test, and a page of user memory is mapped to hold names.
struct memfd : shmem_files {
	int saved_scope = 0;
	void SetUp() override
	{
		shmem_files::SetUp();
		saved_scope = init_pid_ns.memfd_noexec_scope;
		// Only this one page at the start of the user range is mapped. Tests map their files from
		// 4 * P up, as a fixed mapping here would replace the name buffer.
		map(nullptr, 0, P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
	}
	void TearDown() override
	{
		init_pid_ns.memfd_noexec_scope = saved_scope;
		shmem_files::TearDown();
	}
	// memfd_create with the name placed in user memory: the descriptor or the error.
	long create(const std::string &name, unsigned int flags)
	{
		EXPECT_FALSE(copy_to_user((void __user *)uaddr(0), name.c_str(), name.size() + 1));
		return ksys_memfd_create((const char __user *)uaddr(0), flags);
	}
	// Takes no reference: the pointer is good only while the descriptor stays open.
	static struct file *of(long fd) { return task_lookup_fd_rcu(current, (unsigned int)fd); }
	static long seals(long fd) { return memfd_seal_fcntl(of(fd), F_GET_SEALS, 0); }
	static long add(long fd, unsigned int s) { return memfd_seal_fcntl(of(fd), F_ADD_SEALS, s); }
};

} // namespace

TEST_F(memfd, flags_policy_and_seals)
{
	// The scope decides what a call with neither exec flag gets: an executable file at 0, a
	// non-executable one at 1 and 2. Scope 2 also refuses MFD_EXEC. Without MFD_ALLOW_SEALING a
	// file starts with F_SEAL_SEAL, except that a non-executable one starts with F_SEAL_EXEC alone
	// and can be sealed further. An unknown flag gives -EINVAL even next to MFD_HUGETLB, so it is
	// checked first.
	struct {
		int scope;
		unsigned int flags;
		long error;
		long seals; // after creation
		umode_t exec;
	} cases[] = {
		{0, 0, 0, F_SEAL_SEAL, 0111},
		{0, MFD_ALLOW_SEALING, 0, 0, 0111},
		{0, MFD_NOEXEC_SEAL, 0, F_SEAL_EXEC, 0},
		{0, MFD_EXEC | MFD_NOEXEC_SEAL, -EINVAL, 0, 0},
		{0, 0x20, -EINVAL, 0, 0},
		{0, MFD_HUGETLB, -ENOSYS, 0, 0},
		{0, MFD_HUGETLB | (21U << MFD_HUGE_SHIFT), -ENOSYS, 0, 0},
		{0, MFD_HUGETLB | 0x20, -EINVAL, 0, 0},
		{1, 0, 0, F_SEAL_EXEC, 0},
		{1, MFD_EXEC, 0, F_SEAL_SEAL, 0111},
		{2, MFD_EXEC, -EACCES, 0, 0},
		{2, 0, 0, F_SEAL_EXEC, 0},
	};
	// Must exist before the first call, since the messages checked at the end are logged inside
	// the loop.
	KlogCapture klog;
	for (auto &c : cases) {
		SCOPED_TRACE(c.flags);
		SCOPED_TRACE(c.scope);
		init_pid_ns.memfd_noexec_scope = c.scope;
		long fd = create("x", c.flags);
		if (c.error) {
			EXPECT_EQ(fd, c.error);
			continue;
		}
		ASSERT_GE(fd, 0);
		EXPECT_EQ(seals(fd), c.seals);
		EXPECT_EQ(file_inode(of(fd))->i_mode & 0111, c.exec);
		EXPECT_EQ(of(fd)->f_flags & O_LARGEFILE, (unsigned int)O_LARGEFILE);
	}
	size_t warned = 0;
	for (auto &t : klog.texts())
		warned += t.find("memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set") != std::string::npos;
	EXPECT_EQ(warned, 1u) << "warned once per boot (the first call without either flag is here)";
	EXPECT_TRUE(klog.contains("memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=2")) << klog.joined();
}

TEST_F(memfd, names)
{
	// The longest name accepted: 249 characters plus the six of "memfd:" make 255. One more is
	// refused below.
	long fd = create(std::string(249, 'n'), MFD_CLOEXEC);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(strlen((const char *)of(fd)->f_path.dentry->d_name.name), 255u);
	EXPECT_EQ(std::string((const char *)of(fd)->f_path.dentry->d_name.name, 6), "memfd:");
	EXPECT_TRUE(get_close_on_exec((unsigned int)fd));
	EXPECT_EQ(create(std::string(250, 'n'), 0), -EINVAL);
	// This address is beyond the single page the fixture maps, so copying the name fails.
	EXPECT_EQ(ksys_memfd_create((const char __user *)(uaddr(0) + 2 * P), MFD_EXEC), -EFAULT);
}

TEST_F(memfd, adding_seals)
{
	long fd = create("s", MFD_ALLOW_SEALING | MFD_EXEC);
	ASSERT_GE(fd, 0);
	struct file *f = of(fd);
	ASSERT_EQ(write(f, std::string(P, 'a'), 0), P);

	EXPECT_EQ(add(fd, 0x40), -EINVAL);
	EXPECT_EQ(memfd_seal_fcntl(f, 1035, 0), -EINVAL);
	unsigned long addr = map(f, 4 * P, P, PROT_READ | PROT_WRITE, MAP_SHARED);
	ASSERT_EQ(addr, uaddr(4 * P));
	EXPECT_EQ(add(fd, F_SEAL_WRITE), -EBUSY) << "a writable shared mapping exists";
	EXPECT_EQ(seals(fd), 0);
	EXPECT_EQ(vm_munmap(addr, P), 0);
	// Succeeds now that the writable shared mapping is gone; the earlier refusal added no seal.
	EXPECT_EQ(add(fd, F_SEAL_WRITE), 0);
	EXPECT_EQ(write(f, "b", 0), -EPERM);
	EXPECT_EQ((long)map(f, 4 * P, P, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
	EXPECT_EQ(map(f, 4 * P, P, PROT_READ, MAP_SHARED), uaddr(4 * P)) << "read-only sharing stays possible";
	EXPECT_EQ(mprotect_range(uaddr(4 * P), P, PROT_READ | PROT_WRITE), -EACCES) << "and read-only";
	// Private writes go to copies and never reach the file, so the write seal does not stand in
	// the way.
	EXPECT_EQ(map(f, 5 * P, P, PROT_READ | PROT_WRITE, MAP_PRIVATE), uaddr(5 * P));

	// Sealing the mode of an executable file seals its contents too.
	EXPECT_EQ(add(fd, F_SEAL_EXEC), 0);
	EXPECT_EQ(seals(fd), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE | F_SEAL_EXEC);
	EXPECT_EQ(add(fd, F_SEAL_SEAL), 0);
	EXPECT_EQ(add(fd, F_SEAL_SHRINK), -EPERM);

	// Read-only descriptors add nothing; other files have no seals.
	f->f_mode &= ~FMODE_WRITE;
	EXPECT_EQ(add(fd, F_SEAL_SEAL), -EPERM);
	f->f_mode |= FMODE_WRITE;
	// It has the tmpfs file operations but an anonymous inode behind it, so having the operations
	// is not enough to be sealable.
	struct file *pseudo = anon_inode_getfile("[x]", &shmem_file_ops, nullptr, O_RDWR);
	ASSERT_FALSE(IS_ERR(pseudo));
	EXPECT_EQ(memfd_seal_fcntl(pseudo, F_GET_SEALS, 0), -EINVAL);
	EXPECT_EQ(memfd_seal_fcntl(pseudo, F_ADD_SEALS, F_SEAL_SEAL), -EINVAL);
	fput(pseudo);
}

TEST_F(memfd, the_future_write_seal_keeps_existing_mappings)
{
	long fd = create("f", MFD_NOEXEC_SEAL);
	ASSERT_GE(fd, 0);
	struct file *f = of(fd);
	ASSERT_EQ(write(f, "a", 0), 1);
	unsigned long addr = map(f, 4 * P, P, PROT_READ | PROT_WRITE, MAP_SHARED);
	ASSERT_EQ(addr, uaddr(4 * P));
	// Allowed without MFD_ALLOW_SEALING because MFD_NOEXEC_SEAL leaves F_SEAL_SEAL unset. Unlike
	// F_SEAL_WRITE, this seal does not fail with -EBUSY when a writable shared mapping exists.
	EXPECT_EQ(add(fd, F_SEAL_FUTURE_WRITE), 0);
	EXPECT_TRUE(user_put(addr, 'b')) << "the existing writer keeps writing";
	EXPECT_EQ(read(f, 1, 0), "b");
	EXPECT_EQ(write(f, "c", 0), -EPERM);
	EXPECT_EQ((long)map(f, 5 * P, P, PROT_READ | PROT_WRITE, MAP_SHARED), -EPERM);
	EXPECT_EQ(map(f, 5 * P, P, PROT_READ, MAP_SHARED), uaddr(5 * P));

	// The exec seal of MFD_NOEXEC_SEAL forbids execute bits.
	struct iattr attr = {.ia_valid = ATTR_MODE, .ia_mode = (umode_t)(S_IFREG | 0755)};
	inode_lock(file_inode(f));
	EXPECT_EQ(file_inode(f)->i_op->setattr(&nop_mnt_idmap, f->f_path.dentry, &attr), -EPERM);
	inode_unlock(file_inode(f));
}

// C libraries write buffered output with writev: a full mount answers it as
// it answers write, with the bytes that fit and then -ENOSPC (not -EIO),
// whether or not the first segment is empty.
TEST_F(shmem_files, vector_writes_on_a_full_mount_fill_it_then_report_no_space)
{
	struct vfsmount *mnt = mount({"size=4k"});
	unsigned long base = uaddr(0x10000);
	ASSERT_EQ(vm_mmap(nullptr, base, 2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
		  base);
	std::string data(3000, 'd');
	ASSERT_EQ(copy_to_user((void __user *)(base + 1024), data.data(), data.size()), 0u);
	// The iovec array sits at the start of the buffer and the data 1024 bytes in. The second
	// segment starts 1000 bytes after the first, so with lengths 1000 and 2000 the two cover the
	// 3000 data bytes without a gap.
	auto put_iov = [&](size_t first, size_t second) {
		struct iovec iov[2] = {{(void __user *)(base + 1024), first}, {(void __user *)(base + 2024), second}};
		EXPECT_EQ(copy_to_user((void __user *)base, iov, sizeof(iov)), 0u);
		return (const struct iovec __user *)base;
	};
	auto fd_of = [&](struct file *f) {
		int fd = get_unused_fd_flags(0);
		EXPECT_GE(fd, 0);
		// The table gets its own reference, since the one from file setup is dropped separately in
		// TearDown.
		fd_install((unsigned)fd, get_file(f));
		return (unsigned)fd;
	};
	unsigned int fd = fd_of(file(mnt));
	EXPECT_EQ(ksys_pwritev2(fd, put_iov(1000, 2000), 2, -1, 0), 3000);
	// A position of -1 uses and advances the file's own, so this write starts at 3000. The single
	// page has 4096 - 3000 = 1096 bytes left: all 1000 of the first segment and 96 of the second.
	EXPECT_EQ(ksys_pwritev2(fd, put_iov(1000, 2000), 2, -1, 0), 1096) << "what fits";
	EXPECT_EQ(ksys_pwritev2(fd, put_iov(1000, 2000), 2, -1, 0), -ENOSPC);
	EXPECT_EQ(ksys_pwritev2(fd, put_iov(0, 2000), 2, -1, 0), -ENOSPC);
	// Here not even the first page can be allocated, while the file above failed on its second.
	EXPECT_EQ(ksys_pwritev2(fd_of(file(mnt)), put_iov(0, 2000), 2, -1, 0), -ENOSPC) << "a new file";
	EXPECT_EQ(ksys_write(fd, (const char __user *)(base + 1024), 10), -ENOSPC);
}
