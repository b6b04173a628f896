// IPv4 device state: the address list's primary and secondary rules,
// deletion with and without promotion in notification order, lifetimes,
// device events, source selection and confirmation, the settings with
// their propagation and netconf messages, the address requests and the
// interface-address ioctls.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include <net/arp.h>
#include <net/neighbour.h>
#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/krtnl.h"
#include "support/kipv4.h"
#include <net/in_device.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/workqueue.h>
#include <uapi/netconf.h>
#include <uapi/sockios.h>
#include <uapi/in.h>

namespace {

// Octets are given in reading order and the result is in network byte order, as the kernel
// structures hold it. The casts matter for the high octets: an uncast u8 would be promoted to int,
// and 192 << 24 does not fit in a signed int.
constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

std::string ipstr(__be32 a)
{
	// Back to host order first, so that the shifts pick the octets in the same order on either
	// endianness.
	u32 h = ntohl(a);
	return std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." + std::to_string((h >> 8) & 255) +
	       "." + std::to_string(h & 255);
}

std::string raw(const void *p, size_t n) { return std::string((const char *)p, n); }

// The fixed part of an address request. The struct is zeroed first, so fields not set here go out
// as 0; attributes are appended to the returned bytes by the caller.
std::string ifaddr_hdr(int index, u8 prefixlen, u8 scope = 0, u8 flags = 0)
{
	struct ifaddrmsg m = {};
	m.ifa_family = 2;
	m.ifa_prefixlen = prefixlen;
	m.ifa_scope = scope;
	m.ifa_flags = flags;
	m.ifa_index = (u32)index;
	return raw(&m, sizeof(m));
}

// The address is already in network order, so its four bytes are copied as they lie in memory.
std::string addr_attr(u16 type, __be32 a) { return nl_attr(type, raw(&a, 4)); }

// Holds one message's attributes in two views: by_type keeps the last payload seen for a type,
// while order keeps one entry per attribute in message order, so repeats and sequence can be
// checked too.
struct nlattrs {
	std::map<int, std::string> by_type;
	std::vector<int> order;
};

// start is the offset of the first attribute: the 16-byte netlink header plus the family header,
// so 24 for address messages (8-byte ifaddrmsg) and 20 for netconf messages (padded to 4).
nlattrs parse(const std::string &m, size_t start)
{
	nlattrs a;
	for (size_t off = start; off + 4 <= m.size();) {
		struct nlattr h;
		memcpy(&h, m.data() + off, 4);
		// A length below the 4-byte attribute header ends the walk. A length of 0 would otherwise
		// leave off unchanged and loop forever, and a length past the end would run beyond the
		// message.
		if (h.nla_len < 4 || off + h.nla_len > m.size())
			break;
		// The mask strips flag bits such as NLA_F_NESTED, so a nested attribute is found under its
		// plain type.
		a.by_type[h.nla_type & NLA_TYPE_MASK] = m.substr(off + 4, h.nla_len - 4);
		a.order.push_back(h.nla_type & NLA_TYPE_MASK);
		// Attributes start on 4-byte boundaries while nla_len excludes the padding: the label
		// "eth0" with its terminator has length 4 + 5 = 9, and the next attribute begins 12 bytes
		// on.
		off += NLA_ALIGN(h.nla_len);
	}
	return a;
}

// Copies instead of casting because the string data at off need not be aligned for a u32. The
// caller must make sure that off + 4 bytes are there.
u32 u32_at(const std::string &s, size_t off = 0)
{
	u32 v = 0;
	memcpy(&v, s.data() + off, 4);
	return v;
}

// The error code follows the 16-byte header; 0 is a plain acknowledgement and failures are
// negative. A message of another type gives 1, which matches neither.
int ack_error(const std::string &m) { return nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR ? nl_s32(m, 16) : 1; }

std::string ack_text(const std::string &m)
{
	struct nlmsghdr h = nl_hdr(m);
	// The text attribute sits behind the echoed request. That starts at 20 (header plus error
	// code) and is 16 bytes when capped to its header; otherwise it is the whole request, whose
	// length is read from the echoed header itself.
	size_t start = 20 + ((h.nlmsg_flags & NLM_F_ACK_CAPPED) ? 16 : NLMSG_ALIGN(nl_hdr(m.substr(20)).nlmsg_len));
	auto a = parse(m, start);
	auto it = a.by_type.find(NLERR_ATTR_MSG);
	// Going through c_str() drops the terminating zero, which would make the comparison with a
	// literal fail. No text at all gives an empty string.
	return it == a.by_type.end() ? "" : std::string(it->second.c_str());
}

// A dump's closing message: its result and text.
int done_error(const std::string &m) { return nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE ? nl_s32(m, 16) : ack_error(m); }
std::string done_text(const std::string &m)
{
	// A dump that is refused can end in an error message instead of a DONE, and that has the
	// acknowledgement layout. A DONE echoes no request, so its attributes follow the 4-byte result
	// directly, at 20.
	if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_DONE)
		return ack_text(m);
	auto a = parse(m, 20);
	return a.by_type.count(NLERR_ATTR_MSG) ? std::string(a.by_type[NLERR_ATTR_MSG].c_str()) : "";
}

// "new 10.0.0.2/24 secondary" for an address message.
std::string describe(const std::string &m)
{
	struct nlmsghdr h = nl_hdr(m);
	struct ifaddrmsg ifm;
	memcpy(&ifm, m.data() + 16, sizeof(ifm));
	auto a = parse(m, 24);
	// The header has room for 8 flag bits only, so the 32-bit attribute wins when it is present.
	u32 flags = a.by_type.count(IFA_FLAGS) ? u32_at(a.by_type[IFA_FLAGS]) : ifm.ifa_flags;
	std::string s = h.nlmsg_type == RTM_NEWADDR ? "new " : h.nlmsg_type == RTM_DELADDR ? "del " : "? ";
	s += ipstr(u32_at(a.by_type[IFA_LOCAL])) + "/" + std::to_string(ifm.ifa_prefixlen);
	if (flags & IFADDR_SECONDARY)
		s += " secondary";
	return s;
}

// One list of what the address chain and the group-5 listener heard, in order.
std::vector<std::string> heard;
// Null while a test listens to nothing. The address chain callback reads this pointer too, so it
// must never point to a released socket.
struct socket *listener;

void drain_listener()
{
	if (!listener)
		return;
	// Reads until the queue is empty. Messages other than address ones are dropped, so this is of
	// no use for a netconf listener, which tests read directly.
	for (nl_received r = nl_recv(listener); r.ret > 0; r = nl_recv(listener))
		for (auto &m : nl_split(r.data))
			if (nl_hdr(m).nlmsg_type == RTM_NEWADDR || nl_hdr(m).nlmsg_type == RTM_DELADDR)
				heard.push_back(describe(m));
}

int chain_event(struct notifier_block *, unsigned long event, void *ptr)
{
	auto *ifa = (struct in_ifaddr *)ptr;
	// Messages sent before this event must stand before it in the shared list. Taking them from
	// the socket at this moment gives the true interleaving; draining only at the end of a test
	// would put all messages after all chain events.
	drain_listener();
	// Only the text is kept, so nothing here holds on to the address record after the callback
	// returns.
	heard.push_back(std::string(event == NETDEV_UP ? "up " : "down ") + ipstr(ifa->ifa_local));
	return NOTIFY_DONE;
}
struct notifier_block chain_watcher = {.notifier_call = chain_event};

// The lifetime work runs on a kernel worker: let it finish what is queued.
void settle_work() { flush_workqueue(system_power_efficient_wq); }

// Gives each test its own request socket, its own /proc mount and a list of devices to tear down.
// Namespace-wide settings are not reset, so a test that changes "all" or "default" puts them back
// itself.
class devinet : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		static bool once;
		// The socket layer's boot brings the device core, /proc and the file cache.
		krtnl_boot();
		// Suite set-up can run more than once in a process, for instance when tests are repeated,
		// but the initialisers and the notifier registration must happen only once.
		if (!once) {
			once = true;
			ASSERT_EQ(net_sysctl_init(), 0);
			arp_init();
			devinet_init();
			ASSERT_EQ(register_inetaddr_notifier(&chain_watcher), 0);
		}
	}
	void SetUp() override
	{
		host_user_reset();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		// Without extended acknowledgements the kernel sends no text, and the ack_text checks
		// would see empty strings.
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		// The list is global, so events from the previous test's tear-down may still be in it.
		heard.clear();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		// The listener goes first, and its pointer is cleared before the devices are destroyed:
		// removing their addresses can still run chain_event, which would otherwise drain a
		// released socket.
		if (listener)
			sock_release(listener);
		listener = nullptr;
		// Devices are destroyed in reverse order of creation.
		for (auto it = devs.rbegin(); it != devs.rend(); ++it)
			krtnl_dev_destroy(*it);
		rcu_test_end_grace_period();
		sock_release(s);
		proc_test_umount(mnt);
		ktest_vfs_settle();
	}
	// Adds to the flags the device was created with. The fixture owns the result; a test must not
	// destroy it, since TearDown does.
	struct net_device *add_dev(const char *name, u32 flags = IFFLAG_BROADCAST)
	{
		struct net_device *dev = krtnl_dev_create(name);
		EXPECT_TRUE(dev);
		dev->flags |= flags;
		devs.push_back(dev);
		return dev;
	}
	// Only messages sent after this call are heard. Groups count from 1 and the bind mask from bit
	// 0, so group 5 becomes 1 << 4. Call it once per test, as TearDown releases just the last
	// socket.
	void listen(u32 group)
	{
		listener = nl_open(0);
		ASSERT_TRUE(listener);
		ASSERT_EQ(nl_bind(listener, 0, 1u << (group - 1)), 0);
	}
	// Sends one request and returns the first message that comes back. For a change that is the
	// acknowledgement; for a successful get it is the answer, with the acknowledgement read after
	// it.
	std::string ask(u16 type, u16 flags, const std::string &payload)
	{
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true, 0, 0), 0);
		std::vector<std::string> got;
		for (nl_received r = nl_recv(s); r.ret > 0; r = nl_recv(s)) {
			for (auto &m : nl_split(r.data))
				got.push_back(m);
			// Reading on to the acknowledgement leaves the socket empty, so the next request does
			// not pick up a leftover as its reply.
			if (!got.empty() && nl_hdr(got.back()).nlmsg_type == NLMSG_TYPE_ERROR)
				break;
		}
		EXPECT_FALSE(got.empty());
		return got.empty() ? std::string() : got[0];
	}
	// Returns the dump's messages in order with the closing DONE or ERROR included, so back() is
	// the result and the entries before it are data.
	std::vector<std::string> dump(u16 type, const std::string &payload)
	{
		std::vector<std::string> all;
		EXPECT_GT(nl_send(s, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, payload), true, 0, 0), 0);
		// The bound turns a dump that never closes into a failure instead of a hang.
		for (int part = 0; part < 100; part++) {
			nl_received r = nl_recv(s);
			if (r.ret <= 0)
				break;
			for (auto &m : nl_split(r.data)) {
				all.push_back(m);
				if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE || nl_hdr(m).nlmsg_type == NLMSG_TYPE_ERROR)
					return all;
			}
		}
		ADD_FAILURE() << "dump without end";
		return all;
	}
	// RTM_NEWADDR of local/prefix on dev: the acknowledgement's error.
	std::string newaddr(struct net_device *dev, __be32 local, u8 plen, u8 scope = 0, const std::string &extra = "",
			    u16 flags = NLM_F_CREATE)
	{
		// Passing only IFA_LOCAL gives no separate peer address. The default flags create without
		// replacing, so asking for an existing address again is an error and not an update.
		return ask(RTM_NEWADDR, flags, ifaddr_hdr(dev->ifindex, plen, scope) + addr_attr(IFA_LOCAL, local) + extra);
	}
	std::vector<std::string> addrs(struct net_device *dev)
	{
		std::vector<std::string> out;
		struct in_device *in_dev = __in_dev_get_rtnl(dev);
		struct in_ifaddr *ifa;
		// A device without an IPv4 record gives the same empty list as one without addresses;
		// tests that need to tell them apart look at ipv4_data.
		if (!in_dev)
			return out;
		in_dev_for_each_ifa_rtnl(ifa, in_dev)
			out.push_back(ipstr(ifa->ifa_local) + "/" + std::to_string(ifa->ifa_prefixlen) +
				      ((ifa->ifa_flags & IFADDR_SECONDARY) ? " secondary" : "") + " " + ifa->ifa_label);
		return out;
	}
	// Paths are relative to sys/net/ipv4. A failed read comes back as text: "ERR -2" for a file
	// that does not exist.
	std::string conf(const std::string &path) { return proc_test_read(mnt, ("sys/net/ipv4/" + path).c_str()); }
	// Returns the number of bytes written, so storing "1" succeeds with 1, whatever the value
	// means.
	ssize_t set_conf(const std::string &path, const std::string &v)
	{
		return proc_test_write(mnt, ("sys/net/ipv4/" + path).c_str(), v);
	}
	struct socket *s = nullptr;
	struct vfsmount *mnt = nullptr;
	std::vector<struct net_device *> devs;
};

/* ---- The address list ---- */

TEST_F(devinet, primaries_secondaries_and_refusals)
{
	struct net_device *dev = add_dev("eth0");
	EXPECT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24)), 0);
	EXPECT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 2), 24)), 0);
	// Host scope goes before universe among primaries, whatever the order of insertion.
	EXPECT_EQ(ack_error(newaddr(dev, ip(192, 168, 1, 1), 16, RT_SCOPE_HOST)), 0);
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"192.168.1.1/16 eth0", "10.0.0.1/24 eth0",
							 "10.0.0.2/24 secondary eth0"}));

	std::string m = newaddr(dev, ip(10, 0, 0, 1), 24);
	EXPECT_EQ(ack_error(m), -EEXIST);
	EXPECT_EQ(ack_text(m), "ipv4: Address already assigned");
	m = newaddr(dev, ip(10, 0, 0, 3), 24, RT_SCOPE_LINK);
	EXPECT_EQ(ack_error(m), -EINVAL);
	EXPECT_EQ(ack_text(m), "ipv4: Invalid scope value");
	EXPECT_EQ(addrs(dev).size(), 3u);

	// One defect per row: a header cut to 4 of its 8 bytes, a prefix of 33, no local address, an
	// unknown index, and a preferred lifetime of 10 above a valid one of 5.
	struct { std::string payload; int err; const char *text; } bad[] = {
		{ifaddr_hdr(dev->ifindex, 24).substr(0, 4), -EINVAL, "Invalid header length"},
		{ifaddr_hdr(dev->ifindex, 33) + addr_attr(IFA_LOCAL, ip(10, 1, 0, 1)), -EINVAL,
		 "ipv4: Invalid prefix length"},
		{ifaddr_hdr(dev->ifindex, 24), -EINVAL, "ipv4: Local address is not supplied"},
		{ifaddr_hdr(9999, 24) + addr_attr(IFA_LOCAL, ip(10, 1, 0, 1)), -ENODEV, "ipv4: Device not found"},
		{ifaddr_hdr(dev->ifindex, 24) + addr_attr(IFA_LOCAL, ip(10, 1, 0, 1)) +
		     nl_attr(IFA_CACHEINFO, nl_u32(10) + nl_u32(5) + nl_u32(0) + nl_u32(0)),
		 -EINVAL, "ipv4: address lifetime invalid"},
	};
	for (auto &c : bad) {
		m = ask(RTM_NEWADDR, NLM_F_CREATE, c.payload);
		EXPECT_EQ(ack_error(m), c.err) << c.text;
		EXPECT_EQ(ack_text(m), c.text);
	}
	// None of the refused requests may leave anything behind in the list.
	EXPECT_EQ(addrs(dev).size(), 3u);
	EXPECT_EQ(ack_error(newaddr(dev, ip(10, 3, 0, 1), 32)), 0) << "a prefix of 32 is the longest";
	EXPECT_EQ(addrs(dev).size(), 4u);
}

// Lifetimes: a preferred lifetime may equal the valid one, not pass it; a valid lifetime of 0 is none.
TEST_F(devinet, equal_lifetimes_are_accepted_a_longer_preferred_one_is_not)
{
	struct net_device *dev = add_dev("eth0");
	struct {
		u32 preferred, valid;
		int err;
	} cases[] = {
		{300, 300, 0},
		{301, 300, -EINVAL},
		{0, 1, 0},
		{0, 0, -EINVAL},
	};
	u8 n = 1;
	for (auto &c : cases) {
		std::string ci = nl_attr(IFA_CACHEINFO, nl_u32(c.preferred) + nl_u32(c.valid) + nl_u32(0) + nl_u32(0));
		std::string m = newaddr(dev, ip(10, 0, 0, n++), 24, 0, ci);
		EXPECT_EQ(ack_error(m), c.err) << c.preferred << "/" << c.valid;
		if (c.err)
			EXPECT_EQ(ack_text(m), "ipv4: address lifetime invalid");
	}
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"10.0.0.1/24 eth0", "10.0.0.3/24 secondary eth0"}));
	struct in_ifaddr *ifa = __in_dev_get_rtnl(dev)->ifa_list;
	EXPECT_EQ(ifa->ifa_valid_lft, 300u);
	EXPECT_EQ(ifa->ifa_preferred_lft, 300u);
}

// Deletes the same primary twice, first with promotion off and then with it on, and compares the
// merged order of messages and chain events.
TEST_F(devinet, deletion_without_and_with_promotion)
{
	struct net_device *dev = add_dev("eth0");
	auto fill = [&] {
		for (u8 last : {1, 2, 4})
			ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, last), 24)), 0);
		// Draining before the clear matters: messages still queued from the additions would
		// otherwise show up among those of the deletion.
		drain_listener();
		heard.clear();
	};
	auto del = [&](__be32 a) {
		return ack_error(ask(RTM_DELADDR, 0, ifaddr_hdr(dev->ifindex, 24) + addr_attr(IFA_LOCAL, a)));
	};

	listen(RTNL_GROUP_IPV4_IFADDR);
	fill();
	EXPECT_EQ(del(ip(10, 0, 0, 1)), 0);
	drain_listener();
	// Without promotion the secondaries go first, in list order, and their primary last. Each
	// message comes before its own chain event.
	EXPECT_EQ(heard, (std::vector<std::string>{"del 10.0.0.2/24 secondary", "down 10.0.0.2",
						   "del 10.0.0.4/24 secondary", "down 10.0.0.4", "del 10.0.0.1/24",
						   "down 10.0.0.1"}));
	EXPECT_TRUE(addrs(dev).empty());

	ASSERT_EQ(set_conf("conf/eth0/promote_secondaries", "1"), 1);
	fill();
	EXPECT_EQ(del(ip(10, 0, 0, 1)), 0);
	drain_listener();
	EXPECT_EQ(heard, (std::vector<std::string>{"del 10.0.0.1/24", "down 10.0.0.1", "new 10.0.0.2/24",
						   "up 10.0.0.2"}));
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"10.0.0.2/24 eth0", "10.0.0.4/24 secondary eth0"}));

	// Only a label given: the first address carrying it.
	EXPECT_EQ(ack_error(ask(RTM_DELADDR, 0, ifaddr_hdr(dev->ifindex, 0) + nl_attr(IFA_LABEL, std::string("eth0\0", 5)))), 0);
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"10.0.0.4/24 eth0"}));
	std::string m = ask(RTM_DELADDR, 0, ifaddr_hdr(dev->ifindex, 24) + addr_attr(IFA_LOCAL, ip(10, 9, 9, 9)));
	EXPECT_EQ(ack_error(m), -EADDRNOTAVAIL);
	EXPECT_EQ(ack_text(m), "ipv4: Address not found");
}

TEST_F(devinet, replace_updates_in_place_with_one_message)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24)), 0);
	listen(RTNL_GROUP_IPV4_IFADDR);
	// The listener was opened after the first addition, but the chain event of that addition is
	// already in the list.
	heard.clear();
	// The first two words of the cache information are the preferred and the valid lifetime, here
	// 100 and 200.
	std::string extra = nl_attr(IFA_RT_PRIORITY, nl_u32(50)) + nl_attr(IFA_PROTO, std::string(1, '\x07')) +
			    nl_attr(IFA_CACHEINFO, nl_u32(100) + nl_u32(200) + nl_u32(0) + nl_u32(0));
	EXPECT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24, 0, extra, NLM_F_CREATE | NLM_F_REPLACE)), 0);
	drain_listener();
	EXPECT_EQ(heard, (std::vector<std::string>{"new 10.0.0.1/24"})) << "one message and no chain event";
	struct in_ifaddr *ifa = __in_dev_get_rtnl(dev)->ifa_list;
	EXPECT_EQ(ifa->ifa_rt_priority, 50u);
	EXPECT_EQ(ifa->ifa_proto, 7);
	EXPECT_EQ(ifa->ifa_valid_lft, 200u);
	EXPECT_EQ(ifa->ifa_preferred_lft, 100u);
	// The address was permanent when added without lifetimes; giving it a finite one takes the
	// flag away.
	EXPECT_FALSE(ifa->ifa_flags & IFADDR_PERMANENT);
}

TEST_F(devinet, lifetimes_deprecate_then_delete_on_time)
{
	struct net_device *dev = add_dev("eth0");
	listen(RTNL_GROUP_IPV4_IFADDR);
	std::string ci = nl_attr(IFA_CACHEINFO, nl_u32(10) + nl_u32(30) + nl_u32(0) + nl_u32(0));
	ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24, 0, ci)), 0);
	settle_work();
	drain_listener();
	// Drops the message and chain event of the addition, so that what follows comes from the
	// lifetimes alone.
	heard.clear();

	// The dumped lifetimes are what remains.
	ktest_tick(3 * HZ);
	settle_work();
	// Index 0 asks for all devices, so addresses of others, such as loopback, may be in the dump;
	// the loop picks out the one under test.
	auto msgs = dump(RTM_GETADDR, ifaddr_hdr(0, 0));
	bool seen = false;
	for (auto &m : msgs) {
		if (nl_hdr(m).nlmsg_type != RTM_NEWADDR || describe(m) != "new 10.0.0.1/24")
			continue;
		auto a = parse(m, 24);
		// After 3 seconds, 10 preferred becomes 7 and 30 valid becomes 27.
		EXPECT_EQ(u32_at(a.by_type[IFA_CACHEINFO], 0), 7u);
		EXPECT_EQ(u32_at(a.by_type[IFA_CACHEINFO], 4), 27u);
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);
		seen = true;
	}
	// Without this the test would pass if the dump did not list the address at all, since the
	// checks are inside the loop.
	EXPECT_TRUE(seen);

	ktest_tick(9 * HZ);
	settle_work();
	drain_listener();
	// At 3 + 9 = 12 seconds the preferred lifetime of 10 is over. Deprecation is told by a "new"
	// message and no chain event, because the address stays in use.
	EXPECT_EQ(heard, (std::vector<std::string>{"new 10.0.0.1/24"}));
	EXPECT_TRUE(__in_dev_get_rtnl(dev)->ifa_list->ifa_flags & IFADDR_DEPRECATED);
	heard.clear();
	ktest_tick(20 * HZ);
	settle_work();
	drain_listener();
	// At 12 + 20 = 32 seconds the valid lifetime of 30 is over as well, and this time the chain
	// hears of it.
	EXPECT_EQ(heard, (std::vector<std::string>{"del 10.0.0.1/24", "down 10.0.0.1"}));
	EXPECT_TRUE(addrs(dev).empty());
}

// Each lifetime ends when its age, counted with 2 ticks of slack, reaches it: the check, made to
// run at chosen ticks by adding an address elsewhere, finds it one tick before and at that moment.
TEST_F(devinet, lifetimes_end_at_their_second_and_not_a_tick_before)
{
	struct net_device *dev = add_dev("eth0"), *other = add_dev("eth1");
	std::string ci = nl_attr(IFA_CACHEINFO, nl_u32(5) + nl_u32(8) + nl_u32(0) + nl_u32(0));
	ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24, 0, ci)), 0);
	settle_work();
	u8 n = 1;
	// Each call uses a new address on eth1: a repeated one would be refused and would not start
	// the check. The list of eth0 is left alone.
	auto check_at = [&](unsigned long ticks) {
		ktest_tick(ticks);
		ASSERT_EQ(ack_error(newaddr(other, ip(10, 9, 0, n++), 24)), 0);
		settle_work();
	};
	// Reads the head of the list without checking it, which is why the size is asserted before
	// each use.
	auto deprecated = [&] { return (__in_dev_get_rtnl(dev)->ifa_list->ifa_flags & IFADDR_DEPRECATED) != 0; };
	// With the slack the age is (5 * HZ - 3 + 2) / HZ, which rounds down to 4 seconds. One more
	// tick makes it exactly 5.
	check_at(5 * HZ - 3);
	ASSERT_EQ(addrs(dev).size(), 1u);
	EXPECT_FALSE(deprecated()) << "one tick before the preferred lifetime ends";
	check_at(1);
	ASSERT_EQ(addrs(dev).size(), 1u);
	EXPECT_TRUE(deprecated()) << "when the preferred lifetime ends";
	// The ticks now add up to 8 * HZ - 3, an age of 7 whole seconds; the next tick brings it to 8.
	check_at(3 * HZ - 1);
	EXPECT_EQ(addrs(dev).size(), 1u) << "one tick before the valid lifetime ends";
	check_at(1);
	EXPECT_TRUE(addrs(dev).empty()) << "when the valid lifetime ends";
}

TEST_F(devinet, lifetime_values_are_clamped)
{
	struct in_ifaddr ifa = {};
	// 0xFFFFFFFE is one below infinity, so it counts as finite and is cut to the clamp. A
	// preferred lifetime of 0 makes the address deprecated from the start.
	set_ifa_lifetime(&ifa, 0xFFFFFFFEu, 0);
	EXPECT_EQ(ifa.ifa_valid_lft, ADDR_LIFETIME_CLAMP);
	EXPECT_EQ(ifa.ifa_preferred_lft, 0u);
	EXPECT_EQ(ifa.ifa_flags, (u32)IFADDR_DEPRECATED);
	EXPECT_EQ(ifa.ifa_cstamp, ifa.ifa_tstamp);
	set_ifa_lifetime(&ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	// The exact comparison also shows that the deprecated flag of the previous call was cleared.
	EXPECT_EQ(ifa.ifa_flags, (u32)IFADDR_PERMANENT);
}

/* ---- Device events ---- */

TEST_F(devinet, mtu_below_minimum_and_rename)
{
	struct net_device *dev = add_dev("eth0");
	ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24)), 0);
	rtnl_lock();
	// 68 is the smallest MTU that keeps IPv4 and its addresses.
	EXPECT_EQ(dev_set_mtu(dev, 68), 0);
	EXPECT_TRUE(dev->ipv4_data);
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"10.0.0.1/24 eth0"}));
	EXPECT_EQ(conf("neigh/eth0/ucast_solicit"), "3\n") << "the device's own ARP parameters";
	// The record has its own ARP parameters and does not share the table's defaults, so they can
	// disappear with it.
	EXPECT_NE(__in_dev_get_rtnl(dev)->arp_parms, &arp_tbl.parms);
	// One byte below the minimum drops the whole IPv4 record, and with it the addresses and both
	// settings directories.
	EXPECT_EQ(dev_set_mtu(dev, 67), 0);
	EXPECT_EQ(dev->ipv4_data, nullptr);
	EXPECT_EQ(conf("conf/eth0/forwarding"), "ERR -2");
	EXPECT_EQ(conf("neigh/eth0/ucast_solicit"), "ERR -2") << "gone with the record";
	// A usable MTU brings a fresh record, but the addresses lost on the way down do not return.
	EXPECT_EQ(dev_set_mtu(dev, 1500), 0);
	ASSERT_TRUE(dev->ipv4_data);
	EXPECT_TRUE(addrs(dev).empty());
	rtnl_unlock();

	for (auto label : {"eth0", "eth0:1", "eth0"}) {
		// Static so that it keeps counting between passes: each label gets a subnet of its own,
		// 10.0.1 to 10.0.3, and all three addresses are primaries.
		static u8 n = 1;
		std::string l(label);
		ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, n, 1), 24, 0, nl_attr(IFA_LABEL, l + std::string(1, '\0')))), 0);
		n++;
	}
	rtnl_lock();
	EXPECT_EQ(dev_change_name(dev, "wan"), 0);
	rtnl_unlock();
	// The first address takes the bare new name. The second keeps its ":1" suffix. The third had
	// no suffix to keep, so it gets its position in the list, ":3".
	EXPECT_EQ(addrs(dev), (std::vector<std::string>{"10.0.1.1/24 wan", "10.0.2.1/24 wan:1", "10.0.3.1/24 wan:3"}));
	EXPECT_EQ(conf("conf/wan/forwarding"), "0\n");
	EXPECT_EQ(conf("conf/eth0/forwarding"), "ERR -2");
	EXPECT_EQ(conf("neigh/wan/ucast_solicit"), "3\n");
	EXPECT_EQ(conf("neigh/eth0/ucast_solicit"), "ERR -2");
}

TEST_F(devinet, reserved_names_and_loopback)
{
	struct net_device *bad = alloc_netdev_mqs(0, "all", NAME_USER, krtnl_dev_setup, 1, 1);
	ASSERT_TRUE(bad);
	// "all" is a settings directory of its own under conf, so a device may not have that name.
	// After the failed registration the device still belongs to the caller and is freed here.
	EXPECT_EQ(register_netdev(bad), -EINVAL);
	free_netdev(bad);

	struct net_device *lo = init_net.loopback;
	ASSERT_TRUE(lo);
	rtnl_lock();
	// Loopback belongs to the namespace and not to the fixture, so an earlier test may have left
	// it up already.
	if (!(lo->flags & IFFLAG_UP))
		ASSERT_EQ(dev_open(lo, nullptr), 0);
	rtnl_unlock();
	// The test adds no address itself: bringing loopback up is what assigns this one.
	EXPECT_EQ(addrs(lo), (std::vector<std::string>{"127.0.0.1/8 lo"}));
	struct in_ifaddr *ifa = __in_dev_get_rtnl(lo)->ifa_list;
	EXPECT_EQ(ifa->ifa_scope, RT_SCOPE_HOST);
	EXPECT_TRUE(ifa->ifa_flags & IFADDR_PERMANENT);
	EXPECT_EQ(conf("conf/lo/disable_xfrm"), "1\n");
	EXPECT_EQ(__ip_dev_find(&init_net, ip(127, 0, 0, 1), false), lo);
}

/* ---- Queries ---- */

TEST_F(devinet, options_of_a_forwarded_packet_name_this_hosts_address_towards_it)
{
	struct net_device *a = add_dev("eth0");
	ASSERT_EQ(ack_error(newaddr(a, ip(10, 0, 0, 1), 24)), 0);
	// A route built by hand on the stack, so that direction and gateway can be varied without a
	// routing table.
	struct ipv4_route rt = {};
	rt.dst.dev = a;
	rt.rt_is_input = 1;
	struct sk_buff *skb = ktest_ipv4_packet(nullptr, 0, ip(10, 0, 0, 9), ip(192, 168, 77, 1), nullptr);
	ASSERT_NE(skb, nullptr);
	skb->dev = a;
	// Starts as a value no case expects, so a call that wrote nothing would be noticed.
	__be32 src = 0xffffffff;
	ip_rt_get_source((u8 *)&src, skb, &rt);
	EXPECT_EQ(ipstr(src), ipstr(ip(10, 0, 0, 1))) << "an input route: our address on its device";
	// No route back to the source: the address that suits the route's gateway, when it has one.
	ASSERT_EQ(ack_error(newaddr(a, ip(10, 7, 0, 1), 24)), 0);
	rt.rt_gw_family = AF_INET;
	rt.rt_gw4 = ip(10, 7, 0, 254);
	ip_rt_get_source((u8 *)&src, skb, &rt);
	EXPECT_EQ(ipstr(src), ipstr(ip(10, 7, 0, 1))) << "the gateway's subnet";
	rt.rt_gw_family = 0;
	rt.rt_gw4 = 0;
	ip_rt_get_source((u8 *)&src, skb, &rt);
	EXPECT_EQ(ipstr(src), ipstr(ip(10, 0, 0, 1))) << "without a gateway, the primary address";
	rt.rt_is_input = 0;
	ip_rt_get_source((u8 *)&src, skb, &rt);
	EXPECT_EQ(ipstr(src), ipstr(ip(10, 0, 0, 9))) << "an output route: the header's source";
	kfree_skb(skb);
}

TEST_F(devinet, source_selection_and_confirmation)
{
	struct net_device *a = add_dev("eth0"), *b = add_dev("eth1");
	ASSERT_EQ(ack_error(newaddr(a, ip(10, 0, 0, 1), 24)), 0);
	ASSERT_EQ(ack_error(newaddr(a, ip(10, 0, 0, 2), 24)), 0);
	ASSERT_EQ(ack_error(newaddr(a, ip(172, 16, 0, 1), 16, RT_SCOPE_LINK)), 0);
	ASSERT_EQ(ack_error(newaddr(b, ip(192, 168, 5, 1), 24)), 0);
	struct { struct net_device *dev; __be32 dst; int scope; __be32 want; } sel[] = {
		{a, ip(10, 0, 0, 9), RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)},
		{a, ip(172, 16, 3, 3), RT_SCOPE_LINK, ip(172, 16, 0, 1)},
		{a, ip(172, 16, 3, 3), RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)},
		{a, 0, RT_SCOPE_LINK, ip(172, 16, 0, 1)},
		{b, ip(8, 8, 8, 8), RT_SCOPE_UNIVERSE, ip(192, 168, 5, 1)},
	};
	for (auto &c : sel)
		EXPECT_EQ(ipstr(inet_select_addr(c.dev, c.dst, c.scope)), ipstr(c.want)) << ipstr(c.dst);

	// A device without addresses borrows the first usable one of the namespace.
	struct net_device *c = add_dev("eth2");
	__be32 borrowed = inet_select_addr(c, ip(1, 2, 3, 4), RT_SCOPE_UNIVERSE);
	// Which address is borrowed depends on the order of the devices, so only what must hold in any
	// order is checked.
	EXPECT_NE(borrowed, 0u);
	EXPECT_NE(borrowed, ip(172, 16, 0, 1)) << "never a link-scope address of another device";

	struct in_device *ia = __in_dev_get_rtnl(a);
	ASSERT_EQ(ack_error(newaddr(b, ip(10, 5, 0, 1), 24)), 0);
	struct in_device *ib = __in_dev_get_rtnl(b);
	struct { struct in_device *in_dev; __be32 dst, local; int scope; __be32 want; } conf_cases[] = {
		{ia, ip(10, 0, 0, 9), 0, RT_SCOPE_LINK, ip(10, 0, 0, 1)},
		{ia, ip(10, 0, 0, 9), ip(10, 0, 0, 2), RT_SCOPE_LINK, ip(10, 0, 0, 2)},
		{ia, ip(99, 0, 0, 9), 0, RT_SCOPE_LINK, 0},
		{nullptr, ip(192, 168, 5, 7), 0, RT_SCOPE_LINK, ip(192, 168, 5, 1)},
		{nullptr, 0, ip(10, 0, 0, 7), RT_SCOPE_HOST, 0},
		// A scope equal to the address's own is wide enough, for the first candidate and for the
		// one in the destination's subnet that replaces it.
		{ia, ip(10, 0, 0, 9), 0, RT_SCOPE_UNIVERSE, ip(10, 0, 0, 1)},
		{ib, ip(10, 5, 0, 9), 0, RT_SCOPE_UNIVERSE, ip(10, 5, 0, 1)},
	};
	for (auto &cc : conf_cases)
		EXPECT_EQ(ipstr(inet_confirm_addr(&init_net, cc.in_dev, cc.dst, cc.local, cc.scope)), ipstr(cc.want))
			<< ipstr(cc.dst) << " " << ipstr(cc.local);
	EXPECT_EQ(inet_addr_onlink(ia, ip(10, 0, 0, 200), ip(10, 0, 0, 3)), 1);
	EXPECT_EQ(inet_addr_onlink(ia, ip(10, 0, 0, 200), ip(10, 0, 1, 3)), 0);
}

/* ---- Settings ---- */

TEST_F(devinet, default_propagates_only_to_devices_that_never_set_it)
{
	// Three kinds of device: one left untouched, one whose own setting is written, and one that
	// gets an address. The last counts as configured too, and so keeps its 0 when the default
	// changes.
	struct net_device *fresh = add_dev("eth0"), *own = add_dev("eth1"), *configured = add_dev("eth2");
	ASSERT_EQ(set_conf("conf/eth1/rp_filter", "2"), 1);
	ASSERT_EQ(ack_error(newaddr(configured, ip(10, 0, 0, 1), 24)), 0);
	listen(RTNL_GROUP_IPV4_NETCONF);
	ASSERT_EQ(set_conf("conf/default/rp_filter", "1"), 1);
	EXPECT_EQ(conf("conf/eth0/rp_filter"), "1\n");
	EXPECT_EQ(conf("conf/eth1/rp_filter"), "2\n");
	EXPECT_EQ(conf("conf/eth2/rp_filter"), "0\n");
	auto msgs = nl_split(nl_recv(listener).data);
	ASSERT_EQ(msgs.size(), 1u);
	// 16 for the netlink header, 4 for the padded family header and 8 for each of the two
	// attributes.
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_len, 36u);
	auto a = parse(msgs[0], 20);
	EXPECT_EQ(a.order, (std::vector<int>{NETCONFA_IFINDEX, NETCONFA_RP_FILTER}));
	// Netconf messages use -2 as the index of "default" and -1 for "all". The change copied to
	// eth0 is not announced separately.
	EXPECT_EQ((int)u32_at(a.by_type[NETCONFA_IFINDEX]), -2);
	// A device made now starts from "default" with its marks.
	struct net_device *later = add_dev("eth3");
	EXPECT_EQ(ipv4_devconf_get(&__in_dev_get_rtnl(later)->cnf, IN4CONF_RP_FILTER), 1);
	EXPECT_TRUE(ipv4_devconf_is_marked(&__in_dev_get_rtnl(later)->cnf, IN4CONF_RP_FILTER));
	// "default" outlives this test's devices, and later ones would start from the changed value.
	ASSERT_EQ(set_conf("conf/default/rp_filter", "0"), 1);
	(void)fresh;
	(void)own;
}

TEST_F(devinet, forwarding_of_all_reaches_everything)
{
	struct net_device *d0 = add_dev("eth0"), *d1 = add_dev("eth1");
	listen(RTNL_GROUP_IPV4_NETCONF);
	{
		// The write is refused although the ids are root's, so owning the file is not enough. The
		// braces end the changed credentials before the next check.
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(set_conf("ip_forward", "1"), -EPERM);
	}
	EXPECT_EQ(conf("conf/all/forwarding"), "0\n");
	// A refused write must not announce anything either.
	EXPECT_EQ(nl_recv(listener).ret, -EAGAIN);

	int genid = rt_genid_ipv4(&init_net);
	ASSERT_EQ(set_conf("ip_forward", "1"), 1);
	// A new generation number makes cached routes stale, which is how the flush shows here.
	EXPECT_NE(rt_genid_ipv4(&init_net), genid);
	// Turning forwarding on also turns accept_redirects of "all" off, hence the one different
	// expectation.
	for (auto f : {"all/forwarding", "default/forwarding", "eth0/forwarding", "eth1/forwarding", "all/accept_redirects"})
		EXPECT_EQ(conf(std::string("conf/") + f), std::string(strcmp(f, "all/accept_redirects") ? "1\n" : "0\n")) << f;
	std::vector<int> indexes;
	for (nl_received r = nl_recv(listener); r.ret > 0; r = nl_recv(listener))
		for (auto &m : nl_split(r.data))
			indexes.push_back((int)u32_at(parse(m, 20).by_type[NETCONFA_IFINDEX]));
	// "all" and "default" are announced first, then the devices with an IPv4 record in the order
	// of the device list, loopback included if it has one.
	std::vector<int> want = {-1, -2};
	struct net_device *d;
	list_for_each_entry(d, &init_net.dev_list, ns_link)
		if (__in_dev_get_rtnl(d))
			want.push_back(d->ifindex);
	EXPECT_EQ(indexes, want);

	// The same value again: no notice, no flush.
	genid = rt_genid_ipv4(&init_net);
	ASSERT_EQ(set_conf("ip_forward", "1"), 1);
	EXPECT_EQ(rt_genid_ipv4(&init_net), genid);
	EXPECT_EQ(nl_recv(listener).ret, -EAGAIN);
	// Both settings belong to the namespace and would otherwise carry over into later tests.
	ASSERT_EQ(set_conf("ip_forward", "0"), 1);
	ASSERT_EQ(set_conf("conf/all/accept_redirects", "1"), 1);
	(void)d0;
	(void)d1;
}

TEST_F(devinet, flushing_settings_and_listing_order)
{
	add_dev("eth0");
	int genid = rt_genid_ipv4(&init_net);
	ASSERT_EQ(set_conf("conf/eth0/route_localnet", "1"), 1);
	EXPECT_NE(rt_genid_ipv4(&init_net), genid);
	// Writing this setting flushes routes but leaves no mark on the device, unlike rp_filter.
	EXPECT_FALSE(ipv4_devconf_is_marked(&__in_dev_get_rtnl(devs[0])->cnf, IN4CONF_ROUTE_LOCALNET));
	std::vector<std::string> names;
	for (auto &n : proc_test_list(mnt, "sys/net/ipv4/conf/eth0"))
		if (n != "." && n != "..")
			names.push_back(n);
	EXPECT_EQ(names.size(), 33u);
	EXPECT_EQ(conf("conf/eth0/igmpv2_unsolicited_report_interval"), "10000\n");
	EXPECT_EQ(conf("conf/default/accept_source_route"), "1\n");
	EXPECT_EQ(conf("conf/all/accept_source_route"), "0\n");
}

// Declared ahead because the next test needs it and the definition stands further down.
std::string family4();

TEST_F(devinet, link_attribute_and_netconf_requests)
{
	struct net_device *dev = add_dev("eth0");
	// Wraps a single setting, with value 1, the way link requests carry it: the setting's number
	// is the attribute type inside the nest.
	auto conf_attr = [](int type) {
		return nl_attr(INET_LINK_CONF | NLA_F_NESTED, nl_attr((u16)type, nl_u32(1)));
	};
	// Setting numbers run from 1 to 33, so 34 is the first one out of range.
	std::string bad = nl_attr(2, conf_attr(34));
	std::string good = nl_attr(2, conf_attr(IN4CONF_RP_FILTER));
	// Through a link request: refused as a whole before any setting moves.
	struct ifinfomsg ifm = {};
	ifm.ifi_index = dev->ifindex;
	// The valid setting stands before the invalid one on purpose: if settings were applied while
	// being checked, accept_local would already be 1 when the request is refused.
	std::string setlink = raw(&ifm, sizeof(ifm)) +
			      nl_attr(LA_AF_SPEC | NLA_F_NESTED, nl_attr(2 | NLA_F_NESTED, nl_attr(INET_LINK_CONF | NLA_F_NESTED,
							      nl_attr(IN4CONF_ACCEPT_LOCAL, nl_u32(1)) + nl_attr(34, nl_u32(1)))));
	EXPECT_EQ(ack_error(ask(RTM_SETLINK, 0, setlink)), -EINVAL);
	EXPECT_EQ(conf("conf/eth0/accept_local"), "0\n");
	setlink = raw(&ifm, sizeof(ifm)) + nl_attr(LA_AF_SPEC | NLA_F_NESTED, nl_attr(2 | NLA_F_NESTED, conf_attr(IN4CONF_ACCEPT_LOCAL)));
	EXPECT_EQ(ack_error(ask(RTM_SETLINK, 0, setlink)), 0);
	EXPECT_EQ(conf("conf/eth0/accept_local"), "1\n");
	EXPECT_EQ(inet_validate_link_af(dev, (const struct nlattr *)bad.data(), nullptr), -EINVAL);
	EXPECT_EQ(inet_validate_link_af(dev, (const struct nlattr *)good.data(), nullptr), 0);
	rtnl_lock();
	EXPECT_EQ(inet_set_link_af(dev, (const struct nlattr *)good.data(), nullptr), 0);
	rtnl_unlock();
	EXPECT_EQ(conf("conf/eth0/rp_filter"), "1\n");
	// 4 bytes of attribute header and 33 settings of 4 bytes each.
	EXPECT_EQ(inet_get_link_af_size(dev, 0), 136u);

	std::string m = ask(RTM_GETNETCONF, 0, family4() + nl_attr(NETCONFA_IFINDEX, nl_u32((u32)-2)));
	ASSERT_EQ(nl_hdr(m).nlmsg_type, RTM_NEWNETCONF);
	// 20 bytes of headers and seven attributes of 8 bytes each.
	EXPECT_EQ(nl_hdr(m).nlmsg_len, 76u);
	EXPECT_EQ(parse(m, 20).order, (std::vector<int>{1, 2, 3, 4, 8, 5, 6}));

	// From here on the socket has its requests checked strictly; the refusals below and the
	// filtering by index depend on it.
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	auto msgs = dump(RTM_GETNETCONF, family4() + nl_attr(NETCONFA_IFINDEX, nl_u32(1)));
	EXPECT_EQ(done_error(msgs.back()), -EINVAL);
	EXPECT_EQ(done_text(msgs.back()), "ipv4: Invalid data after header in netconf dump request");
	msgs = dump(RTM_GETNETCONF, family4());
	// "all" and "default" close the dump just before the DONE message, so they are looked up from
	// the end, however many devices come first.
	ASSERT_GE(msgs.size(), 3u);
	EXPECT_EQ((int)u32_at(parse(msgs[msgs.size() - 3], 20).by_type[NETCONFA_IFINDEX]), -1);
	EXPECT_EQ((int)u32_at(parse(msgs[msgs.size() - 2], 20).by_type[NETCONFA_IFINDEX]), -2);
	m = ask(RTM_GETNETCONF, 0, family4() + nl_attr(NETCONFA_IFINDEX, nl_u32(1)) +
				     nl_attr(NETCONFA_FORWARDING, nl_u32(1)));
	EXPECT_EQ(ack_text(m), "ipv4: Unsupported attribute in netconf get request");

	msgs = dump(RTM_GETADDR, ifaddr_hdr(0, 0, RT_SCOPE_HOST));
	EXPECT_EQ(done_error(msgs.back()), -EINVAL);
	EXPECT_EQ(done_text(msgs.back()), "ipv4: Invalid values in header for address dump request");
	ASSERT_EQ(ack_error(newaddr(dev, ip(10, 0, 0, 1), 24)), 0);
	msgs = dump(RTM_GETADDR, ifaddr_hdr(dev->ifindex, 0));
	// The filter leaves a single address and the DONE message, and the flag tells the reader that
	// the dump is not complete.
	ASSERT_EQ(msgs.size(), 2u);
	EXPECT_EQ(describe(msgs[0]), "new 10.0.0.1/24");
	EXPECT_EQ(nl_hdr(msgs[0]).nlmsg_flags & NLM_F_DUMP_FILTERED, NLM_F_DUMP_FILTERED);
}

/* ---- Ioctls ---- */

std::string family4() { return std::string("\x02\0\0\0", 4); }

// Lays an IPv4 socket address over the request's address field. The name is copied with its
// terminator and must fit into ifr_name.
struct ifreq make_req(const char *name, __be32 addr, unsigned short family = 2)
{
	struct ifreq r = {};
	memcpy(r.ifr_name, name, strlen(name) + 1);
	auto *sin = (struct sockaddr_in *)&r.ifr_addr;
	sin->sin_family = family;
	sin->sin_addr.s_addr = addr;
	return r;
}

__be32 req_addr(const struct ifreq &r) { return ((const struct sockaddr_in *)&r.ifr_addr)->sin_addr.s_addr; }

TEST_F(devinet, interface_address_ioctls)
{
	struct net_device *bc = add_dev("eth0"), *p2p = add_dev("ppp0", IFFLAG_POINTOPOINT);
	struct ifreq r = make_req("eth0", ip(224, 0, 0, 1));
	EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), -EINVAL);
	r = make_req("eth0", ip(10, 1, 2, 3));
	ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
	struct in_ifaddr *ifa = __in_dev_get_rtnl(bc)->ifa_list;
	// The old interface passes no prefix, so it comes from the address class: 10.x is class A and
	// gets /8, with the broadcast derived from it.
	EXPECT_EQ(ifa->ifa_prefixlen, 8);
	EXPECT_EQ(ipstr(ifa->ifa_mask), "255.0.0.0");
	EXPECT_EQ(ipstr(ifa->ifa_broadcast), "10.255.255.255");
	r = make_req("ppp0", ip(10, 1, 2, 3));
	ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
	ifa = __in_dev_get_rtnl(p2p)->ifa_list;
	// A point-to-point device gets a host prefix and no broadcast, whatever the class.
	EXPECT_EQ(ifa->ifa_prefixlen, 32);
	EXPECT_EQ(ifa->ifa_broadcast, 0u);

	// The mask has ones after a zero, so it corresponds to no prefix length.
	r = make_req("eth0", ip(255, 0, 255, 0));
	EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &r), -EINVAL);
	r = make_req("eth0", ip(255, 255, 0, 0));
	ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &r), 0);
	ifa = __in_dev_get_rtnl(bc)->ifa_list;
	EXPECT_EQ(ifa->ifa_prefixlen, 16);
	EXPECT_EQ(ipstr(ifa->ifa_broadcast), "10.1.255.255") << "the broadcast follows the mask";
	// Down to /30 the broadcast follows; a /31 has none to follow.
	struct { __be32 mask; const char *broadcast; } masks[] = {
		{ip(255, 255, 255, 252), "10.1.2.3"},
		{ip(255, 255, 0, 0), "10.1.255.255"},
		{ip(255, 255, 255, 254), "10.1.255.255"},
		{ip(255, 255, 0, 0), "10.1.255.255"},
	};
	for (auto &m : masks) {
		r = make_req("eth0", m.mask);
		ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFNETMASK, &r), 0);
		ifa = __in_dev_get_rtnl(bc)->ifa_list;
		EXPECT_EQ(ipstr(ifa->ifa_broadcast), m.broadcast) << ipstr(m.mask);
	}

	// An alias, then the gets.
	r = make_req("eth0:1", ip(192, 168, 0, 1));
	// The part after the colon makes a label, not a device: the address goes to eth0. 192.168.x is
	// class C, hence the /24 mask read below.
	ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), 0);
	struct { unsigned int cmd; const char *name; const char *want; } gets[] = {
		{SIOCGIFADDR, "eth0:1", "192.168.0.1"},
		{SIOCGIFNETMASK, "eth0:1", "255.255.255.0"},
		{SIOCGIFBRDADDR, "eth0", "10.1.255.255"},
		{SIOCGIFDSTADDR, "eth0", "10.1.2.3"},
	};
	for (auto &g : gets) {
		// Family 0 leaves the address out of the lookup, so the name alone selects the entry. eth0
		// has no separate peer, so asking for its destination gives its own address.
		r = make_req(g.name, 0, 0);
		ASSERT_EQ(devinet_ioctl(&init_net, g.cmd, &r), 0) << g.name;
		EXPECT_EQ(ipstr(req_addr(r)), g.want) << g.name;
	}
	// The device exists but no address carries the label, which is a different error from an
	// unknown device.
	r = make_req("eth0:7", 0, 0);
	EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &r), -EADDRNOTAVAIL);
	r = make_req("nosuch", 0, 0);
	EXPECT_EQ(devinet_ioctl(&init_net, SIOCGIFADDR, &r), -ENODEV);
	r = make_req("eth0", ip(10, 0, 0, 1), 10);
	EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), -EINVAL);
	{
		as_user nobody(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		r = make_req("eth0", ip(10, 0, 0, 1));
		EXPECT_EQ(devinet_ioctl(&init_net, SIOCSIFADDR, &r), -EPERM);
	}

	// Taking an alias down deletes it.
	r = make_req("eth0:1", 0, 0);
	// The flags share storage with the address in the request, so they are set after make_req has
	// filled it. Without the up flag this takes the alias down.
	r.ifr_flags = 0;
	ASSERT_EQ(devinet_ioctl(&init_net, SIOCSIFFLAGS, &r), 0);
	EXPECT_EQ(addrs(bc), (std::vector<std::string>{"10.1.2.3/16 eth0"}));

	rtnl_lock();
	// A null buffer asks only for the space needed: one ifreq per address, and a single address is
	// left after the alias is gone.
	EXPECT_EQ(inet_gifconf(bc, nullptr, 0, sizeof(struct ifreq)), (int)sizeof(struct ifreq));
	rtnl_unlock();
}

} // namespace
