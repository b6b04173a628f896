// IPv6 addresses over routing netlink: add, change, delete, get and the
// three dumps with their refusals; prefix and address notifications; the
// netconf messages; the IPv6 link attributes; the settings directories
// and /proc/net/if_inet6.
#include "support/kaddrconf.h"
#include "support/kproc_net.h"
#include "fs/proc/proc_env.h"
#include <net/if_inet6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <zelvo/percpu.h>
#include <net/net_sysctl.h>
#include <net/ipv6_startup.h>
#include <zelvo/errno.h>
#include <zelvo/sprintf.h>
#include <uapi/if_inet6_link.h>
#include <uapi/if_link.h>
#include <uapi/ifaddr.h>
#include <uapi/netconf.h>
#include <uapi/netlink_numbers.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>

namespace {

// ORs the four words together, so a single set bit makes this false; it is true for :: alone.
bool unset(const struct in6_addr &a) { return !(a.s6_addr32[0] | a.s6_addr32[1] | a.s6_addr32[2] | a.s6_addr32[3]); }

// The all-ones lifetime: an address that never expires. Requests without cache info end up with
// it, and dumps report it unchanged.
constexpr u32 INF = 0xffffffffu;

// Lays out the 8-byte address header: family 10, prefix length, flags, scope, then the index in
// host order at offset 4. Attributes are appended straight after it. Flags have one byte here, so
// a value such as 0x100 has to travel in an IFA_FLAGS attribute instead. Index 0 names no device.
std::string ifa_hdr(u8 plen, int ifindex, u8 flags = 0, u8 scope = 0)
{
	std::string h(8, '\0');
	h[0] = 10;
	h[1] = (char)plen;
	h[2] = (char)flags;
	h[3] = (char)scope;
	memcpy(&h[4], &ifindex, 4);
	return h;
}

std::string a16(const char *t)
{
	struct in6_addr a = kfib6_addr(t);
	return std::string((const char *)&a, 16);
}
std::string addr_attr(u16 type, const char *t) { return nl_attr(type, a16(t)); }
// The preferred lifetime comes first, then the valid one, both in seconds; the two time stamps
// that follow stay zero. lifetimes(100, 200) is deprecated after 100 s and gone after 200 s.
std::string lifetimes(u32 preferred, u32 valid)
{
	u32 ci[4] = {preferred, valid, 0, 0};
	return nl_attr(IFA_CACHEINFO, std::string((const char *)ci, 16));
}
std::string s32_attr(u16 type, s32 v) { return nl_attr(type, std::string((const char *)&v, 4)); }
std::string nest(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }

// Requests go out on s, and watch only collects notifications, so answers and notices never mix.
// Test bodies run with the RTNL held; the helpers that enter the kernel through a socket or the
// proc mount drop it for the call and take it again before they return.
struct addrconf_netlink : kaddrconf_env {
	struct socket *s = nullptr;
	struct socket *watch = nullptr;
	struct vfsmount *mnt = nullptr;
	// Incremented before each send, so after ask() returns it still holds the number of the
	// request just answered; the strict get compares the reply against it.
	u32 seq = 100;

	static void SetUpTestSuite()
	{
		// The settings directories need the namespaces' sysctl trees before the address code starts.
		krtnl_boot();
		if (!init_net.sysctl_set.is_seen)
			ASSERT_EQ(net_sysctl_init(), 0);
		kaddrconf_env::SetUpTestSuite();
		proc_test_boot();
		// Static, so the proc file is registered once per process even if the suite's setup runs
		// again.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(if6_proc_init(), 0);
		}
	}
	// The sockets and the mount come before the base fixture's own setup, and TearDown() undoes
	// the steps in exactly the reverse order.
	void SetUp() override
	{
		host_user_reset();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		// Without extended acknowledgements a refusal carries only its error number, and the
		// comparisons with a.text would have nothing to look at.
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		// Address, link, prefix and netconf groups.
		watch = nl_open(0);
		ASSERT_TRUE(watch);
		// Bind takes a bit mask while groups count from 1, so group n is bit n - 1: group 9 is
		// 0x100, group 12 is 0x800.
		ASSERT_EQ(nl_bind(watch, 0, 1u << (9 - 1) | 1u << (12 - 1) | 1u << (18 - 1) | 1u << (25 - 1)), 0);
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
		kaddrconf_env::SetUp();
	}
	void TearDown() override
	{
		kaddrconf_env::TearDown();
		proc_test_umount(mnt);
		sock_release(watch);
		sock_release(s);
	}
	// Sends one request and collects its whole answer. The RTNL is released first because the
	// request handlers take it themselves and would otherwise wait for this thread. The
	// acknowledgement flag makes a successful change answer too, with error 0, so reading does not
	// depend on a failure.
	krtnl_answer ask(u16 type, u16 flags, const std::string &payload)
	{
		rtnl_unlock();
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, ++seq, payload), true), 0);
		krtnl_answer a = krtnl_read_answer(s);
		rtnl_lock();
		return a;
	}
	krtnl_answer dump(u16 type, const std::string &payload) { return ask(type, NLM_F_DUMP_REQ, payload); }
	// Adds addr as IFA_LOCAL, with further attributes in more and further flags such as
	// NLM_F_REPLACE. It calls settle() before returning, so callers look at addresses and routes
	// after the follow-up work; code that uses ask() directly has to settle for itself. The
	// refusal text is stored only if text is given.
	int newaddr(struct net_device *dev, const char *addr, u8 plen, const std::string &more = "", u16 flags = 0,
		    std::string *text = nullptr)
	{
		krtnl_answer a = ask(RTM_NEWADDR, NLM_F_CREATE | flags,
				     ifa_hdr(plen, dev->ifindex) + addr_attr(IFA_LOCAL, addr) + more);
		if (text)
			*text = a.text;
		settle();
		return a.err;
	}
	void strict(bool on) { ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, on ? 1 : 0), 0); }
	// The notifications queued on the watching socket, as their types.
	std::vector<std::string> notices()
	{
		// Reads until the socket has nothing left and splits each datagram, since one may hold
		// several messages. Reading consumes them, so a second call sees only what was sent in
		// between.
		std::vector<std::string> out;
		for (nl_received r = nl_recv(watch); r.ret > 0; r = nl_recv(watch))
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		return out;
	}
	// Throws away what earlier steps, such as creating the device, have queued, so that the next
	// notices() shows the step under test.
	void drain() { notices(); }
	std::string proc(const char *name)
	{
		rtnl_unlock();
		std::string t = kproc_net_read(mnt, name);
		rtnl_lock();
		return t;
	}
	// A failed read comes back as text, "ERR " and the negative error: "ERR -2" for a missing
	// file, "ERR -5" for an I/O error.
	std::string sysctl_read(const std::string &path)
	{
		rtnl_unlock();
		std::string t = proc_test_read(mnt, ("sys/net/ipv6/conf/" + path).c_str());
		rtnl_lock();
		return t;
	}
	// Returns the bytes written or a negative error. settle() runs once the RTNL is held again, so
	// the effects of a setting can be checked right after the call.
	ssize_t sysctl_write(const std::string &path, const std::string &v)
	{
		rtnl_unlock();
		ssize_t n = proc_test_write(mnt, ("sys/net/ipv6/conf/" + path).c_str(), v);
		rtnl_lock();
		settle();
		return n;
	}
};

// The address message fields a test looks at.
struct addr_msg {
	// Type 0 is no address message, so a default object left over from a search that found nothing
	// fails the type check that follows it.
	u16 type = 0, nlflags = 0;
	u8 plen = 0, flags = 0, scope = 0;
	u32 ifindex = 0;
	std::multimap<int, std::string> at;
	// A missing attribute gives "-", which equals no address text, so comparisons fail or skip the
	// message instead of reading past the map. An attribute that is present must hold at least 16
	// bytes.
	std::string text(int attr) const
	{
		auto it = at.find(attr);
		return it == at.end() ? "-" : kaddrconf_env::text(*(const struct in6_addr *)it->second.data());
	}
	// Reads one 32-bit word of the attribute. For IFA_CACHEINFO, word 0 is the preferred lifetime,
	// word 1 the valid one and word 2 the creation stamp. 0xdead marks a missing attribute.
	u32 u(int attr, int word = 0) const
	{
		auto it = at.find(attr);
		return it == at.end() ? 0xdead : krtnl_u32(it->second.substr(4 * word));
	}
};

// The netlink header takes 16 bytes, so the address header's family is byte 16, its prefix length
// byte 17 and its index bytes 20 to 23; attributes begin at 16 + 8 = 24. The message must be at
// least that long. The type is not checked here, so group and anycast messages parse as well.
addr_msg parse(const std::string &m)
{
	addr_msg r;
	struct nlmsghdr h = nl_hdr(m);
	r.type = h.nlmsg_type;
	r.nlflags = h.nlmsg_flags;
	r.plen = (u8)m[17];
	r.flags = (u8)m[18];
	r.scope = (u8)m[19];
	memcpy(&r.ifindex, m.data() + 20, 4);
	r.at = krtnl_attrs(m, 24);
	return r;
}

TEST_F(addrconf_netlink, refused_requests_change_nothing)
{
	struct net_device *dev = add_dev("eth0");
	std::string hdr = ifa_hdr(64, dev->ifindex);
	// An empty text means only the error number is compared for that row.
	struct {
		const char *name;
		u16 type;
		std::string payload;
		int err;
		const char *text;
	} cases[] = {
		{"short header", RTM_NEWADDR, std::string("\x0a\x40", 2), -EINVAL, "Invalid header length"},
		{"no address", RTM_NEWADDR, hdr, -EINVAL, ""},
		{"valid lifetime 0", RTM_NEWADDR, hdr + addr_attr(IFA_LOCAL, "2001:db8::1") + lifetimes(0, 0), -EINVAL,
		 "ipv6: address lifetime invalid"},
		{"preferred above valid", RTM_NEWADDR, hdr + addr_attr(IFA_LOCAL, "2001:db8::1") + lifetimes(9, 8),
		 -EINVAL, "ipv6: address lifetime invalid"},
		{"mngtmpaddr /48", RTM_NEWADDR,
		 ifa_hdr(48, dev->ifindex) + addr_attr(IFA_LOCAL, "2001:db8::1") + nl_attr(IFA_FLAGS, nl_u32(0x100)),
		 -EINVAL, "ipv6: address with \"mngtmpaddr\" flag must have a prefix length of 64"},
		{"prefix length 129", RTM_NEWADDR, ifa_hdr(129, dev->ifindex) + addr_attr(IFA_LOCAL, "2001:db8::1"),
		 -EINVAL, "ipv6: Invalid prefix length"},
		{"no such device", RTM_NEWADDR, ifa_hdr(64, 999) + addr_attr(IFA_LOCAL, "2001:db8::1"), -ENODEV,
		 "ipv6: Unable to find the interface"},
		{"short address attribute", RTM_NEWADDR, hdr + nl_attr(IFA_LOCAL, std::string(8, '\1')), -ERANGE, ""},
		{"delete of nothing", RTM_DELADDR, hdr + addr_attr(IFA_LOCAL, "2001:db8::9"), -EADDRNOTAVAIL,
		 "ipv6: address not found"},
		{"delete without address", RTM_DELADDR, hdr, -EINVAL, ""},
	};
	// The device may already own a link-local address, so the rows are compared with this snapshot
	// and not with an empty list.
	auto before = addrs(dev);
	for (auto &c : cases) {
		krtnl_answer a = ask(c.type, NLM_F_CREATE, c.payload);
		EXPECT_EQ(a.err, c.err) << c.name;
		if (*c.text)
			EXPECT_EQ(a.text, c.text) << c.name;
		EXPECT_EQ(addrs(dev), before) << c.name;
	}
	// A successful /64 add would have created this route, so a refusal that came too late would
	// leave it behind.
	EXPECT_FALSE(route("2001:db8::", 64, dev));
}

TEST_F(addrconf_netlink, existing_address_needs_replace_and_changes_in_place)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64), 0);
	// Kept across the requests below: the later comparison with find() shows that a replace edits
	// this object and does not put a new one in its place.
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
	ASSERT_TRUE(ifp);
	EXPECT_TRUE(ifp->flags & IFA_F_PERMANENT);
	struct fib6_info *rt = route("2001:db8::", 64, dev);
	ASSERT_TRUE(rt);
	EXPECT_FALSE(rt->flags & RTF_EXPIRES);

	std::string text;
	EXPECT_EQ(newaddr(dev, "2001:db8::1", 64, lifetimes(100, 200), 0, &text), -EEXIST);
	EXPECT_EQ(text, "ipv6: address already assigned");
	// With both flags set, the exclusive one wins and the address stays as it was.
	EXPECT_EQ(newaddr(dev, "2001:db8::1", 64, lifetimes(100, 200), NLM_F_REPLACE | NLM_F_EXCL, &text), -EEXIST);
	EXPECT_EQ(ifp->valid_lft, INF) << "a refused request changes nothing";

	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64, lifetimes(100, 200), NLM_F_REPLACE), 0);
	EXPECT_EQ(find(dev, "2001:db8::1"), ifp) << "changed in place";
	EXPECT_EQ(ifp->valid_lft, 200u);
	EXPECT_EQ(ifp->prefered_lft, 100u);
	// A finite valid lifetime takes the permanent mark away; the route found next must follow, or
	// it would outlive its address.
	EXPECT_FALSE(ifp->flags & IFA_F_PERMANENT);
	rt = route("2001:db8::", 64, dev);
	ASSERT_TRUE(rt);
	EXPECT_TRUE(rt->flags & RTF_EXPIRES) << "the prefix route now expires with the address";
	// Lifetimes beyond the clock are clamped; preferred 0 deprecates.
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64, lifetimes(0, 0xfffffff0u), NLM_F_REPLACE), 0);
	// 21474836 is 2147483647 / 100 rounded down. The request uses 0xfffffff0 because 0xffffffff
	// would mean infinite and would not be clamped. Preferred 0 is accepted here since valid is
	// not 0 as well.
	EXPECT_EQ(ifp->valid_lft, 21474836u);
	EXPECT_TRUE(ifp->flags & IFA_F_DEPRECATED);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(addrconf_netlink, local_and_address_make_a_peer)
{
	struct net_device *dev = add_dev("eth0");
	// IFA_LOCAL is the device's own address and the differing IFA_ADDRESS is the far end. The far
	// end must not become an address of this device, only the target of a /128 route.
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64, addr_attr(IFA_ADDRESS, "2001:db8::2")), 0);
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::1");
	ASSERT_TRUE(ifp);
	EXPECT_EQ(text(ifp->peer_addr), "2001:db8::2");
	EXPECT_FALSE(find(dev, "2001:db8::2"));
	EXPECT_TRUE(route("2001:db8::2", 128, dev)) << "a host route to the peer";

	krtnl_answer a = dump(RTM_GETADDR, ifa_hdr(0, 0));
	// Without this the loop would pass even if the dump left the address out.
	bool seen = false;
	for (auto &m : a.msgs) {
		addr_msg r = parse(m);
		if (r.text(IFA_LOCAL) != "2001:db8::1")
			continue;
		seen = true;
		EXPECT_EQ(r.text(IFA_ADDRESS), "2001:db8::2") << "the peer travels as IFA_ADDRESS";
	}
	EXPECT_TRUE(seen);
	// Only one of the two: it is the address, there is no peer.
	ASSERT_EQ(ask(RTM_NEWADDR, NLM_F_CREATE, ifa_hdr(64, dev->ifindex) + addr_attr(IFA_ADDRESS, "2001:db8::7")).err,
		  0);
	// The request went through ask() and not newaddr(), so nothing has settled yet.
	settle();
	ASSERT_TRUE(find(dev, "2001:db8::7"));
	EXPECT_TRUE(unset(find(dev, "2001:db8::7")->peer_addr));
	EXPECT_EQ(del(dev, "2001:db8::7", 64), 0);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	EXPECT_FALSE(route("2001:db8::2", 128, dev)) << "the peer route goes with the address";
}

TEST_F(addrconf_netlink, dropping_mngtmpaddr_deletes_the_temporary_addresses)
{
	struct net_device *dev = add_dev("eth0");
	struct inet6_dev *idev = __in6_dev_get(dev);
	// Temporary addresses are made only where the device allows them, so the flag alone would
	// leave the count at 0.
	idev->cnf.use_tempaddr = 1;
	// Counts afresh on each call by walking the device's address list, which the RTNL held by the
	// test keeps stable.
	auto temps = [&] {
		int n = 0;
		struct inet6_ifaddr *ifp;
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			n += (ifp->flags & IFA_F_TEMPORARY) != 0;
		return n;
	};
	// 0x100 is the mngtmpaddr flag. It does not fit the header's flag byte, hence the attribute,
	// and it needs the /64 prefix used here.
	ASSERT_EQ(newaddr(dev, "2001:db8:7::1", 64, lifetimes(1800, 3600) + nl_attr(IFA_FLAGS, nl_u32(0x100))), 0);
	EXPECT_EQ(temps(), 1);
	// The same request without IFA_FLAGS: the flags now come from the header byte, which is 0, so
	// the replace clears mngtmpaddr.
	ASSERT_EQ(newaddr(dev, "2001:db8:7::1", 64, lifetimes(1800, 3600), NLM_F_REPLACE), 0);
	EXPECT_EQ(temps(), 0) << "gone with the flag";
	ASSERT_EQ(newaddr(dev, "2001:db8:7::1", 64, lifetimes(1800, 3600) + nl_attr(IFA_FLAGS, nl_u32(0x100)),
			  NLM_F_REPLACE),
		  0);
	EXPECT_EQ(temps(), 1) << "the flag new again makes one";
	EXPECT_EQ(del(dev, "2001:db8:7::1", 64), 0);
	// The temporary address goes together with the address it was derived from.
	EXPECT_EQ(temps(), 0);
}

TEST_F(addrconf_netlink, dump_fields_flags_and_lifetimes)
{
	struct net_device *dev = add_dev("eth0");
	// The two flags straddle the byte border: 0x100 | 0x02 is 0x102, of which the header can show
	// only 0x02.
	ASSERT_EQ(newaddr(dev, "2001:db8::5", 64, lifetimes(50, 100) + nl_attr(IFA_FLAGS, nl_u32(0x100 | 0x02)) +
						    nl_attr(IFA_RT_PRIORITY, nl_u32(300)) +
						    nl_attr(IFA_PROTO, std::string("\x05", 1))),
		  0);
	krtnl_answer a = dump(RTM_GETADDR, ifa_hdr(0, 0));
	EXPECT_EQ(a.err, 0);
	addr_msg got;
	for (auto &m : a.msgs)
		if (parse(m).text(IFA_ADDRESS) == "2001:db8::5")
			got = parse(m);
	ASSERT_EQ(got.type, RTM_NEWADDR);
	EXPECT_TRUE(got.nlflags & NLM_F_MULTI_MSG);
	// No device was named in the request, so nothing was filtered out and the flag must be absent.
	EXPECT_FALSE(got.nlflags & NLM_F_DUMP_FILTERED);
	EXPECT_EQ(got.plen, 64);
	EXPECT_EQ(got.scope, 0);
	EXPECT_EQ(got.ifindex, (u32)dev->ifindex);
	// The header carries the low byte only; attribute 8 all of them.
	EXPECT_EQ(got.flags, 0x02);
	EXPECT_EQ(got.u(IFA_FLAGS), 0x102u);
	EXPECT_EQ(got.u(IFA_RT_PRIORITY), 300u);
	EXPECT_EQ(got.at.find(IFA_PROTO)->second, std::string("\x05", 1));
	EXPECT_EQ(got.u(IFA_CACHEINFO, 0), 50u);
	EXPECT_EQ(got.u(IFA_CACHEINFO, 1), 100u);
	struct inet6_ifaddr *ifp = find(dev, "2001:db8::5");
	ASSERT_TRUE(ifp);
	// The stamp is expected in hundredths of a second, shifted by 30000. The sum is done in 32
	// bits before the division, so it may wrap: a cstamp of 0 gives 30000, and one of (u32)-30000
	// gives 0.
	EXPECT_EQ(got.u(IFA_CACHEINFO, 2), ((u32)ifp->cstamp * 100u + 3000000u) / 100u);

	// The link-local address: scope 253, permanent with infinite lifetimes.
	for (auto &m : a.msgs) {
		addr_msg r = parse(m);
		// rfind() with position 0 matches only at the start, so this tests for the prefix fe80:
		// and not for the text anywhere in the address.
		if (r.ifindex == (u32)dev->ifindex && r.text(IFA_ADDRESS).rfind("fe80:", 0) == 0) {
			EXPECT_EQ(r.scope, 253);
			EXPECT_EQ(r.u(IFA_CACHEINFO, 0), INF);
			EXPECT_EQ(r.u(IFA_CACHEINFO, 1), INF);
		}
	}
	EXPECT_EQ(del(dev, "2001:db8::5", 64), 0);
}

TEST_F(addrconf_netlink, strict_dumps_and_gets)
{
	struct net_device *dev = add_dev("eth0");
	struct net_device *other = add_dev("eth1");
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64), 0);
	// A second device with its own address gives the filtered dump something to leave out and the
	// get a wrong device to be asked about.
	ASSERT_EQ(newaddr(other, "2001:db8:1::1", 64), 0);
	// The checks on header values and attributes apply only while this socket option is on. The
	// refusals and the device filter below rely on it.
	strict(true);
	struct {
		const char *name;
		u16 type;
		bool dump;
		std::string payload;
		const char *text;
	} refused[] = {
		{"dump scope", RTM_GETADDR, true, ifa_hdr(0, 0, 0, 200),
		 "ipv6: Invalid values in header for address dump request"},
		{"dump prefix length", RTM_MULTICAST_GET, true, ifa_hdr(64, 0),
		 "ipv6: Invalid values in header for address dump request"},
		{"dump attribute", RTM_ANYCAST_GET, true, ifa_hdr(0, 0) + addr_attr(IFA_ADDRESS, "::1"),
		 "ipv6: Unsupported attribute in dump request"},
		{"dump short", RTM_GETADDR, true, std::string("\x0a", 1), "ipv6: Invalid header for address dump request"},
		{"get flags", RTM_GETADDR, false, ifa_hdr(0, 0, 1) + addr_attr(IFA_ADDRESS, "2001:db8::1"),
		 "ipv6: Invalid values in header for get address request"},
		{"get attribute", RTM_GETADDR, false,
		 ifa_hdr(0, 0) + addr_attr(IFA_ADDRESS, "2001:db8::1") + nl_attr(IFA_FLAGS, nl_u32(0)),
		 "ipv6: Unsupported attribute in get address request"},
		{"get short", RTM_GETADDR, false, std::string("\x0a", 1), "ipv6: Invalid header for get address request"},
	};
	for (auto &c : refused) {
		krtnl_answer a = c.dump ? dump(c.type, c.payload) : ask(c.type, 0, c.payload);
		EXPECT_EQ(a.err, -EINVAL) << c.name;
		EXPECT_EQ(a.text, c.text) << c.name;
		// A refusal must come before the first message, not after part of a dump.
		EXPECT_TRUE(a.msgs.empty()) << c.name;
	}

	// A device filter: that device only, every message flagged.
	krtnl_answer a = dump(RTM_GETADDR, ifa_hdr(0, dev->ifindex));
	EXPECT_EQ(a.err, 0);
	ASSERT_FALSE(a.msgs.empty());
	for (auto &m : a.msgs) {
		EXPECT_EQ(parse(m).ifindex, (u32)dev->ifindex);
		EXPECT_TRUE(parse(m).nlflags & NLM_F_DUMP_FILTERED);
	}
	// An unknown index is an error and not an empty dump.
	EXPECT_EQ(dump(RTM_GETADDR, ifa_hdr(0, 999)).err, -ENODEV);

	// Get: the one address, with the request's sequence; a wrong device finds nothing.
	a = ask(RTM_GETADDR, 0, ifa_hdr(0, 0) + addr_attr(IFA_ADDRESS, "2001:db8:1::1"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(parse(a.msgs[0]).type, RTM_NEWADDR);
	EXPECT_EQ(parse(a.msgs[0]).ifindex, (u32)other->ifindex);
	// ask() has just advanced seq, so this matches the get and not an earlier request.
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_seq, seq);
	EXPECT_EQ(ask(RTM_GETADDR, 0, ifa_hdr(0, dev->ifindex) + addr_attr(IFA_ADDRESS, "2001:db8:1::1")).err,
		  -EADDRNOTAVAIL);
	strict(false);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	EXPECT_EQ(del(other, "2001:db8:1::1", 64), 0);
}

TEST_F(addrconf_netlink, group_and_anycast_dumps)
{
	struct net_device *dev = add_dev("eth0");
	struct in6_addr ac = a6("2001:db8::");
	// Takes a user count on the anycast address, which the call at the end gives back. It makes
	// the one entry the anycast dump should find.
	ASSERT_EQ(__ipv6_dev_ac_inc(__in6_dev_get(dev), &ac), 0);
	krtnl_answer mc = dump(RTM_MULTICAST_GET, ifa_hdr(0, 0));
	EXPECT_EQ(mc.err, 0);
	bool all_nodes = false;
	for (auto &m : mc.msgs) {
		addr_msg r = parse(m);
		EXPECT_EQ(r.type, RTM_MULTICAST_GET);
		EXPECT_EQ(r.plen, 128);
		EXPECT_EQ(r.flags, IFA_F_PERMANENT);
		EXPECT_EQ(r.u(IFA_CACHEINFO, 0), INF);
		if (r.ifindex == (u32)dev->ifindex && r.text(IFA_MULTICAST) == "ff02::1") {
			all_nodes = true;
			// ff02::1 has link scope, yet the message reports 0 for it, unlike the 253 given for
			// link-local unicast addresses.
			EXPECT_EQ(r.scope, 0);
		}
	}
	EXPECT_TRUE(all_nodes);
	krtnl_answer an = dump(RTM_ANYCAST_GET, ifa_hdr(0, 0));
	// The dump covers all devices, so one message also shows that no other anycast address exists.
	ASSERT_EQ(an.msgs.size(), 1u);
	addr_msg r = parse(an.msgs[0]);
	EXPECT_EQ(r.type, RTM_ANYCAST_GET);
	EXPECT_EQ(r.text(IFA_ANYCAST), "2001:db8::");
	EXPECT_EQ(r.ifindex, (u32)dev->ifindex);
	EXPECT_EQ(r.plen, 128);
	EXPECT_EQ(__ipv6_dev_ac_dec(__in6_dev_get(dev), &ac), 0);
}

TEST_F(addrconf_netlink, address_and_prefix_notifications)
{
	struct net_device *dev = add_dev("eth0");
	drain();
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64, addr_attr(IFA_ADDRESS, "2001:db8::1")), 0);
	auto n = notices();
	ASSERT_FALSE(n.empty());
	// Other notices may come first, so the last one is taken as the address's own.
	addr_msg r = parse(n.back());
	EXPECT_EQ(r.type, RTM_NEWADDR);
	// 72 bytes: the netlink header 16, the address header 8, the address 4 + 16, the cache info 4
	// + 16 and the flags 4 + 4. A peer would add an IFA_LOCAL attribute of 20.
	EXPECT_EQ(nl_hdr(n.back()).nlmsg_len, 16u + 8 + 20 + 20 + 8) << "equal attributes 1 and 2: no peer";
	EXPECT_EQ(r.text(IFA_ADDRESS), "2001:db8::1");
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
	n = notices();
	ASSERT_FALSE(n.empty());
	EXPECT_EQ(nl_hdr(n.back()).nlmsg_type, RTM_DELADDR);

	// A prefix option: one 60-byte message to the prefix group.
	struct prefix_info pi = {};
	pi.type = 3;
	// Option lengths count units of 8 bytes, so 4 stands for the 32 bytes of this structure.
	pi.length = 4;
	pi.prefix_len = 64;
	// On-link only: without the autonomous flag the prefix is announced but no address is formed
	// from it.
	pi.flags = PREFIX_INFO_ONLINK;
	pi.valid = htonl(600);
	pi.prefered = htonl(300);
	pi.prefix = a6("2001:db8:7::");
	addrconf_prefix_rcv(dev, (u8 *)&pi, sizeof(pi), false);
	bool prefix = false;
	for (auto &m : notices()) {
		if (nl_hdr(m).nlmsg_type != RTM_PREFIX_NEW)
			continue;
		prefix = true;
		// The netlink header 16, the prefix header 12, the prefix 4 + 16 and two lifetimes 4 + 8
		// make 60. The lifetimes arrive in network order but are reported in host order, preferred
		// first.
		EXPECT_EQ(m.size(), 60u);
		EXPECT_EQ((u8)m[16], 10);
		s32 ifindex;
		memcpy(&ifindex, m.data() + 20, 4);
		EXPECT_EQ(ifindex, dev->ifindex);
		EXPECT_EQ((u8)m[24], 3);
		EXPECT_EQ((u8)m[25], 64);
		EXPECT_EQ((u8)m[26], PREFIX_INFO_ONLINK);
		auto at = krtnl_attrs(m, 28);
		EXPECT_EQ(at.find(PREFIX_ATTR_ADDRESS)->second, a16("2001:db8:7::"));
		EXPECT_EQ(krtnl_u32(at.find(PREFIX_ATTR_CACHEINFO)->second), 300u);
		EXPECT_EQ(krtnl_u32(at.find(PREFIX_ATTR_CACHEINFO)->second.substr(4)), 600u);
	}
	EXPECT_TRUE(prefix);
}

TEST_F(addrconf_netlink, netconf_get_and_dump)
{
	struct net_device *dev = add_dev("eth0");
	// An unusual value shows that the answer was read from the default settings. It is put back
	// right after the request, before an assertion can end the test.
	addrconf_devconf_dflt(net)->proxy_ndp = 3;
	// Index -2 names the default settings and -1 those for all devices. The one-byte family header
	// is padded to 4, so attributes start at 16 + 4 = 20.
	krtnl_answer a = ask(RTM_GETNETCONF, 0, std::string("\x0a\0\0\0", 4) + s32_attr(NETCONFA_IFINDEX, -2));
	addrconf_devconf_dflt(net)->proxy_ndp = 0;
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	// 20 bytes of headers and five attributes of 8 bytes each: the index and four settings.
	EXPECT_EQ(a.msgs[0].size(), 60u);
	auto at = krtnl_attrs(a.msgs[0], 20);
	EXPECT_EQ((s32)krtnl_u32(at.find(NETCONFA_IFINDEX)->second), -2);
	EXPECT_EQ(krtnl_u32(at.find(NETCONFA_PROXY_NEIGH)->second), 3u);
	// Each of the three must be present; duplicates could reach the same sum, but the message size
	// leaves room for just these.
	EXPECT_EQ(at.count(NETCONFA_FORWARDING) + at.count(NETCONFA_MC_FORWARDING) +
			  at.count(NETCONFA_IGNORE_ROUTES_WITH_LINKDOWN),
		  3u);
	EXPECT_EQ(ask(RTM_GETNETCONF, 0, std::string("\x0a\0\0\0", 4) + s32_attr(NETCONFA_IFINDEX, 999)).err,
		  -EINVAL);
	EXPECT_EQ(ask(RTM_GETNETCONF, 0, std::string("\x0a\0\0\0", 4)).err, -EINVAL) << "no index";
	strict(true);
	a = ask(RTM_GETNETCONF, 0,
		std::string("\x0a\0\0\0", 4) + s32_attr(NETCONFA_IFINDEX, -1) + s32_attr(NETCONFA_FORWARDING, 1));
	EXPECT_EQ(a.text, "ipv6: Unsupported attribute in netconf get request");
	// A strict dump takes no attributes at all, not even the index that a get requires.
	a = dump(RTM_GETNETCONF, std::string("\x0a\0\0\0", 4) + s32_attr(NETCONFA_IFINDEX, -1));
	EXPECT_EQ(a.text, "ipv6: Invalid data after header in netconf dump request");
	strict(false);

	a = dump(RTM_GETNETCONF, std::string("\x0a\0\0\0", 4));
	EXPECT_EQ(a.err, 0);
	std::vector<s32> order;
	for (auto &m : a.msgs)
		order.push_back((s32)krtnl_u32(krtnl_attrs(m, 20).find(NETCONFA_IFINDEX)->second));
	ASSERT_GE(order.size(), 4u) << "lo, eth0, all, default";
	// Devices come first, then "all" (-1), then "default" (-2), so the two special entries are
	// checked from the end.
	EXPECT_EQ(order[order.size() - 2], -1);
	EXPECT_EQ(order.back(), -2);
	EXPECT_NE(std::find(order.begin(), order.end(), dev->ifindex), order.end());
	EXPECT_NE(std::find(order.begin(), order.end(), net->loopback->ifindex), order.end());
}

// A link request carrying the IPv6 family attribute.
std::string setlink(int ifindex, const std::string &inet6)
{
	std::string h(16, '\0');
	memcpy(&h[4], &ifindex, 4);
	return h + nest(LA_AF_SPEC, nest(AF_INET6, inet6));
}

TEST_F(addrconf_netlink, link_attributes_token_and_mode)
{
	struct net_device *dev = add_dev("eth0");
	struct {
		const char *name;
		int ifindex;
		std::string attrs;
		int err;
		const char *text;
	} cases[] = {
		{"router MTU", dev->ifindex, nl_attr(INET6_LINK_RA_MTU, nl_u32(1400)), -EINVAL,
		 "IFLA_INET6_RA_MTU can not be set"},
		{"nothing to set", dev->ifindex, nl_attr(INET6_LINK_FLAGS, nl_u32(0)), -EINVAL, ""},
		{"mode 4", dev->ifindex, nl_attr(INET6_LINK_ADDR_GEN_MODE, std::string("\x04", 1)), -EINVAL, ""},
		{"mode 2 without secret", dev->ifindex, nl_attr(INET6_LINK_ADDR_GEN_MODE, std::string("\x02", 1)), -EINVAL,
		 ""},
		{"token on lo", net->loopback->ifindex, addr_attr(INET6_LINK_TOKEN, "::1:2:3:4"), -EINVAL,
		 "ipv6: Device is loopback"},
	};
	for (auto &c : cases) {
		krtnl_answer a = ask(RTM_SETLINK, 0, setlink(c.ifindex, c.attrs));
		EXPECT_EQ(a.err, c.err) << c.name;
		if (*c.text)
			EXPECT_EQ(a.text, c.text) << c.name;
	}
	// The refused modes must not have stuck, nor the token on the loopback device.
	EXPECT_EQ(__in6_dev_get(dev)->cnf.addr_gen_mode, 0u);
	EXPECT_TRUE(unset(__in6_dev_get(net->loopback)->token));

	EXPECT_EQ(sysctl_write("eth0/stable_secret", "2001:db8::1234"), 14);
	// Writing the secret also switches the mode to 2. Setting it back to 0 leaves the change for
	// the link request to make.
	__in6_dev_get(dev)->cnf.addr_gen_mode = 0;
	EXPECT_EQ(ask(RTM_SETLINK, 0, setlink(dev->ifindex, nl_attr(INET6_LINK_ADDR_GEN_MODE, std::string("\x02", 1))))
			  .err,
		  0);
	EXPECT_EQ(__in6_dev_get(dev)->cnf.addr_gen_mode, 2u);

	// A token keeps bytes 8-15 only, and is announced to the link group.
	drain();
	struct inet6_ifaddr *ll = nullptr;
	ASSERT_EQ(newaddr(dev, "2001:db8:5::1:2:3:4", 64), 0);
	ll = find(dev, "2001:db8:5::1:2:3:4");
	ASSERT_TRUE(ll);
	// Set by hand, since an address added over netlink is not derived from the token; only
	// tokenized addresses are expired when the token changes.
	ll->tokenized = true;
	// The upper half, ffff:: here, is dropped, so the stored token is ::5:6:7:8.
	EXPECT_EQ(ask(RTM_SETLINK, 0, setlink(dev->ifindex, addr_attr(INET6_LINK_TOKEN, "ffff::5:6:7:8"))).err, 0);
	EXPECT_EQ(text(__in6_dev_get(dev)->token), "::5:6:7:8");
	EXPECT_EQ(ll->valid_lft, 0u) << "the old tokenized address goes at the next lifetime check";
	bool link = false;
	for (auto &m : notices()) {
		// Link messages of other families share the type, so the family byte has to match too.
		if (nl_hdr(m).nlmsg_type != RTM_LINK_NEW || (u8)m[16] != AF_INET6)
			continue;
		link = true;
		EXPECT_EQ(m.size() <= 788u, true);
		// The netlink header and the link header take 16 bytes each. The inner attributes are then
		// parsed from offset 0, because the payload of LA_PROTINFO has no header of its own.
		auto at = krtnl_attrs(m, 32);
		ASSERT_EQ(at.count(LA_PROTINFO), 1u);
		auto in = krtnl_attrs(at.find(LA_PROTINFO)->second, 0);
		EXPECT_EQ(in.find(INET6_LINK_TOKEN)->second, a16("::5:6:7:8"));
		// 59 settings of 4 bytes are 236, the size of the conf array below.
		EXPECT_EQ(in.find(INET6_LINK_CONF)->second.size(), 236u);
		EXPECT_EQ(in.find(INET6_LINK_STATS)->second.size(), 38u * 8);
		// The statistics are 38 words of 8 bytes, and the first holds their number.
		EXPECT_EQ(krtnl_u32(in.find(INET6_LINK_STATS)->second), 38u);
		EXPECT_EQ(in.find(INET6_LINK_ADDR_GEN_MODE)->second, std::string("\x02", 1));
		s32 conf[59];
		memcpy(conf, in.find(INET6_LINK_CONF)->second.data(), sizeof(conf));
		EXPECT_EQ(conf[1], 64) << "hop limit";
		EXPECT_EQ(conf[8], 4000) << "solicitation interval in milliseconds";
		EXPECT_EQ(conf[47], 2);
	}
	EXPECT_TRUE(link);
	EXPECT_EQ(del(dev, "2001:db8:5::1:2:3:4", 64), 0);
}

TEST_F(addrconf_netlink, forwarding_on_all)
{
	struct net_device *dev = add_dev("eth0");
	struct in6_addr routers = a6("ff02::2");
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64), 0);
	drain();
	// Writing to "all" reaches the defaults and the existing devices. Each device then acts as a
	// router: it joins ff02::2 and answers to the subnet-router address, the prefix with its host
	// bits zero.
	EXPECT_EQ(sysctl_write("all/forwarding", "1"), 1) << "one byte written";
	EXPECT_EQ(addrconf_devconf_dflt(net)->forwarding, 1);
	EXPECT_EQ(__in6_dev_get(dev)->cnf.forwarding, 1);
	EXPECT_EQ(ipv6_dev_mc_users(__in6_dev_get(dev), &routers), 1);
	struct in6_addr subnet = a6("2001:db8::");
	EXPECT_TRUE(ipv6_chk_acast_addr(net, dev, &subnet)) << "subnet-router anycast";
	std::vector<s32> announced;
	for (auto &m : notices())
		if (nl_hdr(m).nlmsg_type == RTM_NEWNETCONF)
			announced.push_back((s32)krtnl_u32(krtnl_attrs(m, 20).find(NETCONFA_IFINDEX)->second));
	// The default settings are announced first, then the devices, and "all" last.
	EXPECT_EQ(announced.front(), -2);
	EXPECT_EQ(announced.back(), -1);
	EXPECT_NE(std::find(announced.begin(), announced.end(), dev->ifindex), announced.end());

	// Again on the device, unchanged: no notice, no second join.
	EXPECT_EQ(sysctl_write("eth0/forwarding", "1"), 1);
	EXPECT_TRUE(notices().empty());
	EXPECT_EQ(ipv6_dev_mc_users(__in6_dev_get(dev), &routers), 1);
	EXPECT_EQ(sysctl_read("eth0/forwarding"), "1\n");

	EXPECT_EQ(sysctl_write("all/forwarding", "0"), 1);
	// Turning forwarding off undoes both the group membership and the anycast address; a count
	// left at 1 would mean an unbalanced join.
	EXPECT_EQ(ipv6_dev_mc_users(__in6_dev_get(dev), &routers), 0);
	EXPECT_FALSE(ipv6_chk_acast_addr(net, dev, &subnet));
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(addrconf_netlink, disable_policy_marks_the_routes_copies_too)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(newaddr(dev, "2001:db8::1", 64, "", 0), 0);
	struct in6_addr addr = a6("2001:db8::1");
	// Takes a reference that keeps ifp and its route usable through the writes below;
	// in6_ifa_put() returns it before the address is deleted.
	struct inet6_ifaddr *ifp = ipv6_get_ifaddr(net, &addr, dev, 1);
	ASSERT_TRUE(ifp && ifp->rt);
	// A lookup of the address hands out a per-CPU copy of its host route.
	struct flowi6 fl6 = {};
	fl6.daddr = addr;
	struct rt6_info *rt = ip6_route_output_plain(net, nullptr, &fl6);
	struct dst_entry *dst = &rt->dst;
	ASSERT_EQ(dst->error, 0);
	struct rt6_info *copy = *per_cpu_ptr(ifp->rt->fib6_nh->cpu_routes, smp_processor_id());
	// Proves that the lookup returned the cached copy itself. Its reference, held until
	// dst_release(), keeps the copy valid while the flags are checked.
	ASSERT_EQ(copy, rt);
	EXPECT_FALSE(copy->dst.flags & DST_SKIP_POLICY);

	EXPECT_EQ(sysctl_write("eth0/disable_policy", "1"), 1);
	EXPECT_TRUE(ifp->rt->dst_nopolicy);
	// The copy was made before the write, so marking the route alone would leave packets that use
	// the copy with the old policy.
	EXPECT_TRUE(copy->dst.flags & DST_SKIP_POLICY);
	EXPECT_EQ(sysctl_write("all/disable_policy", "0"), 1);
	EXPECT_EQ(sysctl_write("all/disable_policy", "1"), 1);
	// With "all" at 1, writing 0 to the device still clears the mark on the route and on its copy.
	EXPECT_EQ(sysctl_write("eth0/disable_policy", "0"), 1);
	EXPECT_FALSE(ifp->rt->dst_nopolicy);
	EXPECT_FALSE(copy->dst.flags & DST_SKIP_POLICY);
	dst_release(dst);
	in6_ifa_put(ifp);
	EXPECT_EQ(sysctl_write("all/disable_policy", "0"), 1);
	EXPECT_EQ(del(dev, "2001:db8::1", 64), 0);
}

TEST_F(addrconf_netlink, settings_refusals)
{
	add_dev("eth0");
	EXPECT_EQ(sysctl_read("all/stable_secret"), "ERR -5");
	EXPECT_EQ(sysctl_write("all/stable_secret", "2001:db8::1"), -EIO);
	EXPECT_EQ(sysctl_read("eth0/stable_secret"), "ERR -5") << "not set yet";
	EXPECT_EQ(sysctl_write("eth0/stable_secret", "not an address"), -EIO);
	// 11 is the length of the text written. Reading gives the address back in full, with all eight
	// groups, and setting the secret also selects mode 2.
	EXPECT_EQ(sysctl_write("eth0/stable_secret", "2001:db8::1"), 11);
	EXPECT_EQ(sysctl_read("eth0/stable_secret"), "2001:0db8:0000:0000:0000:0000:0000:0001\n");
	EXPECT_EQ(__in6_dev_get(devs.back())->cnf.addr_gen_mode, 2u);
	EXPECT_EQ(sysctl_write("eth0/addr_gen_mode", "4"), -EINVAL);
	// One below 1280, the smallest MTU IPv6 permits; the next line is one above the device's 1500.
	EXPECT_EQ(sysctl_write("eth0/mtu", "1279"), -EINVAL);
	EXPECT_EQ(sysctl_write("eth0/mtu", "1501"), -EINVAL) << "above the device's";
	EXPECT_EQ(sysctl_write("eth0/hop_limit", "0"), -EINVAL);
	EXPECT_EQ(sysctl_read("default/hop_limit"), "64\n");
	EXPECT_EQ(sysctl_read("eth0/router_solicitation_interval"), "4\n") << "jiffies shown in seconds";

	// A device named "all" gets neither a directory nor an IPv6 record: its registration is refused.
	rtnl_unlock();
	struct net_device *bad = alloc_netdev_mqs(0, "all", NAME_USER, krtnl_dev_setup, 1, 1);
	ASSERT_TRUE(bad);
	EXPECT_EQ(register_netdev(bad), -EINVAL);
	EXPECT_FALSE(__in6_dev_get(bad));
	// A refused registration leaves the device with its creator, who has to free it.
	free_netdev(bad);
	rtnl_lock();
	EXPECT_EQ(sysctl_read("eth0/hop_limit"), "64\n") << "the first directory stays";
}

TEST_F(addrconf_netlink, directory_follows_a_rename_and_goes_with_the_device)
{
	struct net_device *dev = add_dev("eth0", false);
	// A value other than the default 64, so reading 7 under the new name shows that the settings
	// moved along and were not created anew.
	EXPECT_EQ(sysctl_write("eth0/hop_limit", "7"), 1);
	ASSERT_EQ(dev_change_name(dev, "eth9"), 0);
	EXPECT_EQ(sysctl_read("eth9/hop_limit"), "7\n");
	EXPECT_EQ(sysctl_read("eth0/hop_limit"), "ERR -2");
	drain();
	rtnl_unlock();
	krtnl_dev_destroy(dev);
	rtnl_lock();
	// The device no longer exists, so the fixture's list must not keep a pointer to it for
	// teardown.
	devs.clear();
	EXPECT_EQ(sysctl_read("eth9/hop_limit"), "ERR -2");
	// The directory's removal is announced with the index alone.
	bool gone = false;
	for (auto &m : notices())
		if (nl_hdr(m).nlmsg_type == RTM_DELNETCONF) {
			gone = true;
			// The netlink header 16, the padded family header 4 and one attribute of 8 give 28.
			EXPECT_EQ(m.size(), 28u);
		}
	EXPECT_TRUE(gone);
}

TEST_F(addrconf_netlink, if_inet6_lines)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(newaddr(dev, "fe80::1", 64), 0);
	char want[128];
	// The columns are hexadecimal: the address without colons, the index, prefix length 40 for 64,
	// scope 20 for link, flags 80 for permanent; the name is right-aligned to eight characters.
	snprintf(want, sizeof(want), "fe800000000000000000000000000001 %02x 40 20 80     eth0\n", dev->ifindex);
	std::string text = proc("if_inet6");
	EXPECT_NE(text.find(want), std::string::npos) << text;
	EXPECT_EQ(del(dev, "fe80::1", 64), 0);
	EXPECT_EQ(proc("if_inet6").find("fe800000000000000000000000000001 "), std::string::npos);
}

} // namespace
