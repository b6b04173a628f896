// The route layer's files and settings: /proc/net/rt_cache is one padded
// header line, /proc/net/stat/rt_cache a header and one line per
// processor, /proc/net/rt_acct 4096 bytes; flush bumps the generation
// ids and cannot be read, min_pmtu keeps its floor, and a new namespace
// has settings of its own.
#include <string>

#include "ktest.h"
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include "fs/proc/proc_env.h"
#include "support/krtnl.h"
#include "support/ktask.h"
#include <arch/uaccess.h>
#include <zelvo/fs.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/arp.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>

namespace {

class route_files : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		krtnl_boot();
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			// The FIB's namespace set-up registers its notifier and rule families with these.
			ASSERT_EQ(fib_notifier_init(), 0);
			ASSERT_EQ(fib_rules_init(), 0);
			// As in the image: the ARP table before devices get their IPv4 records.
			arp_init();
			ASSERT_EQ(ip_route_setup(), 0);
			ip_route_sysctl_setup();
		}
	}
	void SetUp() override
	{
		host_user_reset();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		proc_test_umount(mnt);
		ktest_vfs_settle();
	}
	// /proc/net is the reading task's: files under it are read from a task that has a pid.
	std::string read(const std::string &p)
	{
		if (p.compare(0, 4, "net/"))
			return proc_test_read(mnt, p.c_str());
		std::string text;
		struct task_struct *t = ktest_task_create("reader", [&] {
			struct file *f = proc_test_open(mnt, p.c_str(), O_RDONLY);
			if (IS_ERR(f)) {
				text = "ERR " + std::to_string(PTR_ERR(f));
				return;
			}
			loff_t pos = 0;
			ssize_t n;
			while ((n = vfs_read(f, (char __user *)HOST_USER_START, 1000, &pos)) > 0) {
				allow_user_access();
				text.append((const char *)HOST_USER_START, (size_t)n);
				prevent_user_access();
			}
			if (n < 0)
				text += "ERR " + std::to_string(n);
			proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
		return text;
	}
	ssize_t write(const std::string &p, const std::string &v) { return proc_test_write(mnt, p.c_str(), v); }
	struct vfsmount *mnt = nullptr;
};

TEST_F(route_files, cache_files_have_their_fixed_shapes)
{
	std::string rt = read("net/rt_cache");
	ASSERT_EQ(rt.size(), 128u) << rt;
	EXPECT_EQ(rt.substr(0, 18), "Iface\tDestination\t");
	EXPECT_EQ(rt.back(), '\n');
	EXPECT_EQ(rt[126], ' ');

	rt_cache_stat->in_brd = 0x1234;
	std::string st = read("net/stat/rt_cache");
	size_t nl = st.find('\n');
	ASSERT_NE(nl, std::string::npos);
	EXPECT_EQ(st.substr(0, 24), "entries  in_hit   in_slo");
	std::string line = st.substr(nl + 1);
	EXPECT_EQ(line, "00000000 00000000 00000000    00000000   00000000    00001234 00000000       00000000       "
			"00000000 00000000     00000000    00000000 00000000   00000000     00000000        00000000        "
			"00000000\n");
	rt_cache_stat->in_brd = 0;

	ip_rt_acct[3].i_packets = 7;
	std::string acct = read("net/rt_acct");
	ASSERT_EQ(acct.size(), 4096u);
	u32 v;
	memcpy(&v, acct.data() + 3 * 16 + 12, 4);
	EXPECT_EQ(v, 7u);
	ip_rt_acct[3].i_packets = 0;
}

TEST_F(route_files, settings)
{
	int genid = rt_genid_ipv4(&init_net);
	int exc = atomic_read(&init_net.ipv4_exception_genid);
	EXPECT_EQ(write("sys/net/ipv4/route/flush", "1"), 1);
	EXPECT_NE(rt_genid_ipv4(&init_net), genid);
	EXPECT_EQ(atomic_read(&init_net.ipv4_exception_genid), exc + 1);
	EXPECT_EQ(read("sys/net/ipv4/route/flush").substr(0, 4), "ERR ");

	EXPECT_EQ(read("sys/net/ipv4/route/min_pmtu"), "552\n");
	EXPECT_EQ(write("sys/net/ipv4/route/min_pmtu", "50"), -EINVAL);
	EXPECT_EQ(write("sys/net/ipv4/route/min_pmtu", "68"), 2);
	EXPECT_EQ(init_net.ipv4.ip_rt_min_pmtu, 68);
	EXPECT_EQ(write("sys/net/ipv4/route/min_pmtu", "552"), 3);

	struct { const char *name, *value; } defaults[] = {
		{"mtu_expires", "600\n"}, {"min_adv_mss", "256\n"}, {"gc_timeout", "300\n"},
		{"gc_min_interval_ms", "500\n"}, {"redirect_number", "9\n"}, {"error_burst", "500\n"},
		{"gc_thresh", "-1\n"}, {"max_size", "2147483647\n"},
	};
	for (auto &d : defaults)
		EXPECT_EQ(read(std::string("sys/net/ipv4/route/") + d.name), d.value) << d.name;
}

} // namespace
