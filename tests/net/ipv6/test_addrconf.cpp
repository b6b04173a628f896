// IPv6 addresses on devices: creation refusals with their texts, the
// lookups and their strictness, the link-local walk, RPL loops, a failed
// host route, the address ioctls, device events, the routes and groups
// that follow addresses, prefix autoconfiguration and source selection.
#include <cstring>
#include <functional>
#include "support/kaddrconf.h"
#include "support/kcred.h"
#include "support/ktask.h"
#include <zelvo/user_namespace.h>
#include <net/ndisc.h>
#include <net/ip_tunnels.h>
#include <net/neighbour.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <arch/uaccess.h>
#include <zelvo/uaccess.h>

namespace {

// Base fixture for the device tests below. Test bodies run with RTNL held, which is why code that
// takes the lock itself is wrapped in an unlock and lock pair. Helpers clear ack before a request
// and msg() is compared after it, so a text belongs to the latest request.
struct addrconf : kaddrconf_env {
	// The derived fixtures inherit this, so it runs once per suite; the flag check keeps a second
	// run from opening a loopback device that is already up. The queue is flushed after RTNL is
	// dropped, because queued address work that needs the lock could not finish while it is held
	// here.
	static void SetUpTestSuite()
	{
		kaddrconf_env::SetUpTestSuite();
		rtnl_lock();
		if (!(init_net.loopback->flags & IFFLAG_UP))
			EXPECT_EQ(dev_open(init_net.loopback, nullptr), 0);
		rtnl_unlock();
		flush_workqueue(addrconf_wq);
	}
	// Calls ipv6_add_addr directly, so the request checks of inet6_addr_add on prefix length and
	// lifetimes are passed over and the refusals seen are those of the creation itself. The result
	// may be an error pointer, to be tested with IS_ERR before use; the callers here expect one.
	struct inet6_ifaddr *add_raw(struct net_device *dev, const char *t, unsigned int plen, u32 flags = 0)
	{
		struct in6_addr a = a6(t);
		struct ifa6_config cfg = {};
		cfg.pfx = &a;
		cfg.plen = plen;
		cfg.ifa_flags = flags | IFA_F_PERMANENT;
		cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
		cfg.scope = (u16)ipv6_addr_scope(&a);
		ack = {};
		return ipv6_add_addr(__in6_dev_get(dev), &cfg, true, &ack);
	}
	// With strict 0 a global address also matches when it sits on a device other than dev, while a
	// link-local one must be on dev itself. With strict 1 both must be on dev, and a null dev
	// accepts whichever device holds the address.
	bool chk(const char *t, struct net_device *dev, int strict)
	{
		struct in6_addr a = a6(t);
		return ipv6_chk_addr(net, &a, dev, strict);
	}
	// A device that makes no link-local address of its own on up.
	struct net_device *quiet_dev(const char *name)
	{
		// The device is added closed, because the link-local address is made when it comes up: the
		// generation mode has to be in place before open().
		struct net_device *d = add_dev(name, false);
		__in6_dev_get(d)->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
		open(d);
		return d;
	}
};

/* ---- The address table ---- */

TEST_F(addrconf, creation_refusals_give_their_error_and_text)
{
	struct net_device *a = add_dev("ac0"), *b = add_dev("ac1");

	EXPECT_EQ(add(a, "fe80::1", 64), 0);
	EXPECT_EQ(add(a, "fe80::1", 64), -EEXIST) << "same address, same device";
	EXPECT_EQ(add(b, "fe80::1", 64), 0) << "the same address may live on another device";

	// The three rows share one error code, so the text is what tells which check refused the
	// address.
	struct {
		const char *addr;
		u32 flags;
		int err;
		const char *text;
	} cases[] = {
		{"::1", 0, -EADDRNOTAVAIL, "ipv6: Cannot assign loopback address on this device"},
		{"::", 0, -EADDRNOTAVAIL, "ipv6: Invalid address"},
		{"ff02::5", 0, -EADDRNOTAVAIL, "ipv6: Cannot assign multicast address without \"IFA_F_MCAUTOJOIN\" flag"},
	};
	for (auto &c : cases) {
		struct inet6_ifaddr *ifp = add_raw(a, c.addr, 64, c.flags);
		ASSERT_TRUE(IS_ERR(ifp)) << c.addr;
		EXPECT_EQ(PTR_ERR(ifp), c.err) << c.addr;
		EXPECT_EQ(msg(), c.text) << c.addr;
	}

	// The loopback device holds ::1 from its up: a second one is a duplicate, not a refusal.
	ASSERT_TRUE(find(net->loopback, "::1"));
	struct inet6_ifaddr *dup = add_raw(net->loopback, "::1", 128);
	EXPECT_EQ(PTR_ERR(dup), -EEXIST);

	struct inet6_dev *idev = __in6_dev_get(a);
	// The switches are written straight into the record, one at a time: disable_ipv6 is cleared
	// before dead is set, so each refusal has a single possible cause. Both are undone, which
	// leaves the record usable for the closing lookup and the teardown.
	idev->cnf.disable_ipv6 = 1;
	struct inet6_ifaddr *off = add_raw(a, "2001:db8::7", 64);
	EXPECT_EQ(PTR_ERR(off), -EACCES);
	EXPECT_EQ(msg(), "ipv6: IPv6 is disabled on this device");
	idev->cnf.disable_ipv6 = 0;
	idev->dead = 1;
	struct inet6_ifaddr *gone = add_raw(a, "2001:db8::7", 64);
	EXPECT_EQ(PTR_ERR(gone), -ENODEV);
	EXPECT_EQ(msg(), "ipv6: device is going away");
	idev->dead = 0;
	EXPECT_FALSE(find(a, "2001:db8::7"));
}

TEST_F(addrconf, lookups_follow_strictness_scope_and_tentative_flags)
{
	struct net_device *a = add_dev("ac0"), *b = add_dev("ac1");
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	ASSERT_EQ(add(a, "fe80::1:1", 64), 0);

	EXPECT_TRUE(chk("2001:db8::1", a, 1));
	EXPECT_TRUE(chk("2001:db8::1", nullptr, 1));
	EXPECT_TRUE(chk("2001:db8::1", b, 0)) << "a global address of another device, not strict";
	EXPECT_FALSE(chk("fe80::1:1", b, 0)) << "a link-local address belongs to its device only";
	EXPECT_FALSE(chk("2001:db8::1", b, 1));
	EXPECT_FALSE(chk("fe80::1:1", b, 1));
	struct in6_addr g = a6("2001:db8::1");
	EXPECT_EQ(ipv6_dev_find(net, &g, nullptr), a);

	struct inet6_ifaddr *ifp = find(a, "2001:db8::1");
	ASSERT_TRUE(ifp);
	// The flags are changed on the live record instead of running duplicate detection. Tentative
	// alone hides the address from the check, optimistic beside it makes it visible again, and
	// both are cleared for the lookups that follow.
	ifp->flags |= IFA_F_TENTATIVE;
	EXPECT_FALSE(chk("2001:db8::1", a, 1)) << "tentative";
	ifp->flags |= IFA_F_OPTIMISTIC;
	EXPECT_TRUE(chk("2001:db8::1", a, 1)) << "tentative and optimistic";
	ifp->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);

	// The lookup returns the record with a reference of its own, which has to be put back or the
	// address could not be freed.
	struct inet6_ifaddr *got = ipv6_get_ifaddr(net, &g, a, 1);
	EXPECT_EQ(got, ifp);
	if (got)
		in6_ifa_put(got);
	// 2001:db8::99 lies in the device's /64. 2001:db9::1 differs from 2001:db8::1 in the 32nd bit,
	// so the two share 31 bits: a custom length of 16 matches and 32 does not.
	struct in6_addr in = a6("2001:db8::99"), out = a6("2001:db9::1");
	EXPECT_TRUE(ipv6_chk_prefix(&in, a));
	EXPECT_FALSE(ipv6_chk_prefix(&out, a));
	EXPECT_TRUE(ipv6_chk_custom_prefix(&out, 16, a));
	EXPECT_FALSE(ipv6_chk_custom_prefix(&out, 32, a));
}

TEST_F(addrconf, list_is_ordered_by_scope_newest_first_and_lladdr_is_the_oldest_usable)
{
	// An ordinary device would add its own link-local address on up. That would be a sixth list
	// entry and also the oldest link-local one, spoiling both the expected order and the fe80::a
	// answer.
	struct net_device *a = quiet_dev("ac0");
	ASSERT_EQ(add(a, "fe80::a", 64), 0);
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	ASSERT_EQ(add(a, "fe80::b", 64), 0);
	ASSERT_EQ(add(a, "fec0::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8::2", 64), 0);
	// A new address goes in front of those of its own scope and behind the wider scopes. So
	// fe80::b lands before fe80::a although both were added early, and fec0::1, site scope,
	// settles between the global and the link-local ones.
	EXPECT_EQ(addrs(a), (std::vector<std::string>{"2001:db8::2/64", "2001:db8::1/64", "fec0::1/64", "fe80::b/64",
						       "fe80::a/64"}));
	struct in6_addr ll;
	// The last argument names flags that rule an address out. The list holds the newest first, so
	// the oldest usable link-local address is the last one that fits.
	ASSERT_EQ(ipv6_get_lladdr(a, &ll, IFA_F_TENTATIVE), 0);
	EXPECT_EQ(text(ll), "fe80::a");
	find(a, "fe80::a")->flags |= IFA_F_TENTATIVE;
	ASSERT_EQ(ipv6_get_lladdr(a, &ll, IFA_F_TENTATIVE), 0);
	EXPECT_EQ(text(ll), "fe80::b") << "a banned flag skips the oldest";
	find(a, "fe80::b")->flags |= IFA_F_TENTATIVE;
	EXPECT_EQ(ipv6_get_lladdr(a, &ll, IFA_F_TENTATIVE), -EADDRNOTAVAIL);
	// The count includes the two addresses that are now tentative.
	EXPECT_EQ(ipv6_count_addresses(__in6_dev_get(a)), 5);
}

TEST_F(addrconf, rpl_segment_lists_loop_only_through_a_return)
{
	struct net_device *a = add_dev("ac0");
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8::2", 64), 0);
	// The first and third rows both come back to 2001:db8::1. The first has the foreign segment
	// 2001:db8:1::9 just before the return, and that detour turns the result from 0 to 1; passing
	// between the node's own addresses, as in the third, is no loop.
	struct {
		std::vector<const char *> segs;
		int loop;
	} cases[] = {
		{{"2001:db8::1", "2001:db8::2", "2001:db8:1::9", "2001:db8::1"}, 1},
		{{"2001:db8::1", "2001:db8:1::9", "2001:db8::2"}, 0},
		{{"2001:db8::1", "2001:db8::2", "2001:db8::1"}, 0},
		{{"2001:db8:1::9"}, 0},
	};
	for (auto &c : cases) {
		std::vector<struct in6_addr> v;
		for (const char *s : c.segs)
			v.push_back(a6(s));
		EXPECT_EQ(ipv6_chk_rpl_srh_loop(net, v.data(), (unsigned char)v.size()), c.loop) << c.segs.size();
	}
}

TEST_F(addrconf, failed_host_route_leaves_every_count_as_it_was)
{
	struct net_device *a = add_dev("ac0");
	struct inet6_dev *idev = __in6_dev_get(a);
	// Counts are taken after the device has settled with its own address, so that a reference left
	// behind by the failed addition shows up as a difference.
	unsigned int idev_refs = refcount_read(&idev->refcnt), dev_refs = refcount_read(&a->refcnt);
	int naddr = ipv6_count_addresses(idev);

	// The record is the first allocation, the host route's entry the second.
	alloc_fault_inject_nth(2);
	struct inet6_ifaddr *ifp = add_raw(a, "2001:db8::5", 64);
	// Disarmed before the checks, so that a run with fewer than two allocations cannot leave the
	// fault waiting for a later one.
	alloc_fault_inject_reset();
	ASSERT_TRUE(IS_ERR(ifp));
	EXPECT_EQ(PTR_ERR(ifp), -ENOMEM);
	EXPECT_EQ(refcount_read(&idev->refcnt), idev_refs);
	EXPECT_EQ(refcount_read(&a->refcnt), dev_refs);
	EXPECT_EQ(ipv6_count_addresses(idev), naddr);
	EXPECT_FALSE(chk("2001:db8::5", nullptr, 0));
	// The device still takes the address afterwards.
	EXPECT_EQ(add(a, "2001:db8::5", 64), 0);
}

TEST_F(addrconf, add_and_delete_operations_check_their_requests)
{
	// An MTU of 1000 is below IPv6's minimum of 1280, so the second device gets no IPv6 record.
	// That is the state the "no IPv6 on the device" and "no record" rows need.
	struct net_device *a = add_dev("ac0"), *nov6 = add_dev("ac1", false, 1000);
	struct {
		const char *what;
		unsigned int plen;
		u32 flags, valid, preferred;
		int ifindex;
		int err;
		const char *text;
	} cases[] = {
		{"prefix length", 129, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 0, -EINVAL, "ipv6: Invalid prefix length"},
		{"valid 0", 64, 0, 0, 0, 0, -EINVAL, "ipv6: address lifetime invalid"},
		{"preferred above valid", 64, 0, 100, 200, 0, -EINVAL, "ipv6: address lifetime invalid"},
		{"mngtmpaddr not /64", 48, IFA_F_MANAGETEMPADDR, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 0, -EINVAL,
		 "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64"},
		{"no device", 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 999, -ENODEV, ""},
		{"no IPv6 on the device", 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, nov6->ifindex, -EINVAL,
		 "ipv6: IPv6 is disabled on this device"},
	};
	for (auto &c : cases) {
		struct in6_addr x = a6("2001:db8::1");
		struct ifa6_config cfg = {};
		cfg.pfx = &x;
		cfg.plen = c.plen;
		cfg.ifa_flags = c.flags;
		cfg.valid_lft = c.valid;
		cfg.preferred_lft = c.preferred;
		// Cleared for each row: the "no device" row expects an empty text and would otherwise see
		// the one left by the row before it.
		ack = {};
		// An ifindex of 0 in the table stands for device a, whose index is not a constant the
		// table could hold; 999 belongs to no device.
		EXPECT_EQ(inet6_addr_add(net, c.ifindex ? c.ifindex : a->ifindex, &cfg, &ack), c.err) << c.what;
		EXPECT_EQ(msg(), c.text) << c.what;
	}
	EXPECT_TRUE(addrs(a).size() == 1) << "only the link-local address";

	// Finite lifetimes: a deprecated address for preferred 0, an expiring prefix route.
	ASSERT_EQ(add(a, "2001:db8:1::1", 64, 0, 600, 0), 0);
	struct inet6_ifaddr *ifp = find(a, "2001:db8:1::1");
	ASSERT_TRUE(ifp);
	// Masking with both flags checks two things at once: deprecated is set, because the preferred
	// lifetime is 0, and permanent is clear, because the valid lifetime of 600 is finite.
	EXPECT_EQ(ifp->flags & (IFA_F_DEPRECATED | IFA_F_PERMANENT), IFA_F_DEPRECATED);
	ASSERT_TRUE(route("2001:db8:1::", 64, a));
	EXPECT_TRUE(route("2001:db8:1::", 64, a)->flags & RTF_EXPIRES);

	struct in6_addr x = a6("2001:db8:1::1");
	// The order of the rows matters. The address has to survive the refused ones, is removed by
	// "deleted", and is then missing for "again". The length must match exactly: 48 and 128 find
	// nothing although the address itself exists with 64.
	struct {
		const char *what;
		int ifindex;
		unsigned int plen;
		int err;
		const char *text;
	} dels[] = {
		{"prefix length", a->ifindex, 129, -EINVAL, "ipv6: Invalid prefix length"},
		{"no device", 999, 64, -ENODEV, "ipv6: Unable to find the interface"},
		{"no record", nov6->ifindex, 64, -ENXIO, "ipv6: IPv6 is disabled on this device"},
		{"other prefix length", a->ifindex, 48, -EADDRNOTAVAIL, "ipv6: address not found"},
		{"length 128, the longest, passes the check", a->ifindex, 128, -EADDRNOTAVAIL, "ipv6: address not found"},
		{"deleted", a->ifindex, 64, 0, ""},
		{"again", a->ifindex, 64, -EADDRNOTAVAIL, "ipv6: address not found"},
	};
	for (auto &d : dels) {
		ack = {};
		EXPECT_EQ(inet6_addr_del(net, d.ifindex, &x, d.plen, &ack), d.err) << d.what;
		EXPECT_EQ(msg(), d.text) << d.what;
	}
}

TEST_F(addrconf, new_namespaces_inherit_settings_but_not_the_secret)
{
	struct ipv6_devconf *all = net->ipv6.devconf_all, *dflt = addrconf_devconf_dflt(net);
	// The inheritance mode and the settings changed below belong to the initial namespace, which
	// other tests use as well, so they are put back at the end.
	int saved = sysctl_devconf_inherit_init_net;
	all->hop_limit = 77;
	dflt->hop_limit = 78;
	dflt->stable_secret.initialized = true;
	// The compiled value, which the fixture turns off for its own devices.
	dflt->accept_dad = 1;
	// Mode 1 copies the present values of the initial namespace, hence 77 and 78. Modes 2 and 0
	// start from the built-in hop limit of 64 and ignore the changes.
	struct {
		int mode;
		int all_hops, dflt_hops;
	} cases[] = {{1, 77, 78}, {2, 64, 64}, {0, 64, 64}};
	for (auto &c : cases) {
		sysctl_devconf_inherit_init_net = c.mode;
		// RTNL is let go for the creation and again for the release: a namespace brings its own
		// loopback device, and adding or removing devices takes this lock, so holding it here
		// would block.
		rtnl_unlock();
		struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		rtnl_lock();
		ASSERT_FALSE(IS_ERR(other));
		EXPECT_EQ(other->ipv6.devconf_all->hop_limit, c.all_hops) << c.mode;
		EXPECT_EQ(addrconf_devconf_dflt(other)->hop_limit, c.dflt_hops) << c.mode;
		EXPECT_FALSE(addrconf_devconf_dflt(other)->stable_secret.initialized) << c.mode;
		// This holds in the three modes alike: mode 1 copies the 1 written above, the others use
		// the built-in value. Without that write mode 1 would copy the fixture's setting instead.
		EXPECT_EQ(addrconf_devconf_dflt(other)->accept_dad, 1);
		EXPECT_EQ(other->ipv6.devconf_all->accept_dad, 0);
		EXPECT_TRUE(__in6_dev_get(other->loopback)) << "its loopback device has a record";
		rtnl_unlock();
		net_release(other);
		// The release is finished by queued tasks and RCU callbacks, and one may set off the
		// other, so the two are run in turn several times. RTNL stays free meanwhile, for tasks
		// that need it.
		for (int round = 0; round < 3; round++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		rtnl_lock();
	}
	sysctl_devconf_inherit_init_net = saved;
	all->hop_limit = 64;
	dflt->hop_limit = 64;
	dflt->stable_secret.initialized = false;
	dflt->accept_dad = 0;
}

/* ---- Ioctls ---- */

struct addrconf_ioctl : addrconf {
	void SetUp() override
	{
		host_user_reset();
		addrconf::SetUp();
	}
	// Requests share one place at the start of user memory, so a later put_req changes what an
	// earlier returned pointer refers to. A test may reuse a pointer until the next put_req, and
	// no longer.
	void *put_req(const char *t, u32 plen, int ifindex)
	{
		struct in6_ifreq r = {};
		r.ifr6_addr = a6(t);
		r.ifr6_prefixlen = plen;
		r.ifr6_ifindex = ifindex;
		kfiles_env_bytes(0, &r, sizeof(r));
		return (void *)HOST_USER_START;
	}
	// Writes into the simulated user area. The copy has to stand between the two access calls,
	// since user memory is meant to be reachable only inside such a window.
	static void kfiles_env_bytes(unsigned long off, const void *p, size_t n)
	{
		allow_user_access();
		memcpy((void *)(HOST_USER_START + off), p, n);
		prevent_user_access();
	}
	// Runs an ioctl handler as a system call would, without RTNL, because the handler takes it
	// itself. settle() then lets duplicate detection and other deferred work finish, so callers
	// see final flags and routes.
	int call(int (*fn)(struct net_namespace *, void __user *), void *arg)
	{
		rtnl_unlock();
		int err = fn(net, arg);
		rtnl_lock();
		settle();
		return err;
	}
};

TEST_F(addrconf_ioctl, add_and_delete_with_capability_fault_and_device_errors)
{
	struct net_device *a = add_dev("ac0");
	void *req = put_req("2001:db8:5::1", 64, a->ifindex);
	// The first address past the user area, so copying the request in fails and the handlers
	// return -EFAULT.
	void *bad = (void *)(HOST_USER_START + HOST_USER_SIZE);

	{
		// The ids stay those of root while the capability set is empty, so the refusals come from
		// the missing capability and not from the user id. The block ends the borrowed credentials
		// before the calls that must get further.
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(call(addrconf_add_ifaddr, req), -EPERM);
		EXPECT_EQ(call(addrconf_del_ifaddr, req), -EPERM);
		EXPECT_EQ(call(addrconf_set_dstaddr, req), -EPERM) << "creating a tunnel is an administrator's act";
	}
	EXPECT_FALSE(find(a, "2001:db8:5::1"));
	EXPECT_EQ(call(addrconf_add_ifaddr, bad), -EFAULT);
	EXPECT_EQ(call(addrconf_del_ifaddr, bad), -EFAULT);
	EXPECT_EQ(call(addrconf_set_dstaddr, bad), -EFAULT);

	ASSERT_EQ(call(addrconf_add_ifaddr, req), 0);
	struct inet6_ifaddr *ifp = find(a, "2001:db8:5::1");
	ASSERT_TRUE(ifp);
	EXPECT_TRUE(ifp->flags & IFA_F_PERMANENT);
	EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE) << "DAD finished";
	EXPECT_TRUE(route("2001:db8:5::", 64, a)) << "prefix route";
	EXPECT_TRUE(route("2001:db8:5::1", 128, a, RT_TABLE_LOCAL)) << "host route";
	EXPECT_EQ(call(addrconf_add_ifaddr, req), -EEXIST);

	// This is the last use of req: the put_req calls that follow overwrite the request it points
	// to.
	EXPECT_EQ(call(addrconf_set_dstaddr, req), -ENODEV) << "not an IPv6-in-IPv4 tunnel";
	EXPECT_EQ(call(addrconf_set_dstaddr, put_req("::a00:1", 96, 999)), -ENODEV);
	EXPECT_EQ(call(addrconf_add_ifaddr, put_req("2001:db8:5::1", 64, 999)), -ENODEV);
	EXPECT_EQ(call(addrconf_add_ifaddr, put_req("2001:db8:5::1", 129, a->ifindex)), -EINVAL);

	EXPECT_EQ(call(addrconf_del_ifaddr, put_req("2001:db8:5::1", 64, a->ifindex)), 0);
	EXPECT_FALSE(find(a, "2001:db8:5::1"));
	EXPECT_FALSE(route("2001:db8:5::", 64, a)) << "the last address of the prefix takes its route along";
	EXPECT_FALSE(route("2001:db8:5::1", 128, a, RT_TABLE_LOCAL));
	EXPECT_EQ(call(addrconf_del_ifaddr, put_req("2001:db8:5::1", 64, a->ifindex)), -EADDRNOTAVAIL);
}

// A tunnel device whose control operation records the request and names the device it made.
struct ip_tunnel_parm seen_parm;
int seen_cmd;
// The name sit_ctl reports back. A test points it at a device that does not exist to reach the
// failure after a successful control call, then restores it.
const char *made_name = "acsit1";
// Keeps a copy of the request for the test to inspect and writes made_name into it. The name
// written back is how the caller learns which device to look up and open; returning 0 says that
// the tunnel was made.
int sit_ctl(struct net_device *, struct ip_tunnel_parm_kern *p, int cmd)
{
	memcpy(&seen_parm, p, sizeof(seen_parm));
	seen_cmd = cmd;
	memcpy(reinterpret_cast<struct ip_tunnel_parm *>(p)->name, made_name, strlen(made_name) + 1);
	return 0;
}
const struct net_device_ops sit_ops = {.ndo_start_xmit = krtnl_dev_xmit, .ndo_tunnel_ctl = sit_ctl};
const struct net_device_ops sit_ops_none = {.ndo_start_xmit = krtnl_dev_xmit};

TEST_F(addrconf_ioctl, set_destination_asks_the_tunnel_for_a_device_and_opens_it)
{
	struct net_device *sit = add_dev("acsit0", false), *made = add_dev(made_name, false);
	// Without this type the request ends in -ENODEV, as the plain device in the test above shows.
	// The first table of operations has no tunnel control, which gives -EOPNOTSUPP.
	sit->type = ARPHRD_SIT;
	sit->device_ops = &sit_ops_none;
	EXPECT_EQ(call(addrconf_set_dstaddr, put_req("::a00:1", 96, sit->ifindex)), -EOPNOTSUPP);
	sit->device_ops = &sit_ops;
	EXPECT_EQ(call(addrconf_set_dstaddr, put_req("2001:db8::1", 96, sit->ifindex)), -EADDRNOTAVAIL)
		<< "not IPv4-compatible";
	EXPECT_FALSE(made->flags & IFFLAG_UP);
	ASSERT_EQ(call(addrconf_set_dstaddr, put_req("::a00:1", 96, sit->ifindex)), 0);
	EXPECT_EQ(seen_cmd, SIOCADDTUNNEL);
	EXPECT_EQ(seen_parm.iph.daddr, htonl(0x0a000001));
	EXPECT_EQ(seen_parm.iph.protocol, 41);
	EXPECT_EQ(seen_parm.iph.ttl, 64);
	EXPECT_EQ(seen_parm.iph.version, 4);
	EXPECT_EQ(seen_parm.iph.ihl, 5);
	EXPECT_TRUE(made->flags & IFFLAG_UP) << "the made device is opened";
	// The control call still succeeds, but no device carries the name it returns, so the lookup
	// after it fails with -ENOBUFS.
	made_name = "nosuchdev";
	EXPECT_EQ(call(addrconf_set_dstaddr, put_req("::a00:1", 96, sit->ifindex)), -ENOBUFS);
	made_name = "acsit1";
	sit->device_ops = &krtnl_dev_ops;
}

/* ---- Device events ---- */

TEST_F(addrconf, small_mtu_devices_get_their_record_when_the_mtu_grows)
{
	struct net_device *d = add_dev("ac0", false, 1000);
	EXPECT_FALSE(__in6_dev_get(d));
	open(d);
	EXPECT_FALSE(__in6_dev_get(d)) << "up with a small MTU";
	ASSERT_EQ(dev_set_mtu(d, 1500), 0);
	settle();
	ASSERT_TRUE(__in6_dev_get(d));
	EXPECT_EQ(__in6_dev_get(d)->cnf.mtu, 1500);
	// The test device's hardware address is all zeroes. Setting the universal/local bit gives 02
	// as the first byte and ff:fe goes in the middle, so 02:00:00:ff:fe:00:00:00 becomes
	// fe80::200:ff:fe00:0.
	EXPECT_EQ(addrs(d), (std::vector<std::string>{"fe80::200:ff:fe00:0/64"})) << "configured at once";

	ASSERT_EQ(add(d, "2001:db8::1", 64), 0);
	ASSERT_EQ(dev_set_mtu(d, 1200), 0);
	settle();
	EXPECT_FALSE(__in6_dev_get(d)) << "below 1280 the record goes";
	EXPECT_FALSE(chk("2001:db8::1", nullptr, 0));
	EXPECT_FALSE(route("2001:db8::", 64, d));
}

TEST_F(addrconf, kept_addresses_survive_down_and_probe_again)
{
	struct net_device *a = add_dev("ac0");
	struct inet6_dev *idev = __in6_dev_get(a);
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8:1::1", 64, 0, 3600, 3600), 0);
	idev->cnf.keep_addr_on_down = 1;

	dev_close(a);
	EXPECT_EQ(addrs(a), (std::vector<std::string>{"2001:db8::1/64"})) << "only the permanent global one stays";
	// The pointer stays usable across the down and the up because a kept address keeps its record;
	// the checks after open() rely on this.
	struct inet6_ifaddr *ifp = find(a, "2001:db8::1");
	ASSERT_TRUE(ifp);
	EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_PREDAD);
	// Going back to tentative matters: another node may take the address while the device is down,
	// so it has to be probed again before use.
	EXPECT_TRUE(ifp->flags & IFA_F_TENTATIVE);
	EXPECT_FALSE(route("2001:db8::", 64, a));

	open(a);
	EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD) << "DAD ran again";
	EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);
	EXPECT_TRUE(route("2001:db8::", 64, a)) << "prefix route back";
	EXPECT_TRUE(route("2001:db8::1", 128, a, RT_TABLE_LOCAL)) << "host route back";
	EXPECT_TRUE(chk("2001:db8::1", a, 1));
	EXPECT_TRUE(find(a, "fe80::200:ff:fe00:0")) << "a new link-local address";

	// "all" decides when it is set.
	idev->cnf.keep_addr_on_down = 1;
	// A value of -1 for "all" overrides the device's own 1, so even the permanent address goes. It
	// is set back to 0 right after the close, which leaves the choice to each device again.
	net->ipv6.devconf_all->keep_addr_on_down = -1;
	dev_close(a);
	net->ipv6.devconf_all->keep_addr_on_down = 0;
	EXPECT_TRUE(addrs(a).empty());
}

TEST_F(addrconf, noarp_change_restarts_dad_and_l3_master_takes_ipv6_down)
{
	struct net_device *a = add_dev("ac0");
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	struct inet6_ifaddr *ifp = find(a, "2001:db8::1");
	ASSERT_TRUE(ifp);
	ASSERT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD);
	// The restarted probe starts without the random spread.
	__in6_dev_get(a)->cnf.router_solicitation_delay = 0;

	// Just the flag is set by hand; the state stays at POSTDAD, so the PREDAD seen below can come
	// from nothing but the notification.
	ifp->flags |= IFA_F_TENTATIVE;
	struct dev_notifier_change_info ci = {};
	ci.info.dev = a;
	ci.flags_changed = IFFLAG_NOARP;
	netdev_notify_info(NETDEV_CHANGE, &ci.info);
	// Read before settle(), which runs the restarted probe to its end and would hide that a
	// restart took place.
	EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_PREDAD) << "restarted";
	settle();
	EXPECT_EQ(ifp->state, INET6_IFADDR_STATE_POSTDAD);
	EXPECT_FALSE(ifp->flags & IFA_F_TENTATIVE);

	struct net_device *m = add_dev("acvrf", false);
	// The master must carry the flag before the link is made, because the link event is what makes
	// IPv6 look at the kind of master.
	m->priv_flags |= PRIV_L3MDEV_MASTER;
	ASSERT_EQ(netdev_master_upper_dev_link(a, m, nullptr, nullptr, nullptr), 0);
	EXPECT_TRUE(addrs(a).empty()) << "enslaving to an L3 master is a down for IPv6";
	EXPECT_TRUE(__in6_dev_get(a)) << "the record stays";
	netdev_upper_dev_unlink(a, m);
}

TEST_F(addrconf, loopback_losing_its_mtu_keeps_the_record)
{
	struct net_device *lo = net->loopback;
	u32 mtu = lo->mtu;
	ASSERT_TRUE(find(lo, "::1"));
	// Any other device would lose its whole record below 1280, as in the small MTU test; loopback
	// loses its addresses and keeps the record.
	ASSERT_EQ(dev_set_mtu(lo, 1000), 0);
	EXPECT_TRUE(__in6_dev_get(lo));
	EXPECT_TRUE(addrs(lo).empty());
	ASSERT_EQ(dev_set_mtu(lo, (int)mtu), 0);
	// A fresh down and up makes ::1 again. The loopback device outlives this test, and others
	// expect to find ::1 on it.
	dev_close(lo);
	open(lo);
	EXPECT_EQ(addrs(lo), (std::vector<std::string>{"::1/128"}));
	struct inet6_ifaddr *ifp = find(lo, "::1");
	ASSERT_TRUE(ifp);
	EXPECT_EQ(ifp->scope, IFA_HOST);
	EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_LO);
	EXPECT_TRUE(route("::1", 128, lo, RT_TABLE_LOCAL));
}

TEST_F(addrconf, loopback_neighbours_resolve)
{
	struct net_device *lo = net->loopback;
	struct in6_addr a = in6addr_loopback;
	// The new entry comes with a reference, released below. It is valid from the start, with type
	// local, so nothing has to be sent to resolve it.
	struct neighbour *n = neigh_create(&nd_tbl, &a, lo);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	EXPECT_TRUE(n->state & NUD_VALID) << "no solicitation needed";
	EXPECT_EQ(n->type, RTN_LOCAL);
	neigh_release(n);
	EXPECT_EQ(__in6_dev_get(lo)->nd_parms->values[NEIGH_VAR_RETRANS_TIME], 1 * HZ);
}

/* ---- Routes and groups ---- */

TEST_F(addrconf, prefix_route_of_a_deleted_address_follows_what_shares_it)
{
	// Each part uses its own /64, so a route left by one part cannot satisfy or disturb the next.
	struct net_device *a = add_dev("ac0");
	// Alone: deleted with its address.
	ASSERT_EQ(add(a, "2001:db8:1::1", 64), 0);
	ASSERT_EQ(del(a, "2001:db8:1::1", 64), 0);
	EXPECT_FALSE(route("2001:db8:1::", 64, a));

	// Shared with a permanent address: left alone.
	ASSERT_EQ(add(a, "2001:db8:2::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8:2::2", 64), 0);
	ASSERT_EQ(del(a, "2001:db8:2::1", 64), 0);
	ASSERT_TRUE(route("2001:db8:2::", 64, a));
	EXPECT_FALSE(route("2001:db8:2::", 64, a)->flags & RTF_EXPIRES);

	// Shared with one of finite lifetime: expires with it.
	ASSERT_EQ(add(a, "2001:db8:3::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8:3::2", 64, 0, 600, 600), 0);
	ASSERT_EQ(del(a, "2001:db8:3::1", 64), 0);
	struct fib6_info *rt = route("2001:db8:3::", 64, a);
	ASSERT_TRUE(rt);
	EXPECT_TRUE(rt->flags & RTF_EXPIRES);
	struct inet6_ifaddr *other = find(a, "2001:db8:3::2");
	// The route's time is counted from when the address was last stamped, not from the deletion:
	// 600 seconds in ticks after tstamp.
	EXPECT_EQ(rt->expires, other->tstamp + 600 * HZ);

	// Shared with an infinite but not permanent one: the route must not expire.
	ASSERT_EQ(add(a, "2001:db8:4::1", 64), 0);
	ASSERT_EQ(add(a, "2001:db8:4::2", 64), 0);
	// An address with infinite lifetime is normally marked permanent, so the flag is cleared by
	// hand to get this mix. Treating it like a finite one would turn the infinite value into an
	// expiry time.
	find(a, "2001:db8:4::2")->flags &= ~IFA_F_PERMANENT;
	ASSERT_EQ(del(a, "2001:db8:4::1", 64), 0);
	ASSERT_TRUE(route("2001:db8:4::", 64, a));
	EXPECT_FALSE(route("2001:db8:4::", 64, a)->flags & RTF_EXPIRES);
}

TEST_F(addrconf, groups_and_anycast_follow_addresses)
{
	// Added closed so that forwarding is on before the first address arrives; anycast membership
	// is settled while addresses are being added.
	struct net_device *a = add_dev("ac0", false);
	struct inet6_dev *idev = __in6_dev_get(a);
	idev->cnf.forwarding = 1;
	open(a);
	auto users = [&](const char *g) {
		struct in6_addr x = a6(g);
		return ipv6_dev_mc_users(__in6_dev_get(a), &x);
	};
	// Anycast addresses are held as anycast records of the device.
	auto acast = [&](const char *t) {
		struct in6_addr x = a6(t);
		return ipv6_chk_acast_addr(net, a, &x) ? 1 : 0;
	};
	EXPECT_EQ(users("ff02::1"), 1);
	EXPECT_EQ(users("ff01::1"), 1);
	ASSERT_EQ(add(a, "2001:db8:7::1234:5678", 64), 0);
	// The group is ff02::1:ff00:0 plus the low 24 bits of the address: 1234:5678 keeps 34:5678.
	EXPECT_EQ(users("ff02::1:ff34:5678"), 1) << "solicited-node group";
	// The subnet-router anycast address is the prefix with a zero interface identifier, so
	// ::1234:5678 drops away.
	EXPECT_EQ(acast("2001:db8:7::"), 1) << "subnet-router anycast on a forwarding device";
	ASSERT_EQ(add(a, "2001:db8:8::1", 127), 0);
	ASSERT_EQ(add(a, "2001:db8:9::1", 128), 0);
	EXPECT_EQ(acast("2001:db8:8::"), 0) << "/127 joins no anycast";
	EXPECT_EQ(acast("2001:db8:9::1"), 0) << "/128 joins no anycast";
	ASSERT_EQ(add(a, "::5:1", 64), 0);
	EXPECT_EQ(acast("::"), 0) << "an all-zero prefix joins no anycast";
	ASSERT_EQ(del(a, "2001:db8:7::1234:5678", 64), 0);
	EXPECT_EQ(users("ff02::1:ff34:5678"), 0);
	EXPECT_EQ(acast("2001:db8:7::"), 0);

	// The group ::1 would have if loopback took part: its low 24 bits are 00:0001.
	struct in6_addr sn = a6("ff02::1:ff00:1");
	EXPECT_EQ(ipv6_dev_mc_users(__in6_dev_get(net->loopback), &sn), 0) << "loopback joins no solicited-node group";
}

TEST_F(addrconf, host_routes_are_inserted_once_and_missing_ones_are_reported)
{
	struct net_device *a = add_dev("ac0");
	ASSERT_EQ(add(a, "2001:db8::1", 64), 0);
	struct inet6_ifaddr *ifp = find(a, "2001:db8::1");
	ASSERT_TRUE(ifp && ifp->rt);
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	int n = 0;
	// Walks the routes that share this address and length and counts those through the device; a
	// second insertion by the repeated notification would make it 2.
	for (struct fib6_info *rt = route("2001:db8::1", 128, a, RT_TABLE_LOCAL); rt; rt = rt->next)
		n += rt->fib6_nh->common.nhc_dev == a;
	EXPECT_EQ(n, 1);

	KlogCapture log;
	struct fib6_info *rt = ifp->rt;
	// Unhooks the host route to stage an address without one. The pointer is put back afterwards,
	// since deleting the address needs it to remove the route and drop its reference.
	ifp->rt = nullptr;
	ipv6_ifa_notify(RTM_NEWADDR, ifp);
	EXPECT_TRUE(log.contains("IPv6: BUG: Address 2001:db8::1 on device ac0 is missing its host route."));
	ifp->rt = rt;
}

/* ---- Prefix autoconfiguration ---- */

struct prefix_info pio(const char *prefix, u8 plen, u8 flags, u32 valid, u32 preferred)
{
	struct prefix_info p = {};
	p.type = 3;
	// The option length counts units of 8 bytes: 4 makes 32, the size of the whole structure and
	// the full length used in the refusal table.
	p.length = 4;
	p.prefix_len = plen;
	p.flags = flags;
	p.valid = htonl(valid);
	p.prefered = htonl(preferred);
	p.prefix = kfib6_addr(prefix);
	return p;
}

struct addrconf_prefix : addrconf {
	struct net_device *a = nullptr;
	void SetUp() override
	{
		addrconf::SetUp();
		// A fixed hardware address makes the generated identifiers predictable: 00:11:22:33:44:55
		// gives 02:11:22:ff:fe:33:44:55, written 211:22ff:fe33:4455 in the tests below.
		static const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
		a = add_dev("ac0", true, 1500, mac);
	}
	// Hands the option to the receive code directly, without a router advertisement around it. len
	// is separate from the structure so a test can claim a truncated option.
	void rcv(struct prefix_info p, int len = sizeof(struct prefix_info))
	{
		addrconf_prefix_rcv(a, (u8 *)&p, len, false);
		settle();
	}
};

TEST_F(addrconf_prefix, autonomous_prefix_makes_an_eui64_address_and_its_route)
{
	ASSERT_TRUE(find(a, "fe80::211:22ff:fe33:4455")) << "EUI-64 link-local";
	rcv(pio("2001:db8:1::", 64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 3600, 1800));
	struct inet6_ifaddr *ifp = find(a, "2001:db8:1:0:211:22ff:fe33:4455");
	ASSERT_TRUE(ifp);
	EXPECT_EQ(ifp->valid_lft, 3600u);
	EXPECT_EQ(ifp->prefered_lft, 1800u);
	EXPECT_EQ(ifp->ifa_proto, IFAPROT_KERNEL_RA);
	EXPECT_TRUE(ifp->flags & IFA_F_MANAGETEMPADDR);
	struct fib6_info *rt = route("2001:db8:1::", 64, a);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->flags & (RTF_ADDRCONF | RTF_PREFIX_RT | RTF_EXPIRES), RTF_ADDRCONF | RTF_PREFIX_RT | RTF_EXPIRES);
	// Valid lifetime 0 removes the on-link route.
	rcv(pio("2001:db8:1::", 64, PREFIX_INFO_ONLINK, 0, 0));
	EXPECT_FALSE(route("2001:db8:1::", 64, a));
	// The second option lacked the autonomous flag, so it took the route and left the address.
	// Deleting it here succeeds because it is still present.
	ASSERT_EQ(del(a, "2001:db8:1:0:211:22ff:fe33:4455", 64), 0);
}

TEST_F(addrconf_prefix, refused_and_partial_options)
{
	KlogCapture log;
	struct {
		const char *what;
		struct prefix_info p;
		int len;
		bool route, address;
	} cases[] = {
		{"short", pio("2001:db8:2::", 64, 0xc0, 600, 300), 31, false, false},
		{"preferred above valid", pio("2001:db8:2::", 64, 0xc0, 300, 600), 32, false, false},
		{"link-local prefix", pio("fe80::", 64, 0xc0, 600, 300), 32, false, false},
		{"multicast prefix", pio("ff02::", 64, 0xc0, 600, 300), 32, false, false},
		{"/56 gets only its route", pio("2001:db8:2::", 56, 0xc0, 600, 300), 32, true, false},
		{"length 129", pio("2001:db8:2::", 129, 0xc0, 600, 300), 32, false, false},
		{"length 255", pio("2001:db8:2::", 255, 0xc0, 600, 300), 32, false, false},
	};
	for (auto &c : cases) {
		size_t before = addrs(a).size();
		// Limits the length for the lookups alone; the option itself still carries 129 or 255 into
		// the receive code.
		int plen = c.p.prefix_len > 128 ? 128 : c.p.prefix_len;
		// The device has a route for fe80::/64 already, so finding one proves nothing by itself;
		// has_route below counts a route as made when it was absent before.
		bool had_route = route(text(c.p.prefix).c_str(), plen, a) != nullptr;
		// The total catches a route inserted under some other prefix or length, which the lookup
		// would miss.
		unsigned int routes = net->ipv6.rt6_stats->fib_rt_entries;
		rcv(c.p, c.len);
		bool has_route = !had_route && route(text(c.p.prefix).c_str(), plen, a) != nullptr;
		EXPECT_EQ(has_route, c.route) << c.what;
		EXPECT_EQ(net->ipv6.rt6_stats->fib_rt_entries, routes + (c.route ? 1 : 0)) << c.what;
		EXPECT_EQ(addrs(a).size(), before + (c.address ? 1 : 0)) << c.what;
		if (has_route) {
			struct fib6_info *rt = addrconf_get_prefix_route(&c.p.prefix, plen, a, 0, 0, true);
			ASSERT_TRUE(rt);
			ip6_del_rt(net, rt, false);
		}
	}
	EXPECT_TRUE(log.contains("IPv6: addrconf: prefix option has invalid lifetime"));
}

TEST_F(addrconf_prefix, short_lifetimes_cannot_cut_an_address_below_two_hours)
{
	// The two-hour rule in numbers: with 10800 seconds left, 600 received cuts to 7200 and no
	// further. With 1800 left, 600 is ignored and 1800 stays. 36000 is above two hours, so it is
	// taken as it is.
	struct {
		u32 left;
		u32 received;
		u32 kept;
	} cases[] = {
		{3 * 3600, 600, 7200},
		{1800, 600, 1800},
		{3 * 3600, 36000, 36000},
	};
	const char *addr = "2001:db8:3:0:211:22ff:fe33:4455";
	for (auto &c : cases) {
		rcv(pio("2001:db8:3::", 64, PREFIX_INFO_AUTOCONF, c.left, c.left));
		struct inet6_ifaddr *ifp = find(a, addr);
		ASSERT_TRUE(ifp);
		ASSERT_EQ(ifp->valid_lft, c.left);
		// The preferred lifetime must not exceed the valid one or the option would be dropped, so
		// the smaller of the two values is sent: in the last row 10800 preferred with 36000 valid.
		rcv(pio("2001:db8:3::", 64, PREFIX_INFO_AUTOCONF, c.received, c.received < c.left ? c.received : c.left));
		EXPECT_EQ(ifp->valid_lft, c.kept) << c.left << " left, " << c.received << " received";
		// The next row needs a new address, because a first option sets its lifetime as given,
		// even below two hours, while an existing address falls under the rule.
		ASSERT_EQ(del(a, addr, 64), 0);
	}
}

TEST_F(addrconf_prefix, token_and_address_limit)
{
	struct inet6_dev *idev = __in6_dev_get(a);
	// A token takes the place of the hardware-derived identifier: its low 64 bits, 1:2:3:4, follow
	// the prefix 2001:db8:1:2.
	idev->token = kfib6_addr("::1:2:3:4");
	rcv(pio("2001:db8:1:2::", 64, PREFIX_INFO_AUTOCONF, 600, 600));
	struct inet6_ifaddr *ifp = find(a, "2001:db8:1:2:1:2:3:4");
	ASSERT_TRUE(ifp);
	EXPECT_TRUE(ifp->tokenized);
	idev->token = in6addr_any;

	// Setting the limit to the present number of addresses leaves no room for another, whatever
	// the device already holds.
	idev->cnf.max_addresses = ipv6_count_addresses(idev);
	size_t before = addrs(a).size();
	rcv(pio("2001:db8:9::", 64, PREFIX_INFO_AUTOCONF, 600, 600));
	EXPECT_EQ(addrs(a).size(), before) << "the device is full";
	idev->cnf.max_addresses = 16;
	ASSERT_EQ(del(a, "2001:db8:1:2:1:2:3:4", 64), 0);
}

/* ---- Identifiers ---- */

TEST(addrconf_ident, eui64_by_link_type)
{
	// A zeroed structure that is not registered is enough, since the identifier is built from the
	// link type, the address and its length, and dev_id. The address buffer is 32 bytes to hold
	// the 20-byte InfiniBand case.
	struct net_device *d = (struct net_device *)calloc(1, sizeof(struct net_device));
	u8 addr[32] = {};
	d->dev_addr = addr;
	// For Ethernet, 00 becomes 02 and ff:fe is inserted; with dev_id 0x1234 those two bytes become
	// 12:34 and the first stays 00. InfiniBand uses the last 8 of its 20 bytes and sets the bit,
	// 0x10 to 0x12. 6LoWPAN flips it in the 8-byte form, a0 to a2, but not in the 6-byte form.
	struct {
		u16 type;
		u8 len;
		std::vector<u8> hw;
		u16 dev_id;
		int ret;
		std::vector<u8> eui;
	} cases[] = {
		{ARPHRD_ETHER, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, 0, {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
		{ARPHRD_ETHER, 6, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x1234, 0,
		 {0x00, 0x11, 0x22, 0x12, 0x34, 0x33, 0x44, 0x55}},
		{ARPHRD_ETHER, 4, {1, 2, 3, 4}, 0, -1, {}},
		{ARPHRD_ARCNET, 1, {0x7a}, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x7a}},
		{ARPHRD_INFINIBAND, 20, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 1, 2, 3, 4, 5, 6, 7}, 0, 0,
		 {0x12, 1, 2, 3, 4, 5, 6, 7}},
		{ARPHRD_6LOWPAN, 6, {0xa0, 1, 2, 3, 4, 5}, 0, 0, {0xa0, 1, 2, 0xff, 0xfe, 3, 4, 5}},
		{ARPHRD_6LOWPAN, 8, {0xa0, 1, 2, 3, 4, 5, 6, 7}, 0, 0, {0xa2, 1, 2, 3, 4, 5, 6, 7}},
		{ARPHRD_6LOWPAN, 4, {1, 2, 3, 4}, 0, -1, {}},
		{ARPHRD_TUNNEL, 4, {192, 0, 2, 1}, 0, 0, {0, 0, 0x5e, 0xfe, 192, 0, 2, 1}},
		{ARPHRD_SIT, 4, {8, 8, 8, 8}, 0, -1, {}},
		{ARPHRD_LOOPBACK, 6, {1, 2, 3, 4, 5, 6}, 0, -1, {}},
	};
	for (auto &c : cases) {
		d->type = c.type;
		d->addr_len = c.len;
		d->dev_id = c.dev_id;
		memset(addr, 0, sizeof(addr));
		memcpy(addr, c.hw.data(), c.hw.size());
		u8 eui[8] = {};
		EXPECT_EQ(ipv6_generate_eui64(eui, d), c.ret) << c.type << "/" << (int)c.len;
		// A refused type promises nothing about the output buffer, so it is compared only on
		// success.
		if (!c.ret)
			EXPECT_EQ(std::vector<u8>(eui, eui + 8), c.eui) << c.type << "/" << (int)c.len;
	}
	free(d);
}

TEST(addrconf_ident, isatap_identifiers)
{
	struct {
		u32 v4;
		int ret;
		std::vector<u8> eui;
	} cases[] = {
		{0xc0000201, 0, {0x00, 0x00, 0x5e, 0xfe, 0xc0, 0x00, 0x02, 0x01}},
		{0x08080808, 0, {0x02, 0x00, 0x5e, 0xfe, 0x08, 0x08, 0x08, 0x08}},
		{0x0a000001, 0, {0x00, 0x00, 0x5e, 0xfe, 0x0a, 0x00, 0x00, 0x01}},
		{0xac1f0001, 0, {0x00, 0x00, 0x5e, 0xfe, 0xac, 0x1f, 0x00, 0x01}},
		{0xac200001, 0, {0x02, 0x00, 0x5e, 0xfe, 0xac, 0x20, 0x00, 0x01}},
		{0xc6130001, 0, {0x00, 0x00, 0x5e, 0xfe, 0xc6, 0x13, 0x00, 0x01}},
		{0xe0000001, 0, {0x00, 0x00, 0x5e, 0xfe, 0xe0, 0x00, 0x00, 0x01}},
		{0, -1, {}},
	};
	for (auto &c : cases) {
		u8 eui[8] = {};
		EXPECT_EQ(ipv6_isatap_eui64(eui, htonl(c.v4)), c.ret) << std::hex << c.v4;
		if (!c.ret)
			EXPECT_EQ(std::vector<u8>(eui, eui + 8), c.eui) << std::hex << c.v4;
	}
}

/* ---- Source selection ---- */

struct addrconf_select : addrconf {
	// Gives the chosen source as text or the error number as text, so one string comparison covers
	// both outcomes.
	std::string pick(struct net_device *oif, const char *dst, unsigned int prefs = 0)
	{
		struct in6_addr d = a6(dst), s = {};
		int err = ipv6_dev_get_saddr(net, oif, &d, prefs, &s);
		return err ? std::to_string(err) : text(s);
	}
};

TEST_F(addrconf_select, the_nine_rules)
{
	// Neither device makes a link-local address on its own, so the candidates are exactly those
	// the steps add, and the first pick finds none.
	struct net_device *e0 = quiet_dev("sel0"), *e1 = quiet_dev("sel1");
	std::string none = std::to_string(-EADDRNOTAVAIL);
	EXPECT_EQ(pick(e0, "fe80::1"), none) << "link scope looks at the outgoing device only";
	ASSERT_EQ(add(e0, "fe80::10", 64), 0);
	ASSERT_EQ(add(e1, "2001:db8:1::1", 64), 0);

	struct step {
		const char *what;
		std::function<void(addrconf_select &)> change;
		struct net_device *oif;
		const char *dst;
		unsigned int prefs;
		const char *want;
	};
	// The steps build on one another: a change stays in force for the later ones, and a null
	// change reuses the state as it is. Moving or removing a step alters which candidates and
	// flags the rest start from.
	std::vector<step> steps = {
		{"link scope: the outgoing device's link-local", nullptr, e0, "fe80::1", 0, "fe80::10"},
		{"scope beats the outgoing interface", nullptr, e0, "2001:db8::1", 0, "2001:db8:1::1"},
		{"same address wins",
		 [&](auto &t) { ASSERT_EQ(t.add(e0, "2001:db8:2::1", 64), 0); }, e0, "2001:db8:1::1", 0, "2001:db8:1::1"},
		{"outgoing interface among equals", nullptr, e0, "2001:db8:9::1", 0, "2001:db8:2::1"},
		{"deprecated loses",
		 [&](auto &t) {
			 ASSERT_EQ(t.add(e0, "2001:db8:3::1", 64), 0);
			 t.find(e0, "2001:db8:2::1")->flags |= IFA_F_DEPRECATED;
		 },
		 e0, "2001:db8:9::1", 0, "2001:db8:3::1"},
		{"optimistic loses rule 3 to a preferred address",
		 [&](auto &t) {
			 t.find(e0, "2001:db8:2::1")->flags &= ~IFA_F_DEPRECATED;
			 t.find(e0, "2001:db8:3::1")->flags |= IFA_F_OPTIMISTIC | IFA_F_TENTATIVE;
		 },
		 e0, "2001:db8:9::1", 0, "2001:db8:2::1"},
		{"tentative is never chosen",
		 [&](auto &t) {
			 t.find(e0, "2001:db8:3::1")->flags &= ~IFA_F_OPTIMISTIC;
			 // This takes out both global addresses of the outgoing device, so the choice falls to
			 // the one on the other device.
			 t.find(e0, "2001:db8:2::1")->flags |= IFA_F_TENTATIVE;
		 },
		 e0, "2001:db8:9::1", 0, "2001:db8:1::1"},
		{"an optimistic one can be chosen",
		 [&](auto &t) {
			 t.find(e0, "2001:db8:3::1")->flags |= IFA_F_OPTIMISTIC;
			 // Otherwise this fully preferred address would win, as one did over the optimistic
			 // address two steps earlier.
			 t.find(e1, "2001:db8:1::1")->flags |= IFA_F_DEPRECATED;
		 },
		 e0, "2001:db8:9::1", 0, "2001:db8:3::1"},
		{"label: 2002::/16 prefers a 6to4 source",
		 [&](auto &t) {
			 // The marks of the earlier steps are cleared so that the label alone separates the
			 // candidates. 2002:c000:201::1 shares the 2002::/16 label with the destination.
			 t.find(e0, "2001:db8:2::1")->flags &= ~IFA_F_TENTATIVE;
			 t.find(e0, "2001:db8:3::1")->flags &= ~(IFA_F_TENTATIVE | IFA_F_OPTIMISTIC);
			 t.find(e1, "2001:db8:1::1")->flags &= ~IFA_F_DEPRECATED;
			 ASSERT_EQ(t.add(e0, "2002:c000:201::1", 48), 0);
		 },
		 e0, "2002:808:808::1", 0, "2002:c000:201::1"},
		{"longest prefix, capped by the address's length", nullptr, e0, "2001:db8:3::77", 0, "2001:db8:3::1"},
		{"public beats temporary by default",
		 [&](auto &t) {
			 // What remains in 2001:db8:3::/64 is a pair on the same device with the same prefix
			 // length, so the temporary mark is what tells them apart. The steps after it change
			 // just the preference.
			 ASSERT_EQ(t.del(e0, "2001:db8:2::1", 64), 0);
			 ASSERT_EQ(t.add(e0, "2001:db8:3::2", 64), 0);
			 t.find(e0, "2001:db8:3::2")->flags |= IFA_F_TEMPORARY;
		 },
		 e0, "2001:db8:3::77", 0, "2001:db8:3::1"},
		{"temporary with the preference bit", nullptr, e0, "2001:db8:3::77", IPV6_PREFER_SRC_TMP, "2001:db8:3::2"},
		{"temporary with use_tempaddr 2", [&](auto &) { __in6_dev_get(e0)->cnf.use_tempaddr = 2; }, e0,
		 "2001:db8:3::77", 0, "2001:db8:3::2"},
		{"public bit overrides use_tempaddr", nullptr, e0, "2001:db8:3::77", IPV6_PREFER_SRC_PUBLIC,
		 "2001:db8:3::1"},
		{"full tie keeps the first met (newest first in the list)",
		 [&](auto &t) {
			 // Removing the preference and the mark makes the pair equal on every rule.
			 // 2001:db8:3::2 was added later, so it stands first in the list, and an equal
			 // candidate does not replace it.
			 __in6_dev_get(e0)->cnf.use_tempaddr = 0;
			 t.find(e0, "2001:db8:3::2")->flags &= ~IFA_F_TEMPORARY;
		 },
		 e0, "2001:db8:3::77", 0, "2001:db8:3::2"},
		{"an ORCHID destination takes the ORCHID source (label and rule agree)",
		 [&](auto &t) { ASSERT_EQ(t.add(e1, "2001:10::5", 28), 0); }, e1, "2001:1f::1", 0, "2001:10::5"},
	};
	for (auto &s : steps) {
		// The change runs before the pick, so a step's expectation describes the state it has just
		// made. In the last step, 2001:1f::1 and 2001:10::5 agree in their first 28 bits, the
		// length of the ORCHID prefix.
		if (s.change)
			s.change(*this);
		EXPECT_EQ(pick(s.oif, s.dst, s.prefs), s.want) << s.what;
	}
}

} // namespace
