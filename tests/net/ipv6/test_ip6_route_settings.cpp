// IPv6 route settings, allocation-triggered gc and /proc/net/rt6_stats:
// the table's order, defaults and units, the write-only flush that runs a
// collection, the range of skip_notify_on_dev_down, the cut table of other
// user namespaces, the collection pace, and the statistics line.
#include "support/kroute6.h"
#include "support/kproc_net.h"
#include <cstring>
#include <string>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/sysctl.h>
#include <zelvo/user_namespace.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sprintf.h>
#include <net/dst.h>

// Exercises the route settings as the sysctl core would: the fixture asks for a table built for
// its namespace, finds entries by name and calls their handlers directly with a text buffer, a
// length and a position. The tests then compare the text with the fields behind it in net->ipv6,
// and put back shared values they change. The collection tests make cloned routes by hand and move
// the tick counter to age them. A derived fixture adds a proc mount and reads the statistics from
// a separate task, with the routing-netlink lock released meanwhile.
struct ctl_table *ip6_route_settings_table(struct net_namespace *net);
int ip6_route_settings_count(const struct net_namespace *net);

namespace {

struct ip6_route_settings : kroute6_env {
	struct ctl_table *t = nullptr;

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		t = ip6_route_settings_table(net);
		ASSERT_TRUE(t);
	}
	void TearDown() override
	{
		// The fixture owns the table. If SetUp stopped early, t is still null and kfree does
		// nothing.
		kfree(t);
		kroute6_env::TearDown();
	}
	// Walks up to the entry without a name. An unknown name is recorded as a failure and the first
	// entry is returned, so callers can go on without a null check.
	struct ctl_table *entry(const char *name)
	{
		for (struct ctl_table *e = t; e->procname; e++)
			if (!strcmp(e->procname, name))
				return e;
		ADD_FAILURE() << name;
		return t;
	}
	/* What reading the setting shows, or "ERR n". */
	std::string show(const char *name)
	{
		struct ctl_table *e = entry(name);
		char buf[64] = {};
		// The length goes in as room and comes back as the number of bytes produced, which is what
		// the string is built from.
		size_t len = sizeof(buf) - 1;
		loff_t pos = 0;
		int err = e->proc_handler(e, 0, buf, &len, &pos);
		if (err)
			return "ERR " + std::to_string(err);
		std::string s(buf, len);
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	}
	// Returns the handler's own result. The text is copied first because the handler takes a
	// writable buffer.
	int store(const char *name, const char *text)
	{
		struct ctl_table *e = entry(name);
		std::string s = text;
		size_t len = s.size();
		loff_t pos = 0;
		return e->proc_handler(e, 1, s.data(), &len, &pos);
	}
};

TEST_F(ip6_route_settings, the_table_in_order_with_defaults_modes_and_units)
{
	const struct {
		const char *name;
		unsigned int mode;
		const char *shown;
	} want[] = {
		{"max_size", 0644, "2147483647"}, {"gc_thresh", 0644, "1024"},      {"flush", 0200, "ERR -22"},
		{"gc_min_interval", 0644, "0"},   {"gc_timeout", 0644, "60"},       {"gc_interval", 0644, "30"},
		{"gc_elasticity", 0644, "9"},     {"mtu_expires", 0644, "600"},     {"min_adv_mss", 0644, "1220"},
		{"gc_min_interval_ms", 0644, "500"}, {"skip_notify_on_dev_down", 0644, "0"},
	};
	// The 12 takes in the nameless last entry: 11 settings at indexes 0 to 10, then the end mark
	// at 11.
	ASSERT_EQ(ip6_route_settings_count(net), 12);
	for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
		ASSERT_TRUE(t[i].procname) << i;
		EXPECT_STREQ(t[i].procname, want[i].name);
		EXPECT_EQ(t[i].mode, want[i].mode) << want[i].name;
		// gc_min_interval reads 0 while gc_min_interval_ms reads 500: both show one field holding
		// HZ / 2, and half a second is cut down to 0 whole seconds.
		EXPECT_EQ(show(want[i].name), want[i].shown) << want[i].name;
	}
	EXPECT_EQ(t[11].procname, nullptr);
	EXPECT_EQ(t[10].maxlen, 1);

	// One storage, two units.
	EXPECT_EQ(store("gc_min_interval", "2"), 0);
	EXPECT_EQ(show("gc_min_interval_ms"), "2000");
	EXPECT_EQ(net->ipv6.ip6_rt_gc_min_interval, 2 * HZ);
	EXPECT_EQ(store("skip_notify_on_dev_down", "2"), -EINVAL);
	EXPECT_EQ(store("skip_notify_on_dev_down", "1"), 0);
	EXPECT_EQ(net->ipv6.skip_notify_on_dev_down, 1);
	net->ipv6.skip_notify_on_dev_down = 0;
	net->ipv6.ip6_rt_gc_min_interval = HZ / 2;
}

TEST_F(ip6_route_settings, other_user_namespaces_see_only_max_size)
{
	static struct user_namespace other;
	// The owner is swapped only while the table is built and counted, and put back before the
	// first ASSERT, which could leave the test early.
	struct user_namespace *own = net->owner_user_ns;
	net->owner_user_ns = &other;
	struct ctl_table *cut = ip6_route_settings_table(net);
	EXPECT_EQ(ip6_route_settings_count(net), 1);
	net->owner_user_ns = own;
	ASSERT_TRUE(cut);
	EXPECT_STREQ(cut[0].procname, "max_size");
	EXPECT_EQ(cut[1].procname, nullptr);
	// This table is a separate allocation from the fixture's t, so the test frees it itself.
	kfree(cut);
}

TEST_F(ip6_route_settings, flush_runs_a_collection_with_the_written_timeout)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct fib6_node *fn = fib6_locate(&tb->root, &d, 32, nullptr, 0, true);
	struct fib6_lookup_result res = result_of(fn->leaf);
	// A failed ASSERT in here leaves only the lambda, not the test.
	auto idle_clone = [&] {
		struct rt6_info *c = rt6_clone_alloc(&res, &d, nullptr);
		ASSERT_TRUE(c);
		ASSERT_EQ(rt6_exc_insert(c, &res), 0);
		// Starts the idle time at zero, so the 6 ticks below are exactly the clone's age.
		c->dst.last_use = jiffies;
	};
	idle_clone();
	ktest_tick(6);
	// 0 and negative: the default timeout, far longer than 6 ticks.
	for (const char *v : {"0", "-3"}) {
		EXPECT_EQ(store("flush", v), 0) << v;
		EXPECT_EQ(stats().fib_rt_cache, 1u) << v;
	}
	EXPECT_EQ(store("flush", "5"), 0);
	EXPECT_EQ(stats().fib_rt_cache, 0u) << "unused for 6 ticks, timeout 5";
	EXPECT_EQ(store("flush", "x"), -EINVAL);
}

TEST_F(ip6_route_settings, allocations_above_the_threshold_collect_at_most_once_per_interval)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct fib6_node *fn = fib6_locate(&tb->root, &d, 32, nullptr, 0, true);
	struct fib6_lookup_result res = result_of(fn->leaf);
	struct dst_ops *ops = net->ipv6.ip6_route_entry_ops;
	u32 thresh = ops->gc_thresh;
	// One counted entry already, threshold 0: every allocation is above it.
	struct rt6_info *c0 = rt6_clone_alloc(&res, &d, nullptr);
	ASSERT_TRUE(c0);
	ASSERT_GT(dst_entries_get_slow(ops), 0);
	ops->gc_thresh = 0;
	// Puts the last collection far enough back that the interval has passed and the next
	// allocation may collect.
	net->ipv6.last_gc = jiffies - 100;
	atomic_set(&net->ipv6.ip6_rt_gc_pace, 3000);
	struct rt6_info *c1 = rt6_clone_alloc(&res, &d, nullptr);
	// Collected once: the pace grew by one, then decayed by 1/512.
	EXPECT_EQ(atomic_read(&net->ipv6.ip6_rt_gc_pace), 3001 - (3001 >> 9));
	EXPECT_EQ(net->ipv6.last_gc, jiffies);
	struct rt6_info *c2 = rt6_clone_alloc(&res, &d, nullptr);
	// With numbers: 3001 >> 9 is 5, so the first allocation leaves 2996; 2996 >> 9 is 5 again, so
	// the second leaves 2991.
	int p = 3001 - (3001 >> 9);
	EXPECT_EQ(atomic_read(&net->ipv6.ip6_rt_gc_pace), p - (p >> 9)) << "within 0.5 s: only the decay";
	ops->gc_thresh = thresh;
	// The three clones were never inserted into the table, so the test has to release them.
	dst_release_immediate(&c0->dst);
	dst_release_immediate(&c1->dst);
	dst_release_immediate(&c2->dst);
}

struct ip6_route_stats_file : ip6_route_settings {
	struct vfsmount *mnt = nullptr;

	void SetUp() override
	{
		ip6_route_settings::SetUp();
		ktest_proc_boot();
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		// The tests run with the routing-netlink lock held. It is dropped for the unmount and
		// taken again, so that the base TearDown finds it as before.
		rtnl_unlock();
		proc_test_umount(mnt);
		rtnl_lock();
		ip6_route_settings::TearDown();
	}
	// Returns the whole file, or "ERR n" when it cannot be opened. The lambda writes to the local
	// text by reference, so the task must have finished before this returns.
	std::string read(const char *path)
	{
		std::string text;
		rtnl_unlock();
		struct task_struct *tk = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, path, O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			// Reads on in pieces of 512 bytes, with pos carrying the place, until a read gives
			// nothing more.
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 512, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(tk));
		ktest_task_put(tk);
		rtnl_lock();
		return text;
	}
};

TEST_F(ip6_route_stats_file, seven_counters_in_padded_hexadecimal)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	ASSERT_EQ(add_route(request("2001:db9::", 32, a)), 0);
	// The allocation and discard counts only grow (earlier tests of this
	// program add to them): known values for the check.
	struct rt6_statistics &st = stats();
	int allocated = atomic_read(&st.fib_rt_alloc);
	u32 discarded = st.fib_discarded_routes;
	atomic_set(&st.fib_rt_alloc, 0x2a);
	st.fib_discarded_routes = 7;
	// Two /32 routes that part at bit 31: two route nodes under one
	// intermediate node; the fourth counter is the number of routes.
	EXPECT_EQ(read("net/rt6_stats"), "0003 0002 002a 0002 0000 0000 0007\n");
	// Wider values keep all their digits, in lower case.
	st.fib_discarded_routes = 0x1abcd;
	EXPECT_EQ(read("net/rt6_stats"), "0003 0002 002a 0002 0000 0000 1abcd\n");
	st.fib_discarded_routes = discarded;
	atomic_set(&st.fib_rt_alloc, allocated);
}

} // namespace
