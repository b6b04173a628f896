// Memory cgroups on a version-1 "memory" hierarchy: the legacy control
// files and their refusals, limits that must keep memory below memory plus
// swap, usage thresholds, cgroup.event_control with its errors and the
// end of registrations, OOM listeners, and the pressure levels with their
// listener modes.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/vmpressure.h>
#include <zelvo/eventfd.h>
#include <zelvo/kref.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/jiffies.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/vmstat.h>
#include <zelvo/workqueue.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <net/sock.h>
#include "../../mm/memcontrol-v1.h"
#include "memcg_test.h"


namespace {

// With the 4096-byte pages these tests count in, this is 256, so 5 * MiB_PAGES charges 1280 pages.
constexpr unsigned long MiB_PAGES = (1UL << 20) / PAGE_SIZE;



// A descriptor of the current task for a cgroup file.
int cg_open_fd(const std::string &path)
{
	// Failure comes back as a negative errno in the int, so a caller can tell it from a descriptor
	// with a check for >= 0.
	struct file *f = filp_open(("/cg" + path).c_str(), O_RDONLY, 0);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	int fd = get_unused_fd_flags(0);
	// Installing hands the file reference to the descriptor table; close_fd() later drops it, so
	// callers close the number and not the file.
	fd_install((unsigned int)fd, f);
	return fd;
}

// An eventfd descriptor and a reference on its counter, kept past a close.
struct test_eventfd {
	int fd;
	struct eventfd_ctx *ctx;
	// fd is declared before ctx and so initialised first. The reference is looked up through fd,
	// which makes the member order matter.
	test_eventfd() : fd(eventfd_create(0, 0)), ctx(eventfd_ctx_fdget(fd)) {}
	~test_eventfd()
	{
		// close() leaves -1 here, which keeps an already closed number, perhaps reused by then,
		// from being closed a second time.
		if (fd >= 0)
			close_fd((unsigned int)fd);
		eventfd_ctx_put(ctx);
	}
	// Looks at the counter without consuming it, unlike a read of the descriptor. Signals
	// therefore add up over a test, and the value stays readable after close() because ctx holds
	// its own reference.
	u64 count() const { return ctx->count; }
	void close()
	{
		close_fd((unsigned int)fd);
		fd = -1;
	}
};

// A counter with no file, for the pressure listeners.
struct bare_eventfd {
	struct eventfd_ctx ctx = {};
	bare_eventfd()
	{
		// The counter is built by hand here, so the reference count and the wait queue that
		// signalling uses must be set up before it is registered anywhere.
		kref_init(&ctx.refcount);
		init_waitqueue_head(&ctx.wqh);
	}
};

// Builds the line written to cgroup.event_control: control(5, 7, "10M") gives "5 7 10M", and
// without arguments the result is "5 7" with no trailing blank.
std::string control(int efd, int cfd, const std::string &args = "")
{
	return std::to_string(efd) + " " + std::to_string(cfd) + (args.empty() ? "" : " " + args);
}

// Runs deferred work in four alternating rounds, so that what one helper leaves for the other
// still gets a turn. The number of rounds is fixed; it does not wait for idleness.
void settle()
{
	for (int i = 0; i < 4; i++) {
		ktest_run_tasks();
		ktest_vfs_settle();
	}
}

class memcg_v1_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// Keeps the boot and the mount to one run per program even if the suite is set up again.
		// The flag is set before the steps, so a failed boot is not retried.
		static bool booted;
		if (booted)
			return;
		booted = true;
		ktest_vfs_boot();
		ktest_process_boot();
		seq_file_init();
		memcg_test_cgroup_boot(true);
		// The mount data is a writable buffer of 4096 bytes, zero after the option name, and not
		// the string literal itself.
		static char opts[4096] = "memory";
		ASSERT_EQ(init_mkdir("/cg", 0755), 0);
		ASSERT_EQ(init_mount("cgroup", "/cg", "cgroup", 0, opts), 0);
	}
	// Paths in order of creation, without the /cg prefix. Parents come before their children, and
	// TearDown() depends on that.
	std::vector<std::string> made;
	// Creates a cgroup and returns its memory controller state, or nullptr if the directory cannot
	// be made or found. The pointer is borrowed: no reference is taken for the caller.
	struct mem_cgroup *make(const std::string &path)
	{
		if (init_mkdir(("/cg" + path).c_str(), 0755))
			return nullptr;
		// Recorded before the lookup, so that the directory is still removed if the lookup fails.
		made.push_back(path);
		// The walk starts at the root cgroup's node and takes a relative path, hence the dropped
		// slash: "/a" is looked up as "a".
		struct kernfs_node *kn =
			kernfs_walk_and_get_ns(memory_cgrp_subsys.root->cgrp.kn, path.substr(1).c_str(), nullptr);
		if (!kn)
			return nullptr;
		// The lookup's reference can go before kn is used, because the directory itself keeps the
		// node until it is removed.
		kernfs_put(kn);
		return mem_cgroup_from_css(((struct cgroup *)kn->priv)->subsys[memory_cgrp_id]);
	}
	void SetUp() override
	{
		ASSERT_NE(root_mem_cgroup, nullptr);
		ASSERT_FALSE(memcg_on_dfl()) << "the controller is bound to the legacy hierarchy";
	}
	void TearDown() override
	{
		// Pages held in the local stock are still charged to a cgroup, so they are returned before
		// the directories go.
		memcg_drain_local_stock();
		settle();
		// Newest first, since a cgroup with children cannot be removed. A test that leaves a task
		// inside one fails here too.
		for (auto it = made.rbegin(); it != made.rend(); ++it)
			EXPECT_EQ(init_rmdir(("/cg" + *it).c_str()), 0) << *it;
		settle();
	}
};

} // namespace

/* ---- The files ---- */

// First of all: the warnings come once per program.
TEST_F(memcg_v1_test, deprecated_settings_warn_once)
{
	ASSERT_NE(make("/d"), nullptr);
	// The result is what the write returns: the length of the text when accepted, such as 2 for
	// "1M", or a negative errno. The first row shows that a refused write warns as well.
	const struct {
		const char *file, *text, *message;
		long result;
	} cases[] = {
		{"/d/memory.use_hierarchy", "0", "Non-hierarchical mode is deprecated.", -EINVAL},
		{"/d/memory.move_charge_at_immigrate", "1",
		 "Cgroup memory moving (move_charge_at_immigrate) is deprecated.", 1},
		{"/d/memory.kmem.limit_in_bytes", "1M",
		 "kmem.limit_in_bytes is deprecated and will be removed. "
		 "Writing any value to this file has no effect.",
		 2},
	};
	for (const auto &c : cases) {
		KlogCapture first;
		EXPECT_EQ(cg_write(c.file, c.text), c.result) << c.file;
		EXPECT_TRUE(first.contains(c.message)) << first.joined();
		// A fresh capture sees just the second write, so the message from the first one cannot
		// satisfy or spoil the check.
		KlogCapture again;
		EXPECT_EQ(cg_write(c.file, c.text), c.result) << c.file;
		EXPECT_FALSE(again.contains(c.message)) << "once per boot";
	}
	// This is the default limit, 2147483647 pages of 4096 bytes, so the accepted 1M was not
	// stored.
	EXPECT_EQ(cg_read("/d/memory.kmem.limit_in_bytes"), "8796093018112\n") << "the write changes nothing";
}

TEST_F(memcg_v1_test, the_files_read_their_defaults_and_refuse_bad_values)
{
	struct mem_cgroup *a = make("/a");
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(cg_read("/a/memory.limit_in_bytes"), "8796093018112\n");
	EXPECT_EQ(cg_read("/a/memory.memsw.limit_in_bytes"), "8796093018112\n");
	EXPECT_EQ(cg_read("/a/memory.soft_limit_in_bytes"), "8796093018112\n");
	EXPECT_EQ(cg_read("/a/memory.kmem.tcp.limit_in_bytes"), "8796093018112\n");
	EXPECT_EQ(cg_read("/a/memory.use_hierarchy"), "1\n");
	EXPECT_EQ(cg_read("/a/memory.swappiness"), std::to_string(vm_swappiness) + "\n");
	EXPECT_EQ(cg_read("/a/memory.move_charge_at_immigrate"), "0\n");
	EXPECT_EQ(cg_read("/a/memory.oom_control"), "oom_kill_disable 0\nunder_oom 0\noom_kill 0\n");
	// The read itself fails; cg_read() gives the error as text, here 22 for EINVAL.
	EXPECT_EQ(cg_read("/a/memory.pressure_level"), "E-22");
	EXPECT_EQ(cg_read("/a/memory.usage_in_bytes"), "0\n");
	// Fourteen characters cover exactly the first two lines, 8 for "cache 0" and 6 for "rss 0"
	// with their newlines. The rest of the file is not compared.
	EXPECT_EQ(cg_read("/a/memory.stat").substr(0, 14), "cache 0\nrss 0\n") << "the version-1 layout";

	// The rows run in order on the same cgroups, and the reads below see the last accepted value.
	// For instance "lots" is refused after "12k", so the limit must still be 12288.
	const struct {
		const char *file, *text;
		long result;
	} writes[] = {
		{"/memory.limit_in_bytes", "1M", -EINVAL},
		{"/memory.memsw.limit_in_bytes", "1M", -EINVAL},
		{"/memory.oom_control", "1", -EINVAL},
		{"/memory.force_empty", "0", -EINVAL},
		{"/a/memory.limit_in_bytes", "12k", 3},
		{"/a/memory.limit_in_bytes", "lots", -EINVAL},
		{"/a/memory.swappiness", "201", -EINVAL},
		{"/a/memory.swappiness", "200", 3},
		{"/a/memory.move_charge_at_immigrate", "4", -EINVAL},
		{"/a/memory.move_charge_at_immigrate", "0x100000003", 11},
		{"/a/memory.oom_control", "2", -EINVAL},
		{"/a/memory.oom_control", "1", 1},
		{"/a/memory.use_hierarchy", "1", 1},
		{"/memory.soft_limit_in_bytes", "1M", 2},
	};
	for (const auto &w : writes)
		EXPECT_EQ(cg_write(w.file, w.text), w.result) << w.file << " " << w.text;
	EXPECT_EQ(cg_read("/a/memory.limit_in_bytes"), "12288\n");
	EXPECT_EQ(cg_read("/a/memory.swappiness"), "200\n");
	EXPECT_EQ(cg_read("/a/memory.move_charge_at_immigrate"), "3\n") << "only the low 32 bits count";
	EXPECT_EQ(a->move_charge_at_immigrate, 3UL);
	EXPECT_EQ(cg_read("/a/memory.oom_control"), "oom_kill_disable 1\nunder_oom 0\noom_kill 0\n");
	EXPECT_EQ(cg_read("/memory.soft_limit_in_bytes"), "1048576\n") << "the root may have a soft limit";
	// The root outlives the test, so its soft limit is put back to unlimited; "-1" is the text for
	// that.
	EXPECT_EQ(cg_write("/memory.soft_limit_in_bytes", "-1"), 2);
	EXPECT_EQ(root_mem_cgroup->soft_limit, PAGE_COUNTER_MAX);

	// The root's swappiness is the system's.
	int swappiness = vm_swappiness;
	EXPECT_EQ(cg_write("/memory.swappiness", "10"), 2);
	EXPECT_EQ(vm_swappiness, 10);
	EXPECT_EQ(cg_read("/memory.swappiness"), "10\n");
	// Restores the system-wide value, which removing the test's cgroups would not bring back.
	vm_swappiness = swappiness;
}

TEST_F(memcg_v1_test, memory_stays_below_memory_plus_swap)
{
	struct mem_cgroup *a = make("/ms");
	ASSERT_NE(a, nullptr);
	// Accepted first because memsw is still unlimited. From here on each write is judged against
	// the other limit as it stands at that moment.
	EXPECT_EQ(cg_write("/ms/memory.limit_in_bytes", "8M"), 2);
	EXPECT_EQ(cg_write("/ms/memory.memsw.limit_in_bytes", "4M"), -EINVAL);
	EXPECT_EQ(cg_write("/ms/memory.memsw.limit_in_bytes", "8M"), 2) << "equal is allowed";
	EXPECT_EQ(cg_write("/ms/memory.limit_in_bytes", "9M"), -EINVAL);
	EXPECT_EQ(cg_write("/ms/memory.memsw.limit_in_bytes", "16M"), 3);
	EXPECT_EQ(cg_write("/ms/memory.limit_in_bytes", "-1"), -EINVAL) << "unlimited memory needs unlimited memsw";
	EXPECT_EQ(cg_read("/ms/memory.limit_in_bytes"), "8388608\n");
	EXPECT_EQ(cg_read("/ms/memory.memsw.limit_in_bytes"), "16777216\n");
	// Raising goes in this order: memsw first, then memory. The other way round is the refusal
	// seen above.
	EXPECT_EQ(cg_write("/ms/memory.memsw.limit_in_bytes", "-1"), 2);
	EXPECT_EQ(cg_write("/ms/memory.limit_in_bytes", "-1"), 2);
}

TEST_F(memcg_v1_test, a_limit_below_unreclaimable_usage_is_busy_and_counters_reset)
{
	struct mem_cgroup *a = make("/busy");
	ASSERT_NE(a, nullptr);
	// Charged but on no LRU list: reclaim cannot take it.
	page_counter_charge(&a->memory, 3);
	// kmem is a separate counter: these two pages do not show in memory's usage, which is 3 - 1 =
	// 2 pages, or 8192 bytes, with a peak of 3 pages, or 12288.
	page_counter_charge(&a->kmem, 2);
	page_counter_uncharge(&a->memory, 1);
	EXPECT_EQ(cg_read("/busy/memory.usage_in_bytes"), "8192\n");
	EXPECT_EQ(cg_read("/busy/memory.max_usage_in_bytes"), "12288\n");
	EXPECT_EQ(cg_read("/busy/memory.kmem.usage_in_bytes"), "8192\n");
	// One page is less than the two in use, and reclaim finds nothing to free, so the write fails.
	// The later 8192 equals the usage and is accepted.
	EXPECT_EQ(cg_write("/busy/memory.limit_in_bytes", "4096"), -EBUSY);
	EXPECT_EQ(cg_read("/busy/memory.limit_in_bytes"), "8796093018112\n") << "unchanged";
	EXPECT_EQ(cg_write("/busy/memory.limit_in_bytes", "8192"), 4);

	struct page_counter *fail;
	// Usage and limit are both two pages now, so one more is refused. Nothing is charged, but the
	// failure count goes up.
	EXPECT_FALSE(page_counter_try_charge(&a->memory, 1, &fail));
	EXPECT_EQ(cg_read("/busy/memory.failcnt"), "1\n");
	EXPECT_EQ(cg_write("/busy/memory.failcnt", "0"), 1);
	EXPECT_EQ(cg_read("/busy/memory.failcnt"), "0\n");
	EXPECT_EQ(cg_write("/busy/memory.max_usage_in_bytes", "0"), 1);
	EXPECT_EQ(cg_read("/busy/memory.max_usage_in_bytes"), "8192\n") << "the peak restarts at usage";

	// force_empty frees what it can and succeeds even when that is nothing.
	EXPECT_EQ(cg_write("/busy/memory.force_empty", "0"), 1);
	// These charges belong to no real page that would return them when freed, so they are taken
	// back by hand and both counters end at zero.
	page_counter_uncharge(&a->memory, 2);
	page_counter_uncharge(&a->kmem, 2);
}

TEST_F(memcg_v1_test, the_root_usage_comes_from_the_global_counters)
{
	// The root's own counter is not consulted: file pages and mapped anonymous pages of the whole
	// system are added up. The cast comes before the multiplication to keep the byte count in 64
	// bits.
	unsigned long pages = (unsigned long)(global_node_page_state(NR_FILE_PAGES) +
					      global_node_page_state(NR_ANON_MAPPED));
	EXPECT_EQ(cg_read("/memory.usage_in_bytes"), std::to_string((u64)pages * PAGE_SIZE) + "\n");
}

TEST_F(memcg_v1_test, the_first_tcp_limit_turns_socket_charging_on_once)
{
	struct mem_cgroup *t = make("/tcp");
	ASSERT_NE(t, nullptr);
	// The cgroup a socket made by a task of /tcp is charged to.
	auto socket_cgroup = [&] {
		struct mem_cgroup *got = nullptr;
		EXPECT_TRUE(ktest_as_process([&] {
			// Writing "0" moves the writing process itself, so the socket below is made by a
			// member of /tcp.
			EXPECT_GT(cg_write("/tcp/cgroup.procs", "0"), 0);
			struct sock sk = {};
			mem_cgroup_sk_assign(&sk);
			got = sk.sk_memcg;
			// Drops what the assignment took. The pointer is kept just for comparison, and the
			// test's directory keeps the cgroup alive.
			mem_cgroup_sk_release(&sk);
			// Back to the root, since TearDown() could not remove /tcp with a task in it.
			EXPECT_GT(cg_write("/cgroup.procs", "0"), 0);
		}));
		return got;
	};
	// The key is global and may already be raised, so the test looks at the change and not at the
	// absolute value.
	int key = memcg_sockets_enabled_key;
	EXPECT_FALSE(t->tcpmem_active);
	EXPECT_EQ(socket_cgroup(), nullptr) << "no TCP limit written yet";
	EXPECT_EQ(cg_write("/tcp/memory.kmem.tcp.limit_in_bytes", "1M"), 2);
	EXPECT_TRUE(t->tcpmem_active);
	EXPECT_EQ(memcg_sockets_enabled_key, key + 1);
	EXPECT_EQ(socket_cgroup(), t) << "charged from the first limit on";
	// A second limit changes the number but must not raise the key again; tcpmem_active records
	// that this cgroup has been counted.
	EXPECT_EQ(cg_write("/tcp/memory.kmem.tcp.limit_in_bytes", "2M"), 2);
	EXPECT_EQ(memcg_sockets_enabled_key, key + 1);
	EXPECT_EQ(cg_read("/tcp/memory.kmem.tcp.limit_in_bytes"), "2097152\n");
	// Below the usage it is refused.
	page_counter_charge(&t->tcpmem, 2);
	// 4096 bytes is one page against two charged. The refusal leaves the 2M limit in place.
	EXPECT_EQ(cg_write("/tcp/memory.kmem.tcp.limit_in_bytes", "4096"), -EBUSY);
	page_counter_uncharge(&t->tcpmem, 2);
}

/* ---- Thresholds and event_control ---- */

TEST_F(memcg_v1_test, thresholds_fire_once_per_crossing_in_either_direction)
{
	struct mem_cgroup *a = make("/th");
	ASSERT_NE(a, nullptr);
	int cfd = cg_open_fd("/th/memory.usage_in_bytes");
	ASSERT_GE(cfd, 0);
	test_eventfd ten, twenty, never;
	// Usage is 5M when the thresholds are registered, below all three, so registering them signals
	// nothing.
	page_counter_charge(&a->memory, 5 * MiB_PAGES);
	const std::string text = control(ten.fd, cfd, "10M");
	EXPECT_EQ(cg_write("/th/cgroup.event_control", text), (long)text.size());
	EXPECT_GT(cg_write("/th/cgroup.event_control", control(twenty.fd, cfd, "20M")), 0);
	EXPECT_GT(cg_write("/th/cgroup.event_control", control(never.fd, cfd, "-1")), 0);

	// From 5M to 25M passes both 10M and 20M in one step; each listener still gets a single
	// signal. The "-1" threshold is the maximum and is not reached.
	page_counter_charge(&a->memory, 20 * MiB_PAGES);
	memcg_threshold_check(a, false);
	EXPECT_EQ(ten.count(), 1u);
	EXPECT_EQ(twenty.count(), 1u);
	memcg_threshold_check(a, false);
	EXPECT_EQ(ten.count() + twenty.count(), 2u) << "no crossing, no signal";

	// Down to 15M, which crosses 20M from above and leaves 10M still exceeded.
	page_counter_uncharge(&a->memory, 10 * MiB_PAGES);
	memcg_threshold_check(a, false);
	EXPECT_EQ(ten.count(), 1u);
	EXPECT_EQ(twenty.count(), 2u);
	EXPECT_EQ(never.count(), 0u);

	// The charge path's pacing runs the check for the cgroup.
	page_counter_uncharge(&a->memory, 15 * MiB_PAGES);
	// memcg_check_events() looks at thresholds only after enough page events. Adding 128 makes the
	// check due; without it the fall to zero could go unnoticed here.
	this_cpu_ptr(a->stats_cpu)->page_events += 128;
	memcg_check_events(a, 0);
	EXPECT_EQ(ten.count(), 2u);
	EXPECT_EQ(never.count(), 0u);

	// Reaching a threshold exactly crosses it.
	page_counter_charge(&a->memory, 10 * MiB_PAGES);
	memcg_threshold_check(a, false);
	EXPECT_EQ(ten.count(), 3u);
	EXPECT_EQ(twenty.count(), 2u);
	// Brings usage back to zero (5 + 20 - 10 - 15 + 10 - 10), so that no charge is left when the
	// cgroup is removed.
	page_counter_uncharge(&a->memory, 10 * MiB_PAGES);
	close_fd((unsigned int)cfd);
}

TEST_F(memcg_v1_test, closing_the_eventfd_ends_the_registration)
{
	struct mem_cgroup *a = make("/cl");
	ASSERT_NE(a, nullptr);
	int cfd = cg_open_fd("/cl/memory.memsw.usage_in_bytes");
	test_eventfd keep, gone;
	ASSERT_GT(cg_write("/cl/cgroup.event_control", control(keep.fd, cfd, "4k")), 0);
	ASSERT_GT(cg_write("/cl/cgroup.event_control", control(gone.fd, cfd, "8k")), 0);
	ASSERT_NE(a->memsw_thresholds.primary, nullptr);
	// The registration is taken down in deferred work, so settle() must run before its signal can
	// be seen. The test's own reference keeps the counter readable.
	gone.close();
	settle();
	EXPECT_EQ(gone.count(), 1u) << "the end is signalled";
	// In version 1 the swap counter carries memory plus swap. Two pages are 8k and reach both
	// thresholds, so a leftover registration would raise gone to 2.
	page_counter_charge(&a->swap, 2);
	memcg_threshold_check(a, true);
	EXPECT_EQ(keep.count(), 1u);
	EXPECT_EQ(gone.count(), 1u) << "its threshold is gone";
	keep.close();
	settle();
	// With the last listener gone, both the array in use and its spare must have been released.
	EXPECT_EQ(a->memsw_thresholds.primary, nullptr);
	EXPECT_EQ(a->memsw_thresholds.spare, nullptr);
	EXPECT_TRUE(list_empty(&a->event_list));
	page_counter_uncharge(&a->swap, 2);
	close_fd((unsigned int)cfd);
}

TEST_F(memcg_v1_test, event_control_refuses_what_it_cannot_register)
{
	struct mem_cgroup *mine = make("/ev");
	ASSERT_NE(mine, nullptr);
	struct mem_cgroup *other = make("/other");
	ASSERT_NE(other, nullptr);
	int usage = cg_open_fd("/ev/memory.usage_in_bytes");
	int limit = cg_open_fd("/ev/memory.limit_in_bytes");
	int theirs = cg_open_fd("/other/memory.usage_in_bytes");
	int pressure = cg_open_fd("/ev/memory.pressure_level");
	test_eventfd ev;
	// The rows go from malformed text, through descriptors that are not open (90 and 91), a first
	// descriptor that is no eventfd, a file without events and a file of another cgroup, to
	// arguments the file's own parser rejects.
	const struct {
		std::string text;
		long result;
	} cases[] = {
		{std::to_string(ev.fd), -EINVAL},
		{std::to_string(ev.fd) + "x" + std::to_string(usage), -EINVAL},
		{std::to_string(ev.fd) + " " + std::to_string(usage) + "x", -EINVAL},
		{control(90, usage, "1M"), -EBADF},
		{control(ev.fd, 91, "1M"), -EBADF},
		{control(usage, usage, "1M"), -EINVAL},
		{control(ev.fd, limit, "1M"), -EINVAL},
		{control(ev.fd, theirs, "1M"), -EINVAL},
		{control(ev.fd, usage, "lots"), -EINVAL},
		{control(ev.fd, pressure, "bogus"), -EINVAL},
		{control(ev.fd, pressure, "medium,bogus"), -EINVAL},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cg_write("/ev/cgroup.event_control", c.text), c.result) << c.text;
	// A refusal must leave nothing half registered, neither on the cgroup written to nor on the
	// one whose file was named.
	EXPECT_TRUE(list_empty(&mine->event_list));
	EXPECT_EQ(mine->thresholds.primary, nullptr);
	EXPECT_EQ(other->thresholds.primary, nullptr);
	for (int fd : {usage, limit, theirs, pressure})
		close_fd((unsigned int)fd);
}

TEST_F(memcg_v1_test, oom_listeners_hear_an_oom_and_a_late_one_hears_it_at_once)
{
	struct mem_cgroup *a = make("/oom");
	ASSERT_NE(a, nullptr);
	int cfd = cg_open_fd("/oom/memory.oom_control");
	test_eventfd early, late;
	ASSERT_GT(cg_write("/oom/cgroup.event_control", control(early.fd, cfd)), 0);
	// A limit of zero leaves the cgroup no room. It is accepted because nothing is charged yet.
	ASSERT_EQ(page_counter_set_max(&a->memory, 0), 0);
	KlogCapture log;
	memcg_oom(a, GFP_KERNEL, 0);
	EXPECT_EQ(early.count(), 1u);
	// Set by hand to stand for an OOM still in progress. Registering while it is nonzero signals
	// at once, so a late listener does not miss the event.
	a->under_oom = 1;
	ASSERT_GT(cg_write("/oom/cgroup.event_control", control(late.fd, cfd)), 0);
	EXPECT_EQ(late.count(), 1u);
	// Both settings are undone before teardown, so the cgroup is removed in its normal state.
	a->under_oom = 0;
	page_counter_set_max(&a->memory, PAGE_COUNTER_MAX);
	close_fd((unsigned int)cfd);
}

TEST_F(memcg_v1_test, removing_a_cgroup_ends_its_registrations)
{
	struct mem_cgroup *p = make("/rm");
	ASSERT_NE(p, nullptr);
	// Not added to made, because the test removes this child itself; TearDown() would fail on a
	// second removal.
	ASSERT_EQ(init_mkdir("/cg/rm/c", 0755), 0);
	int cfd = cg_open_fd("/rm/c/memory.pressure_level");
	test_eventfd ev;
	ASSERT_GT(cg_write("/rm/c/cgroup.event_control", control(ev.fd, cfd, "low")), 0);
	// The registration does not depend on this descriptor: after the close it still lives on and
	// is signalled when the cgroup goes.
	close_fd((unsigned int)cfd);
	settle();
	ASSERT_EQ(init_rmdir("/cg/rm/c"), 0);
	settle();
	EXPECT_EQ(ev.count(), 1u) << "the end is signalled";
	// The eventfd's close finds nothing left to remove.
	ev.close();
	settle();
	EXPECT_EQ(ev.count(), 1u);
}

/* ---- Pressure levels ---- */

namespace {

// Registered for the lifetime of the object. The address of ev.ctx is what gets registered, so the
// object must stay in place, and it must go before its cgroup does.
struct pressure_listener {
	bare_eventfd ev;
	struct mem_cgroup *memcg;
	pressure_listener(struct mem_cgroup *m, const char *args) : memcg(m)
	{
		EXPECT_EQ(memcg_pressure_register(m, &ev.ctx, args), 0) << args;
	}
	~pressure_listener() { memcg_pressure_unregister(memcg, &ev.ctx); }
	u64 count() const { return ev.ctx.count; }
};

} // namespace

TEST_F(memcg_v1_test, the_ratio_of_a_window_gives_the_level)
{
	struct mem_cgroup *c = make("/lv");
	ASSERT_NE(c, nullptr);
	pressure_listener low(c, "low"), medium(c, "medium"), critical(c, "critical");
	// The level follows the share scanned but not reclaimed: 100 of 512 leaves 412, about 80 %,
	// which is medium. An event also reaches listeners of lower levels, so critical signals all
	// three.
	const struct {
		unsigned long scanned, reclaimed;
		u64 low, medium, critical;
	} cases[] = {
		{512, 0, 1, 1, 1},   // 100 %
		{512, 256, 1, 0, 0}, // 50 %
		{512, 100, 1, 1, 0}, // 80 %
		{512, 600, 1, 0, 0}, // more reclaimed than scanned
		{512, 512, 1, 0, 0},
	};
	for (const auto &k : cases) {
		low.ev.ctx.count = medium.ev.ctx.count = critical.ev.ctx.count = 0;
		memcg_pressure_report(GFP_KERNEL, c, true, k.scanned, k.reclaimed);
		// A subtree report only queues the computation; the counts change once the queued work has
		// run.
		settle();
		EXPECT_EQ(low.count(), k.low) << k.scanned << "/" << k.reclaimed;
		EXPECT_EQ(medium.count(), k.medium) << k.scanned << "/" << k.reclaimed;
		EXPECT_EQ(critical.count(), k.critical) << k.scanned << "/" << k.reclaimed;
	}

	// Below the window nothing is computed; the window is cumulative.
	low.ev.ctx.count = 0;
	memcg_pressure_report(GFP_KERNEL, c, true, 511, 0);
	settle();
	EXPECT_EQ(low.count(), 0u);
	// 511 + 1 fills the window of 512 with nothing reclaimed, which is critical. The count starts
	// at 0 because the last row of the table left it there.
	memcg_pressure_report(GFP_KERNEL, c, true, 1, 0);
	settle();
	EXPECT_EQ(critical.count(), 1u);

	// Deep reclaim is critical; a shallower priority says nothing.
	critical.ev.ctx.count = 0;
	// A lower number means deeper reclaim: 4 is ignored, while 3 is reported as critical without
	// any scan counts.
	memcg_pressure_priority(GFP_KERNEL, c, 4);
	settle();
	EXPECT_EQ(critical.count(), 0u);
	memcg_pressure_priority(GFP_KERNEL, c, 3);
	settle();
	EXPECT_EQ(critical.count(), 1u);

	// Allocations that reclaim could not have helped never count.
	critical.ev.ctx.count = 0;
	// With neither IO nor FS allowed, the report is dropped before it is added up. 4096 pages
	// would otherwise fill the window eight times over.
	memcg_pressure_report(GFP_ATOMIC & ~(__GFP_IO | __GFP_FS), c, true, 4096, 0);
	settle();
	EXPECT_EQ(c->pressure.tree_scanned, 0UL);
	EXPECT_EQ(critical.count(), 0u);
}

TEST_F(memcg_v1_test, listener_modes_choose_who_hears_a_subtree_event)
{
	struct mem_cgroup *p = make("/md");
	ASSERT_NE(p, nullptr);
	ASSERT_EQ(init_mkdir("/cg/md/c", 0755), 0);
	// Added after its parent, so the reverse walk in TearDown() removes it first.
	made.push_back("/md/c");
	struct kernfs_node *kn = kernfs_walk_and_get_ns(memory_cgrp_subsys.root->cgrp.kn, "md/c", nullptr);
	ASSERT_NE(kn, nullptr);
	kernfs_put(kn);
	struct mem_cgroup *c = mem_cgroup_from_css(((struct cgroup *)kn->priv)->subsys[memory_cgrp_id]);

	const struct {
		const char *parent_args;
		u64 parent;
	} cases[] = {
		{"low", 0},           // the child's listener took it
		{"low,default", 0},
		{"low,hierarchy", 1}, // every event of the subtree
		{"low,local", 0},     // only events computed for the parent
	};
	for (const auto &k : cases) {
		// Both listeners end with the iteration, so each mode starts with zero counts and no
		// registration from the previous one.
		pressure_listener child(c, "low"), parent(p, k.parent_args);
		memcg_pressure_report(GFP_KERNEL, c, true, 512, 0);
		settle();
		EXPECT_EQ(child.count(), 1u) << k.parent_args;
		EXPECT_EQ(parent.count(), k.parent) << k.parent_args;
	}
	// Without a listener below, a default parent hears the child's event; a local one does not.
	{
		pressure_listener parent(p, "low"), local(p, "critical,local");
		memcg_pressure_report(GFP_KERNEL, c, true, 512, 0);
		settle();
		EXPECT_EQ(parent.count(), 1u);
		EXPECT_EQ(local.count(), 0u);
		// The same full window reported for p itself is computed at p, and that is what a local
		// listener waits for.
		memcg_pressure_report(GFP_KERNEL, p, true, 512, 0);
		settle();
		EXPECT_EQ(local.count(), 1u);
	}
	bare_eventfd ev;
	EXPECT_EQ(memcg_pressure_register(c, &ev.ctx, "urgent"), -EINVAL);
	EXPECT_EQ(memcg_pressure_register(c, &ev.ctx, "medium,everywhere"), -EINVAL);
	EXPECT_EQ(memcg_pressure_register(c, &ev.ctx, "medium,"), -EINVAL);
	// Besides the refused registrations, this shows that the listeners of the loop above have
	// taken themselves off the list.
	EXPECT_TRUE(list_empty(&c->pressure.events));
}

TEST_F(memcg_v1_test, a_cgroup_s_own_pressure_marks_its_sockets_in_version_2_only)
{
	struct mem_cgroup *c = make("/sk");
	ASSERT_NE(c, nullptr);
	// The current time is the unmarked state. The comparisons hold only while jiffies stands still
	// during the test.
	c->socket_pressure = jiffies;
	memcg_pressure_report(GFP_KERNEL, c, false, 512, 0);
	EXPECT_EQ(c->socket_pressure, jiffies) << "version 1 has its own socket pressure";

	int on_dfl = memory_cgrp_subsys_on_dfl_key;
	// Switches the running code to version-2 behaviour through the global key, without a remount.
	// It is put back at the end, as other tests expect the legacy hierarchy.
	memory_cgrp_subsys_on_dfl_key = 1;
	memcg_pressure_report(GFP_KERNEL, c, false, 512, 256);
	EXPECT_EQ(c->socket_pressure, jiffies) << "low pressure leaves sockets alone";
	memcg_pressure_report(GFP_KERNEL, c, false, 500, 0);
	EXPECT_EQ(c->socket_pressure, jiffies) << "a window not yet full";
	// 500 + 12 completes the window with nothing reclaimed, so the sockets are marked for one
	// second, HZ ticks. Non-subtree reports are evaluated directly, which is why no settle() is
	// needed.
	memcg_pressure_report(GFP_KERNEL, c, false, 12, 0);
	EXPECT_EQ(c->socket_pressure, jiffies + HZ);
	EXPECT_EQ(c->pressure.scanned, 0UL) << "the window starts again";
	memcg_pressure_report(GFP_KERNEL, root_mem_cgroup, false, 512, 0);
	EXPECT_EQ(root_mem_cgroup->pressure.scanned, 0UL) << "the root has no socket pressure";
	memory_cgrp_subsys_on_dfl_key = on_dfl;
}
