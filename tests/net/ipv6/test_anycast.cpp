// IPv6 anycast addresses: socket memberships and the device records they
// hold, the refusals of a join, the choice of device when none is named,
// device unregistration with holders, the lookups and /proc/net/anycast6.
#include "support/kaddrconf.h"
#include "support/kcred.h"
#include "support/kproc_net.h"
#include "support/ksockproto.h"
#include "fs/proc/proc_env.h"
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_startup.h>
#include <net/net_sysctl.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <uapi/socket_numbers.h>

namespace {

ktest_proto *acast_proto()
{
	static ktest_proto p("acast6", {false, false, (unsigned int)sizeof(struct inet_sock)});
	return &p;
}

// An IPv6 sock of the test protocol: only its membership list is used.
struct sock6 {
	struct sock *sk = nullptr;
	struct ipv6_pinfo np = {};
	sock6()
	{
		sk = ksock_new(acast_proto(), 0);
		EXPECT_TRUE(sk);
		sk->skc_family = AF_INET6;
		((struct inet_sock *)sk)->pinet6 = &np;
	}
	// Tests hold the routing-netlink lock as a socket option call does.
	~sock6()
	{
		__ipv6_sock_ac_close(sk);
		sk->skc_family = AF_UNSPEC;
		sock_put(sk);
	}
	int members() const
	{
		int n = 0;
		for (auto *m = (struct ipv6_ac_membership *)np.ac_memberships; m; m = m->next)
			n++;
		return n;
	}
};

struct anycast : kaddrconf_env {
	struct vfsmount *mnt = nullptr;

	static void SetUpTestSuite()
	{
		// The settings directories need the namespaces' sysctl trees before the address code starts.
		krtnl_boot();
		if (!init_net.sysctl_set.is_seen)
			ASSERT_EQ(net_sysctl_init(), 0);
		kaddrconf_env::SetUpTestSuite();
		ksock_boot();
		proc_test_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(ipv6_anycast_init(), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		kaddrconf_env::SetUp();
	}
	void TearDown() override
	{
		kaddrconf_env::TearDown();
		proc_test_umount(mnt);
	}
	int join(sock6 &s, int ifindex, const char *t)
	{
		struct in6_addr a = a6(t);
		return ipv6_sock_ac_join(s.sk, ifindex, &a);
	}
	int drop(sock6 &s, int ifindex, const char *t)
	{
		struct in6_addr a = a6(t);
		return ipv6_sock_ac_drop(s.sk, ifindex, &a);
	}
	// The device's records as "addr*users", newest first.
	static std::vector<std::string> records(struct net_device *dev)
	{
		std::vector<std::string> out;
		struct inet6_dev *idev = __in6_dev_get(dev);
		for (struct ipv6_acaddr *a = idev ? inet6_dev_ac_list(idev) : nullptr; a; a = a->next)
			out.push_back(text(a->addr) + "*" + std::to_string(a->users));
		return out;
	}
	bool held(struct net_device *dev, const char *t)
	{
		struct in6_addr a = a6(t);
		return ipv6_chk_acast_addr(net, dev, &a);
	}
	std::string proc(const char *name)
	{
		rtnl_unlock();
		std::string t = kproc_net_read(mnt, name);
		rtnl_lock();
		return t;
	}
};

TEST_F(anycast, memberships_share_one_record)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
	EXPECT_EQ(proc("anycast6"), "") << "no anycast address yet";
	{
		sock6 a, b;
		ASSERT_EQ(join(a, dev->ifindex, "2001:db8::99"), 0);
		ASSERT_EQ(join(b, dev->ifindex, "2001:db8::99"), 0);
		EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db8::99*2"})) << "two sockets, one record";
		ASSERT_EQ(join(a, dev->ifindex, "2001:db8::99"), 0);
		EXPECT_EQ(a.members(), 2) << "equal memberships are kept apart";
		EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db8::99*3"}));
		EXPECT_TRUE(held(dev, "2001:db8::99"));
		EXPECT_TRUE(held(nullptr, "2001:db8::99"));
		EXPECT_TRUE(route("2001:db8::99", 128, dev, RT_TABLE_LOCAL)) << "the local anycast route";

		// Leave with index 0 takes the first equal membership on any device.
		EXPECT_EQ(drop(a, 0, "2001:db8::99"), 0);
		EXPECT_EQ(a.members(), 1);
		EXPECT_EQ(drop(a, dev->ifindex + 1, "2001:db8::99"), -ENOENT) << "another device";
		EXPECT_EQ(drop(b, 0, "2001:db8::98"), -ENOENT);
		EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db8::99*2"}));
	}
	// Closing both sockets drops the rest.
	EXPECT_TRUE(records(dev).empty());
	EXPECT_FALSE(held(nullptr, "2001:db8::99"));
	EXPECT_FALSE(route("2001:db8::99", 128, dev, RT_TABLE_LOCAL));
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(anycast, refused_joins)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
	sock6 s;
	struct {
		const char *name;
		int ifindex;
		const char *addr;
		int err;
	} cases[] = {
		{"multicast", dev->ifindex, "ff02::5", -EINVAL},
		{"an address of this host", dev->ifindex, "2001:db8::1", -EINVAL},
		{"a host outside its prefixes", dev->ifindex, "2001:db9::5", -EADDRNOTAVAIL},
		{"no such device", 999, "2001:db8::5", -ENODEV},
	};
	for (auto &c : cases)
		EXPECT_EQ(join(s, c.ifindex, c.addr), c.err) << c.name;
	{
		as_user u(current_fsuid(), current_fsgid(), 0);
		EXPECT_EQ(join(s, dev->ifindex, "2001:db8::5"), -EPERM);
	}
	EXPECT_EQ(s.members(), 0);
	EXPECT_TRUE(records(dev).empty());
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(anycast, device_chosen_without_an_index)
{
	struct net_device *down = add_dev("eth0", false);
	struct net_device *dev = add_dev("eth1");
	ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
	sock6 s;
	// The route to the address names the device.
	ASSERT_EQ(join(s, 0, "2001:db8::77"), 0);
	EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db8::77*1"}));
	// No route: a host gives up, a router takes the first device that is up and not loopback.
	EXPECT_EQ(join(s, 0, "2001:db9::77"), -EADDRNOTAVAIL);
	net->ipv6.devconf_all->forwarding = 1;
	__in6_dev_get(dev)->cnf.forwarding = 1;
	int err = join(s, 0, "2001:db9::77");
	net->ipv6.devconf_all->forwarding = 0;
	__in6_dev_get(dev)->cnf.forwarding = 0;
	EXPECT_EQ(err, 0);
	EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db9::77*1", "2001:db8::77*1"})) << "newest first";
	EXPECT_TRUE(records(down).empty());
	EXPECT_EQ(drop(s, 0, "2001:db9::77"), 0);
	EXPECT_EQ(drop(s, 0, "2001:db8::77"), 0);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(anycast, unregister_with_holders)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(add(dev, "2001:db8::1", 64), 0);
	sock6 s;
	ASSERT_EQ(join(s, dev->ifindex, "2001:db8::42"), 0);
	ASSERT_EQ(join(s, dev->ifindex, "2001:db8::42"), 0);
	EXPECT_EQ(records(dev), (std::vector<std::string>{"2001:db8::42*2"}));
	rtnl_unlock();
	krtnl_dev_destroy(dev);
	rtnl_lock();
	devs.clear();
	EXPECT_FALSE(held(nullptr, "2001:db8::42")) << "every record goes with the device";
	// The memberships outlive the device; dropping them finds nothing to release.
	EXPECT_EQ(s.members(), 2);
	EXPECT_EQ(drop(s, 0, "2001:db8::42"), 0);
	EXPECT_EQ(s.members(), 1);
}

TEST_F(anycast, source_rule_and_file_order)
{
	struct net_device *dev = add_dev("eth0");
	struct net_device *other = add_dev("eth1");
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct in6_addr ll = a6("fe80::aa"), global = a6("2001:db8::aa");
	ASSERT_EQ(__ipv6_dev_ac_inc(idev, &ll), 0);
	ASSERT_EQ(__ipv6_dev_ac_inc(idev, &global), 0);
	// A link-local anycast address serves only on its own device; others on any.
	EXPECT_TRUE(ipv6_chk_acast_addr_src(net, dev, &ll));
	EXPECT_FALSE(ipv6_chk_acast_addr_src(net, other, &ll));
	EXPECT_TRUE(ipv6_chk_acast_addr_src(net, other, &global));

	char want[256];
	snprintf(want, sizeof(want), "%-4d %-15s %s %5d\n%-4d %-15s %s %5d\n", dev->ifindex, "eth0",
		 "20010db80000000000000000000000aa", 1, dev->ifindex, "eth0", "fe8000000000000000000000000000aa", 1);
	EXPECT_EQ(proc("anycast6"), want) << "newest first";
	EXPECT_EQ(__ipv6_dev_ac_dec(idev, &global), 0);
	EXPECT_EQ(__ipv6_dev_ac_dec(idev, &global), -ENOENT);
	EXPECT_EQ(__ipv6_dev_ac_dec(idev, &ll), 0);
	EXPECT_EQ(proc("anycast6"), "");
}

} // namespace
