// Switching swap areas on and off through the two calls: device nodes on
// a test file system opening RAM block devices, their flags, priorities,
// discards, bad pages and refusals; /proc/swaps and its poll; and anonymous
// pages going out to an area and coming back by fault, mincore, will-need
// advice and swap-off.
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <arch/mmu_context.h>
#include "support/kswap.h"
#include "support/kdatafs.h"
#include "sim/ram_bdev.h"
#include "fs/proc/proc_env.h"
#include <zelvo/byteorder.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mount.h>
#include <zelvo/pagemap.h>
#include <zelvo/poll.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/swap.h>
#include <zelvo/uaccess.h>
#include <zelvo/vmstat.h>
#include <uapi/poll.h>
#include <uapi/fcntl.h>

namespace {

struct swapon_calls : ktest_user_mm {
	struct vfsmount *mnt = nullptr, *proc = nullptr;
	struct path saved_root{}, saved_pwd{};
	std::vector<std::unique_ptr<ram_bdev>> disks;
	std::vector<std::string> active;

	// The boot task switches to the test's address space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		proc_test_boot();
		kswap_boot();
		static bool once;
		if (!once) {
			ASSERT_EQ(register_filesystem(&ktest_datafs_type), 0);
			ASSERT_EQ(proc_swaps_init(), 0);
			once = true;
		}
	}
	void SetUp() override
	{
		ktest_user_mm::SetUp();
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
		mnt = kern_mount(&ktest_datafs_type);
		ASSERT_FALSE(IS_ERR(mnt));
		struct path root = { mnt, mnt->mnt_root };
		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		proc = proc_test_mount();
		ASSERT_FALSE(IS_ERR(proc));
		ASSERT_NE(map(SCRATCH, PAGE_SIZE), nullptr);
	}
	void TearDown() override
	{
		for (auto it = active.rbegin(); it != active.rend(); ++it)
			EXPECT_EQ(off(it->c_str()), 0) << *it;
		proc_test_umount(proc);
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		kern_unmount(mnt);
		ktest_vfs_settle();
		ktest_user_mm::TearDown();
		disks.clear();
		EXPECT_EQ(total_swap_pages, 0);
	}
	// A RAM disk of pages pages at /name (minor n) with a header for them.
	ram_bdev &disk(const char *name, unsigned int pages, unsigned int features = 0,
		       std::vector<u32> bad = {})
	{
		unsigned int minor = (unsigned int)disks.size();
		disks.push_back(std::make_unique<ram_bdev>(MKDEV(8, minor), (u64)pages * 8, features, name));
		ram_bdev &d = *disks.back();
		auto *h = (struct swap_header *)d.data.data();
		h->version = cpu_to_be32(1);
		h->last_page = cpu_to_be32(pages - 1);
		h->nr_badpages = cpu_to_be32((u32)bad.size());
		for (size_t i = 0; i < bad.size(); i++)
			h->badpages[i] = cpu_to_be32(bad[i]);
		memcpy(h->magic, "SWAPSPACE2", 10);
		EXPECT_EQ(init_mknod(name, S_IFBLK | 0600, (minor & 0xff) | (8 << 8)), 0);
		return d;
	}
	// The calls take their path from user memory: a page mapped at SCRATCH.
	static constexpr unsigned long SCRATCH = 0xf0000;
	const char __user *upath(const char *path)
	{
		EXPECT_EQ(copy_to_user((void __user *)uaddr(SCRATCH), path, strlen(path) + 1), 0u);
		return (const char __user *)uaddr(SCRATCH);
	}
	long on(const char *path, int flags = 0)
	{
		long r = swapon(upath(path), flags);
		if (!r)
			active.push_back(path);
		return r;
	}
	long off(const char *path)
	{
		long r = swapoff(upath(path));
		if (!r)
			std::erase(active, std::string(path));
		return r;
	}
	static struct swap_info_struct *area_of(const char *name)
	{
		struct swap_info_struct *si;
		plist_for_each_entry(si, &swap_active_list, active_node) {
			if (si->file && !strcmp((const char *)si->file->f_path.dentry->d_name.name, name + 1))
				return si;
		}
		return nullptr;
	}
	std::string swaps() { return proc_test_read(proc, "swaps"); }
	long rss(struct mm_struct *m, int member) { return atomic_long_read(&m->rss_counters[member]); }
};

const char heading[] = "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n";

} // namespace

TEST_F(swapon_calls, flags_checked_first_then_the_area_is_added_and_listed)
{
	EXPECT_EQ(swapon(upath("/none"), 0x80000), -EINVAL) << "before the path is looked at";
	EXPECT_EQ(swapon(upath("/none"), 0), -ENOENT);
	EXPECT_EQ(swaps(), heading);

	disk("/ram0", 256);
	KlogCapture log;
	ASSERT_EQ(on("/ram0"), 0);
	EXPECT_TRUE(log.contains("Adding 1020k swap on /ram0.  Priority:-2 extents:1 across:1020k ")) << log.joined();
	EXPECT_EQ(swaps(), std::string(heading) + "/ram0" + std::string(35, ' ') +
				   "partition\t1020\t\t0\t\t-2\n");
	EXPECT_EQ(total_swap_pages, 255);
	EXPECT_EQ(on("/ram0"), -EBUSY) << "already an area";
	EXPECT_EQ(off("/ram0"), 0);
	EXPECT_EQ(off("/ram0"), -EINVAL) << "no longer an area";
	EXPECT_EQ(swaps(), heading);
}

TEST_F(swapon_calls, a_header_in_the_other_byte_order_and_bad_pages)
{
	ram_bdev &d = disk("/ram0", 64, 0, { 63 });
	// Byte-swapped, as a little-endian mkswap writes it.
	auto *h = (struct swap_header *)d.data.data();
	h->version = swab32(h->version);
	h->last_page = swab32(h->last_page);
	h->nr_badpages = swab32(h->nr_badpages);
	h->badpages[0] = swab32(h->badpages[0]);
	ASSERT_EQ(on("/ram0"), 0);
	struct swap_info_struct *si = area_of("/ram0");
	ASSERT_NE(si, nullptr);
	EXPECT_EQ(si->max, 64u);
	EXPECT_EQ(si->usable_pages, 62u) << "the header and the bad last slot";
	EXPECT_EQ(si->use_map[63], SWAP_MAP_BAD);

	disk("/ram1", 64, 0, { 64 });
	EXPECT_EQ(on("/ram1"), -EINVAL) << "a bad page past last_page";
	disk("/ram2", 64, 0, { 0 });
	EXPECT_EQ(on("/ram2"), -EINVAL) << "the header as a bad page";
}

// The host is little-endian: its mkswap writes the other byte order.
TEST_F(swapon_calls, an_area_made_by_mkswap)
{
	if (system("command -v mkswap >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no mkswap on this host";
	char path[] = "/tmp/swapdisk-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(ftruncate(fd, 96 * 4096), 0);
	close(fd);
	std::string cmd = std::string("mkswap -q ") + path + " >/dev/null 2>&1";
	ASSERT_EQ(system(cmd.c_str()), 0);
	ram_bdev &d = disk("/ram0", 96);
	FILE *f = fopen(path, "rb");
	ASSERT_NE(f, nullptr);
	ASSERT_EQ(fread(d.data.data(), 1, 4096, f), 4096u);
	fclose(f);
	unlink(path);
	KlogCapture log;
	ASSERT_EQ(on("/ram0"), 0);
	EXPECT_TRUE(log.contains("Adding 380k swap on /ram0.")) << log.joined();
	EXPECT_EQ(area_of("/ram0")->max, 96u);
}

TEST_F(swapon_calls, priorities_automatic_and_given)
{
	disk("/a", 32);
	disk("/b", 32);
	disk("/c", 32);
	ASSERT_EQ(on("/a"), 0);
	ASSERT_EQ(on("/b"), 0);
	ASSERT_EQ(on("/c", 0x8000 | 5), 0);
	EXPECT_EQ(area_of("/a")->prio, -2);
	EXPECT_EQ(area_of("/b")->prio, -3);
	EXPECT_EQ(area_of("/c")->prio, 5);
	struct swap_info_struct *first = plist_first_entry(&swap_active_list, struct swap_info_struct, active_node);
	EXPECT_EQ(first, area_of("/c")) << "the given priority is used first";
	swp_entry_t e = { 0 };
	ASSERT_EQ(swap_slots_allocate(1, &e), 1);
	EXPECT_EQ(swp_type(e), area_of("/c")->type);
	swap_slots_release(&e, 1);

	// The lower automatic area moves up; the next one gets the freed value.
	ASSERT_EQ(off("/a"), 0);
	EXPECT_EQ(area_of("/b")->prio, -2);
	disk("/d", 32);
	ASSERT_EQ(on("/d"), 0);
	EXPECT_EQ(area_of("/d")->prio, -3);
}

TEST_F(swapon_calls, discard_flags)
{
	struct {
		int flags;
		const char *tail;
	} cases[] = {
		{ 0, "SS" },
		{ 0x10000, "SSDsc" },
		{ 0x30000, "SSDs" },
		{ 0x50000, "SSDc" },
	};
	for (auto &c : cases) {
		ram_bdev &d = disk("/ssd", 64, ram_bdev::NONROT | ram_bdev::DISCARD);
		KlogCapture log;
		ASSERT_EQ(on("/ssd", c.flags), 0);
		std::string want = std::string("Adding 252k swap on /ssd.  Priority:-2 extents:1 across:252k ") + c.tail;
		bool found = false;
		for (auto &t : log.texts())
			found |= t == want;
		EXPECT_TRUE(found) << c.flags << ": " << log.joined();
		bool whole = strchr(c.tail, 's') != nullptr;
		EXPECT_EQ(d.discards.size(), whole ? 1u : 0u) << c.flags;
		if (whole) {
			EXPECT_EQ(d.discards[0], (std::pair<u64, u64>(8, 63 * 8))) << "the header page stays";
		}
		ASSERT_EQ(off("/ssd"), 0);
		init_unlink("/ssd");
		disks.clear();
	}
}

TEST_F(swapon_calls, the_29th_area_is_refused_and_a_freed_type_is_reused)
{
	std::vector<std::string> names;
	for (int i = 0; i < MAX_SWAPFILES; i++) {
		names.push_back("/s" + std::to_string(i));
		disk(names.back().c_str(), 16);
		ASSERT_EQ(on(names.back().c_str()), 0) << i;
	}
	disk("/extra", 16);
	EXPECT_EQ(on("/extra"), -EPERM);
	int type = area_of("/s7")->type;
	ASSERT_EQ(off("/s7"), 0);
	ASSERT_EQ(on("/extra"), 0);
	EXPECT_EQ(area_of("/extra")->type, type);
}

TEST_F(swapon_calls, a_file_without_a_block_map_has_holes)
{
	struct file *f = filp_open("/swapfile", O_RDWR | O_CREAT, 0600);
	ASSERT_FALSE(IS_ERR(f));
	std::vector<u8> data(8 * PAGE_SIZE);
	auto *h = (struct swap_header *)data.data();
	h->version = cpu_to_be32(1);
	h->last_page = cpu_to_be32(7);
	memcpy(h->magic, "SWAPSPACE2", 10);
	loff_t pos = 0;
	ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
	fput(f);
	KlogCapture log;
	EXPECT_EQ(on("/swapfile"), -EINVAL);
	EXPECT_TRUE(log.contains("swapon: swapfile has holes")) << log.joined();
	EXPECT_EQ(swaps(), heading) << "nothing left behind";
	EXPECT_EQ(swapoff(upath("/swapfile")), -EINVAL);
}

TEST_F(swapon_calls, proc_swaps_columns)
{
	std::string name = "/" + std::string(49, 'p');
	disk(name.c_str(), 32);
	ASSERT_EQ(on(name.c_str(), 0x8000 | 7), 0);
	struct swap_info_struct *si = area_of(name.c_str());
	// A size of 20,000,000 KiB, shown with one tab after it.
	unsigned int real = si->usable_pages;
	si->usable_pages = 5000000;
	EXPECT_EQ(swaps(), std::string(heading) + name + " partition\t20000000\t0\t\t7\n");
	si->usable_pages = real;
}

TEST_F(swapon_calls, pollers_see_each_change_once)
{
	struct file *f = proc_test_open(proc, "swaps", O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	auto poll = [&] { return f->f_op->poll(f, nullptr); };
	EXPECT_EQ(poll(), (__poll_t)(EPOLLIN | EPOLLRDNORM));
	disk("/ram0", 32);
	ASSERT_EQ(on("/ram0"), 0);
	EXPECT_EQ(poll(), (__poll_t)(EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
	EXPECT_EQ(poll(), (__poll_t)(EPOLLIN | EPOLLRDNORM)) << "once per change";
	ASSERT_EQ(off("/ram0"), 0);
	EXPECT_EQ(poll(), (__poll_t)(EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
	proc_test_close(f);
}

TEST_F(swapon_calls, swapoff_refusals_change_nothing)
{
	disk("/ram0", 64);
	ASSERT_EQ(on("/ram0"), 0);
	struct swap_info_struct *si = area_of("/ram0");

	// No room in memory for the area's pages.
	int policy = overcommit_memory_policy;
	overcommit_memory_policy = OVERCOMMIT_NEVER;
	extern int overcommit_ratio;
	int ratio = overcommit_ratio;
	overcommit_ratio = 0;
	s64 committed = (s64)vm_memory_committed();
	vm_committed_add(1L << 20);
	EXPECT_EQ(off("/ram0"), -ENOMEM);
	vm_committed_add(-(1L << 20));
	overcommit_memory_policy = policy;
	overcommit_ratio = ratio;
	EXPECT_EQ((s64)vm_memory_committed(), committed);
	EXPECT_EQ(area_of("/ram0"), si);
	EXPECT_EQ(total_swap_pages, 63);

	// A signal while a slot is still in use: the area stays, with its place.
	si->use_map[9] = 1;
	si->used_slots++;
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(off("/ram0"), -EINTR);
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(area_of("/ram0"), si);
	EXPECT_EQ(si->prio, -2);
	EXPECT_TRUE(si->flags & SWP_WRITEOK);
	EXPECT_EQ(total_swap_pages, 63);
	si->use_map[9] = 0;
	si->used_slots--;
}

/* ---- Pages out and back ---------------------------------------------------------- */

TEST_F(swapon_calls, anonymous_pages_come_back_by_fault_mincore_advice_and_swapoff)
{
	disk("/ram0", 128);
	ASSERT_EQ(on("/ram0"), 0);
	struct swap_info_struct *si = area_of("/ram0");
	const unsigned long pages = 8;
	struct vm_area_struct *a = map(0, pages * PAGE_SIZE);
	ASSERT_NE(a, nullptr);
	unsigned long base = uaddr(0);
	std::vector<u32> out(pages * PAGE_SIZE / 4);
	for (size_t i = 0; i < out.size(); i++)
		out[i] = (u32)(i * 2654435761u);
	ASSERT_EQ(copy_to_user((void __user *)base, out.data(), out.size() * 4), 0u);
	auto page_out = [&] {
		ASSERT_EQ(madvise_range(mm, base, pages * PAGE_SIZE, ADV_PAGE_OUT), 0);
		lru_drain_local();
	};
	auto swapped = [&] {
		unsigned long n = 0;
		for (unsigned long i = 0; i < pages; i++) {
			pte_t pte = *pte_map_nolock(pmd_offset_of(mm, base), base + i * PAGE_SIZE, nullptr);
			n += !pte_none(pte) && !pte_present(pte);
		}
		return n;
	};
	// Nothing of them left in memory: what the cache still holds goes.
	auto drop_cache = [&] {
		for (unsigned long o = 1; o < si->max; o++) {
			struct folio *folio = swap_cache_lookup_folio(swp_entry(si->type, o), nullptr, 0);
			if (!folio)
				continue;
			folio_lock(folio);
			folio_wait_writeback(folio);
			if (folio_isolate_from_lru(folio))
				put_page(&folio->page);
			EXPECT_FALSE(page_flag_test(&folio->page, PG_dirty));
			xa_lock_irq(&folio_swap_cache_space(folio)->i_pages);
			swp_entry_t e = { folio->page.private_ };
			swap_cache_remove_folio(folio, e, nullptr);
			xa_unlock_irq(&folio_swap_cache_space(folio)->i_pages);
			put_swap_folio(folio, e);
			folio_unlock(folio);
			put_page(&folio->page);
			put_page(&folio->page);
		}
	};

	page_out();
	ASSERT_EQ(swapped(), pages) << "every page left for the area";
	EXPECT_EQ(si->used_slots, pages);
	EXPECT_EQ(rss(mm, MM_SWAPENTS), (long)pages);
	drop_cache();

	// A fault reads the page back with its data.
	unsigned long in = vm_event_states.event[PSWPIN];
	u32 word;
	ASSERT_EQ(copy_from_user(&word, (const void __user *)(base + 2 * PAGE_SIZE + 8), 4), 0u);
	EXPECT_EQ(word, out[2 * PAGE_SIZE / 4 + 2]);
	EXPECT_GE(vm_event_states.event[PSWPIN] - in, 1u);
	EXPECT_EQ(swapped(), pages - 1);

	// mincore: the pages read ahead sit in the swap cache; dropped, they do not.
	std::vector<unsigned char> vec(pages);
	auto core = [&] {
		unsigned char __user *uvec = (unsigned char __user *)uaddr(SCRATCH + 0x800);
		EXPECT_EQ(sys_mincore_entry(base, pages * PAGE_SIZE, uvec), 0);
		EXPECT_EQ(copy_from_user(vec.data(), uvec, pages), 0u);
		return vec;
	};
	drop_cache();
	std::vector<unsigned char> none(pages, 0);
	none[2] = 1;
	EXPECT_EQ(core(), none) << "only the faulted page";

	// Will-need advice reads every entry into the cache.
	ASSERT_EQ(madvise_range(mm, base, pages * PAGE_SIZE, ADV_WILL_NEED), 0);
	EXPECT_EQ(core(), std::vector<unsigned char>(pages, 1));
	EXPECT_EQ(swapped(), pages - 1) << "advice maps nothing";

	// Swap-off brings all of them back into the page tables.
	drop_cache();
	ASSERT_EQ(off("/ram0"), 0);
	EXPECT_EQ(swapped(), 0u);
	EXPECT_EQ(rss(mm, MM_SWAPENTS), 0);
	std::vector<u32> back(out.size());
	ASSERT_EQ(copy_from_user(back.data(), (const void __user *)base, back.size() * 4), 0u);
	EXPECT_EQ(back, out);
}
