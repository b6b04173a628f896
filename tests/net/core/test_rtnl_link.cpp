// Link change, creation and deletion requests and link statistics
// messages, sent over a routing socket against devices of the test-only
// kind "zt": what each request changes, the order in which it stops, its
// texts, and the notifications it causes.
#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kmodule_requests.h"
#include "support/krtnl.h"
#include "support/ktask.h"
#include <zelvo/err.h>
#include <zelvo/user_namespace.h>
#include "support/zt_link.h"
#include "support/kwarn.h"
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>

namespace {

/* ---- Building requests ---- */

std::string ifinfo(int index = 0, u32 flags = 0, u32 change = 0)
{
	// Zeroing the struct leaves the family at 0. flags and change work as a pair: change picks the
	// bits and flags gives their new values, so ifinfo(i, IFFLAG_UP, IFFLAG_UP) brings device i
	// up.
	struct ifinfomsg ifm = {};
	ifm.ifi_index = index;
	ifm.ifi_flags = flags;
	ifm.ifi_change = change;
	return std::string((const char *)&ifm, sizeof(ifm));
}

// The closing zero byte is part of the payload, so "zta" travels as 4 bytes.
std::string a_str(u16 type, const std::string &s) { return nl_attr(type, s + std::string(1, '\0')); }
std::string a_u32(u16 type, u32 v) { return nl_attr(type, nl_u32(v)); }
std::string a_u8(u16 type, u8 v) { return nl_attr(type, std::string(1, (char)v)); }
std::string a_nest(u16 type, const std::string &inner) { return nl_attr(type | NLA_F_NESTED, inner); }
std::string a_kind(const char *kind, const std::string &data = "")
{
	// data is appended inside the link-info nest behind the kind, so it has to be encoded already,
	// as in a_nest(LI_DATA, ...). An empty string adds nothing.
	return a_nest(LA_LINKINFO, a_str(LI_KIND, kind) + data);
}

std::string stats_hdr(u32 ifindex, u32 mask, u8 family = 0, u8 pad1 = 0)
{
	// family and pad1 default to 0, which is what the header checks demand. request_refusals
	// passes 7 and 1 for them to provoke two of the refusals.
	struct if_stats_msg h = {};
	h.family = family;
	h.pad1 = pad1;
	h.ifindex = ifindex;
	h.filter_mask = mask;
	return std::string((const char *)&h, sizeof(h));
}

/* ---- Reading answers ---- */

struct link_test : ::testing::Test {
	// Requests and their answers use s, which joins no group, so notifications cannot mix with the
	// answers. mon hears the link group and stats_mon the statistics group; notes() drains either
	// of them.
	struct socket *s = nullptr, *mon = nullptr, *stats_mon = nullptr;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		krtnl_boot();
		// stats_test inherits this function, so it runs once for each of the two suites. The flag
		// skips the second registration, which would return -EEXIST, as kind_registry shows.
		static bool registered;
		if (!registered) {
			ASSERT_EQ(zt_link_register(), 0);
			registered = true;
		}
	}
	void SetUp() override
	{
		host_user_reset();
		// creation_by_kind compares the whole list of module requests, so entries from an earlier
		// test would make it fail.
		ktest_module_requests.clear();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		mon = nl_open(0);
		// bind takes a bit mask in which group n is bit n - 1, while the join option used for
		// stats_mon takes the group number itself.
		ASSERT_EQ(nl_bind(mon, 0, 1u << (RTNL_GROUP_LINK - 1)), 0);
		stats_mon = nl_open(0);
		ASSERT_EQ(nl_bind(stats_mon, 0, 0), 0);
		ASSERT_EQ(nl_setopt(stats_mon, NLSO_JOIN_GROUP, RTNL_GROUP_STATS), 0);
	}
	void TearDown() override
	{
		// Whatever a test left behind goes, kind or not.
		rtnl_lock();
		struct net_device *dev, *aux;
		LIST_HEAD(kill);
		// The devices of the test kind are queued first and unregistered together under one hold
		// of the lock. The _safe walk fetches the next entry beforehand, so the current one may
		// leave the list. Only init_net is walked, so a device moved to another namespace has to
		// be removed by its own test.
		list_for_each_entry_safe(dev, aux, &init_net.dev_list, ns_link) {
			if (zt_priv_of(dev))
				unregister_netdevice_queue(dev, &kill);
		}
		unregister_netdevice_many(&kill);
		rtnl_unlock();
		// These devices have no kind, so the walk above passes them over.
		for (auto *d : plain)
			krtnl_dev_destroy(d);
		sock_release(s);
		sock_release(mon);
		sock_release(stats_mon);
	}
	// TearDown destroys what is pushed here, so a test must not destroy such a device itself.
	std::vector<struct net_device *> plain;

	krtnl_answer ask(u16 type, u16 flags, const std::string &payload)
	{
		// The request and acknowledgement bits are added here, so callers pass only the extra
		// flags. Asking for an acknowledgement makes a successful change answer too, with err 0.
		EXPECT_GT(nl_send(s, nl_msg(type, flags | NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true, 0, 0), 0);
		return krtnl_read_answer(s);
	}
	int create(const std::string &attrs, u16 flags = NLM_F_CREATE | NLM_F_EXCL, int index = 0)
	{
		// The kind goes last, behind the caller's encoded attributes. With the default flags a
		// name already in use gives -EEXIST; passing other flags replaces both defaults rather
		// than adding to them.
		return ask(RTM_LINK_NEW, flags, ifinfo(index) + attrs + a_kind("zt")).err;
	}
	struct net_device *dev(const char *name)
	{
		rtnl_lock();
		// Only init_net is searched, so a device that has moved away is not found. The pointer is
		// used after the lock is dropped, which holds only as long as the test does not delete the
		// device.
		struct net_device *d = __dev_get_by_name(&init_net, name);
		rtnl_unlock();
		return d;
	}
	int setlink(const std::string &payload) { return ask(RTM_SETLINK, 0, payload).err; }
	// The link messages the monitor got since the last call.
	std::vector<std::string> notes(struct socket *on = nullptr)
	{
		std::vector<std::string> out;
		// Reading goes on until a receive returns nothing more, so a call also empties the queue.
		// One buffer can hold several messages, hence the split. Calling it and ignoring the
		// result discards old notifications before a count.
		for (nl_received r = nl_recv(on ? on : mon); r.ret > 0; r = nl_recv(on ? on : mon))
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		return out;
	}
	struct net_device *zt_up(const char *name)
	{
		EXPECT_EQ(create(a_str(LA_IFNAME, name)), 0);
		struct net_device *d = dev(name);
		EXPECT_TRUE(d);
		EXPECT_EQ(setlink(ifinfo(d->ifindex, IFFLAG_UP, IFFLAG_UP)), 0);
		// Creation and bringing the device up both cause link notifications. Dropping them here
		// lets the caller count from zero. The statistics socket is not drained.
		notes();
		return d;
	}
};

/* ---- Changes ---- */

TEST_F(link_test, a_name_renames_only_a_device_named_by_index)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "zta")), 0);
	struct net_device *d = dev("zta");
	ASSERT_TRUE(d);
	// Found by the name: the name is not a new one.
	EXPECT_EQ(setlink(ifinfo(0) + a_str(LA_IFNAME, "zta") + a_u32(LA_MTU, 1400)), 0);
	EXPECT_EQ(d->mtu, 1400u);
	EXPECT_STREQ(d->name, "zta");
	// With an index in the header the device is already identified, so the name attribute is taken
	// as the new name.
	EXPECT_EQ(setlink(ifinfo(d->ifindex) + a_str(LA_IFNAME, "ztb")), 0);
	EXPECT_STREQ(d->name, "ztb");
	// Without an index the name has to find a device, so an unknown one gives -ENODEV. With
	// neither index nor name there is nothing to look up, and the result is -EINVAL.
	EXPECT_EQ(setlink(ifinfo(0) + a_str(LA_IFNAME, "nosuch")), -ENODEV);
	EXPECT_EQ(setlink(ifinfo(0)), -EINVAL);
}

TEST_F(link_test, segmentation_limits_and_their_refusals)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztg")), 0);
	struct net_device *d = dev("ztg");
	ASSERT_TRUE(d);
	const int idx = d->ifindex;

	// Above the legacy limit the IPv4 limit stays; at or below it follows.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u32(LA_GSO_MAX_SIZE, 70000)), 0);
	EXPECT_EQ(d->gso_max_size, 70000u);
	EXPECT_EQ(d->gso_ipv4_max_size, 65536u);
	// 70000 was above 65536, so the IPv4 limit kept its 65536. 60000 is below it, so this one
	// attribute sets both limits to 60000. The receive limit of 40000 below carries its IPv4 twin
	// along in the same way.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u32(LA_GSO_MAX_SIZE, 60000)), 0);
	EXPECT_EQ(d->gso_max_size, 60000u);
	EXPECT_EQ(d->gso_ipv4_max_size, 60000u);
	EXPECT_EQ(setlink(ifinfo(idx) + a_u32(LA_GRO_MAX_SIZE, 40000)), 0);
	EXPECT_EQ(d->gro_ipv4_max_size, 40000u);

	// Each entry is one bad attribute that is appended to an otherwise valid MTU change. The two
	// address entries carry 4 and 2 bytes where the device has 6. An empty text means that the
	// refusal comes with an error code only.
	const struct {
		std::string attr;
		int err;
		const char *text;
	} refused[] = {
		{nl_attr(LA_ADDRESS, std::string("\x02\0\0\x01", 4)), -EINVAL, ""},
		{nl_attr(LA_BROADCAST, std::string("\xff\xff", 2)), -EINVAL, ""},
		{a_u32(LA_GSO_MAX_SIZE, 300000), -EINVAL, "too big gso_max_size"},
		{a_u32(LA_GSO_MAX_SEGS, 65536), -EINVAL, "too big gso_max_segs"},
		{a_u32(LA_GRO_MAX_SIZE, 524281), -EINVAL, "too big gro_max_size"},
		{a_u32(LA_GSO_IPV4_MAX_SIZE, 300000), -EINVAL, "too big gso_ipv4_max_size"},
		{a_u32(LA_GRO_IPV4_MAX_SIZE, 524281), -EINVAL, "too big gro_ipv4_max_size"},
		{a_nest(LA_AF_SPEC, a_nest(99, "")), -EAFNOSUPPORT, ""},
	};
	// dev_addr is the device's live address, so a copy is needed to show afterwards that the
	// refused short address left no byte changed.
	u8 addr[6];
	memcpy(addr, d->dev_addr, 6);
	for (const auto &c : refused) {
		// The MTU of the same request is not applied: validation comes first.
		krtnl_answer a = ask(RTM_SETLINK, 0, ifinfo(idx) + a_u32(LA_MTU, 1300) + c.attr);
		EXPECT_EQ(a.err, c.err) << c.text;
		EXPECT_EQ(a.text, c.text);
		EXPECT_EQ(d->mtu, 1500u);
	}
	EXPECT_EQ(memcmp(d->dev_addr, addr, 6), 0);
}

TEST_F(link_test, a_late_failure_keeps_earlier_changes_and_warns)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztm")), 0);
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztn")), 0);
	struct net_device *d = dev("ztm"), *other = dev("ztn");
	ASSERT_TRUE(d && other);
	// ztn is no master: it refuses ports.
	EXPECT_EQ(setlink(ifinfo(d->ifindex) + a_u32(LA_MTU, 1300) + a_u32(LA_MASTER, other->ifindex)), -EOPNOTSUPP);
	// The MTU is applied before the master is looked at, so 1300 stays although the request as a
	// whole failed. Having changed something before the failure is what brings up the warning
	// below.
	EXPECT_EQ(d->mtu, 1300u);
	EXPECT_TRUE(log.contains("A link change request failed with some changes committed already. Interface ztm may "
				 "have been left with an inconsistent configuration, please check."));
	// An index that belongs to no device gives -EINVAL, unlike the -EOPNOTSUPP of an existing
	// device that takes no ports.
	EXPECT_EQ(setlink(ifinfo(d->ifindex) + a_u32(LA_MASTER, 999999)), -EINVAL);
}

TEST_F(link_test, state_notifications_only_for_changes)
{
	struct net_device *d = zt_up("ztl");
	const int idx = d->ifindex;

	// Writing the mode the device already has succeeds but is no change, so no notification
	// follows. The next request does change it and causes exactly one.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_LINKMODE, d->link_mode)), 0);
	EXPECT_EQ(notes().size(), 0u);
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_LINKMODE, LINK_MODE_DORMANT)), 0);
	EXPECT_EQ(notes().size(), 1u);

	// A device that says it is dormant does not become up on request.
	rtnl_lock();
	set_bit(STATE_DORMANT, &d->state_bits);
	// The state bit and the operational state are both set by hand, so that the device looks
	// consistently dormant before the request arrives.
	d->operstate = OPER_DORMANT;
	rtnl_unlock();
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_OPERSTATE, OPER_UP)), 0);
	EXPECT_EQ(d->operstate, OPER_DORMANT);
	rtnl_lock();
	clear_bit(STATE_DORMANT, &d->state_bits);
	rtnl_unlock();
	// operstate is still OPER_DORMANT here and only the bit has been cleared. That the same
	// request now works shows that the bit was what held it back.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_OPERSTATE, OPER_UP)), 0);
	EXPECT_EQ(d->operstate, OPER_UP);
	// Nothing but up, dormant and testing is taken.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_OPERSTATE, OPER_DOWN)), 0);
	// The request returned 0 although it had no effect, so only the device's state tells that the
	// value was ignored.
	EXPECT_EQ(d->operstate, OPER_UP);
}

TEST_F(link_test, protocol_down_with_reasons)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztp")), 0);
	struct net_device *d = dev("ztp");
	const int idx = d->ifindex;

	// The mask picks the reason bits to change and the value gives their new state: mask 0x4 with
	// value 0x4 sets the bit, and the same mask with value 0 clears it further down.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_PROTO_DOWN, 1) +
			  a_nest(LA_PROTO_DOWN_REASON, a_u32(PDR_MASK, 0x4) + a_u32(PDR_VALUE, 0x4))),
		  0);
	EXPECT_TRUE(d->proto_down);
	EXPECT_EQ(d->proto_down_reason, 0x4u);
	// Reason 0x4 is still active, so protodown cannot be switched off alone. The refusal leaves
	// the state on.
	krtnl_answer a = ask(RTM_SETLINK, 0, ifinfo(idx) + a_u8(LA_PROTO_DOWN, 0));
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.text, "Cannot clear protodown, active reasons");
	EXPECT_TRUE(d->proto_down);
	// A mask without a value does not say what the chosen bits should become, so it is refused.
	a = ask(RTM_SETLINK, 0, ifinfo(idx) + a_nest(LA_PROTO_DOWN_REASON, a_u32(PDR_MASK, 0x4)));
	EXPECT_EQ(a.text, "Invalid protodown reason value");
	// Clearing the reason and the state in one request works.
	EXPECT_EQ(setlink(ifinfo(idx) + a_u8(LA_PROTO_DOWN, 0) +
			  a_nest(LA_PROTO_DOWN_REASON, a_u32(PDR_MASK, 0x4) + a_u32(PDR_VALUE, 0))),
		  0);
	EXPECT_FALSE(d->proto_down);

	rtnl_lock();
	// The ability is a flag of the device. Taking it away stands for a device that lacks the
	// feature; nothing restores it, since TearDown removes the device.
	d->priv_flags &= ~PRIV_CHANGE_PROTO_DOWN;
	rtnl_unlock();
	a = ask(RTM_SETLINK, 0, ifinfo(idx) + a_u8(LA_PROTO_DOWN, 1));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.text, "Protodown not supported by device");
}

TEST_F(link_test, refusals_before_anything_is_touched)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztx")), 0);
	struct net_device *d = dev("ztx");
	const int idx = d->ifindex;

	// Two XDP modes at once; then reports that only the kernel writes.
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_XDP, a_u32(LX_FD, 3) + a_u32(LX_FLAGS, 0x6))), -EINVAL);
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_XDP, a_u8(LX_ATTACHED, 1))), -EINVAL);
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_XDP, a_u32(LX_FD, 3) + a_u32(LX_FLAGS, 0x10))), -EINVAL);
	// Detaching nothing is fine.
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_XDP, a_u32(LX_FD, (u32)-1))), 0);

	// Both attributes name a target namespace. Giving two is refused even though either one alone
	// could identify it.
	krtnl_answer a = ask(RTM_SETLINK, 0, ifinfo(idx) + a_u32(LA_NETNS_PID, 1) + a_u32(LA_TARGET_NETNSID, 0));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "multiple netns identifying attributes specified");
	// 8 bytes are half of the 16-byte link header.
	a = ask(RTM_SETLINK, 0, std::string(8, '\0'));
	EXPECT_EQ(a.text, "Invalid header length");
	// Drivers without the optional operations.
	EXPECT_EQ(setlink(ifinfo(idx) + nl_attr(LA_MAP, std::string(32, '\0'))), -EOPNOTSUPP);
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_PORT_SELF, "")), -EOPNOTSUPP);
	struct lv_mac mac = {};
	EXPECT_EQ(setlink(ifinfo(idx) +
			  a_nest(LA_VFINFO_LIST, a_nest(LV_INFO, nl_attr(LV_MAC, std::string((char *)&mac, sizeof(mac)))))),
		  -EOPNOTSUPP);
	// An entry with nothing in it is malformed and gives -EINVAL, while the well-formed MAC entry
	// above gets as far as finding that the driver has no operation for it.
	EXPECT_EQ(setlink(ifinfo(idx) + a_nest(LA_VFINFO_LIST, a_nest(LV_INFO, ""))), -EINVAL);
	EXPECT_EQ(d->mtu, 1500u);
}

TEST_F(link_test, a_device_moves_to_the_namespace_of_an_id)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztmv")), 0);
	struct net_device *d = dev("ztmv");
	// The test owns this reference and gives it back with net_release() after the moved device is
	// gone.
	struct net_namespace *peer = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(peer));
	// The id is the number by which init_net knows the peer. It is the only one allocated here, so
	// id + 1 names no namespace.
	int id = peernet2id_alloc(&init_net, peer, GFP_KERNEL);
	ASSERT_GE(id, 0);
	EXPECT_EQ(setlink(ifinfo(d->ifindex) + a_u32(LA_TARGET_NETNSID, (u32)id + 1)), -EINVAL) << "no such id";
	EXPECT_EQ(dev_net(d), &init_net);
	// Moved under a new name and index.
	EXPECT_EQ(setlink(ifinfo(d->ifindex) + a_u32(LA_TARGET_NETNSID, (u32)id) + a_str(LA_IFNAME, "ztin") +
			  a_u32(LA_NEW_IFINDEX, 77)),
		  0);
	// The move keeps the same device object, so d stays usable. Only its namespace, name and index
	// change.
	EXPECT_EQ(dev_net(d), peer);
	EXPECT_STREQ(d->name, "ztin");
	EXPECT_EQ(d->ifindex, 77);
	EXPECT_FALSE(dev("ztmv"));
	rtnl_lock();
	// TearDown walks init_net alone and would miss this device, so it is unregistered here, before
	// the namespace is released.
	unregister_netdevice(d);
	rtnl_unlock();
	net_release(peer);
	// Running the tasks a few times lets deferred work finish before the next test begins.
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
}

TEST_F(link_test, port_data_goes_to_the_masters_kind)
{
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztmaster")), 0);
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztport")), 0);
	struct net_device *m = dev("ztmaster"), *p = dev("ztport");
	// This switch makes the device accept ports. Without it a request naming it as master ends in
	// -EOPNOTSUPP, as with ztn in a_late_failure_keeps_earlier_changes_and_warns.
	zt_priv_of(m)->master = true;
	EXPECT_EQ(setlink(ifinfo(p->ifindex) + a_u32(LA_MASTER, m->ifindex)), 0);
	rtnl_lock();
	EXPECT_EQ(netdev_master_upper_dev_get(p), m);
	rtnl_unlock();
	// The request names the port, but its port data is handled by the kind of its master, which
	// stores the weight 9 in the port's private data.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(p->ifindex) + a_nest(LA_LINKINFO, a_nest(LI_SLAVE_DATA, a_u32(ZT_P_WEIGHT, 9))))
			  .err,
		  0);
	EXPECT_EQ(zt_priv_of(p)->port_weight, 9u);
	// Index 0 only removes the port.
	EXPECT_EQ(setlink(ifinfo(p->ifindex) + a_u32(LA_MASTER, 0)), 0);
	rtnl_lock();
	EXPECT_FALSE(netdev_master_upper_dev_get(p));
	rtnl_unlock();
	// With the master gone there is no kind left to take port data, so even an empty nest is
	// refused.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(p->ifindex) + a_nest(LA_LINKINFO, a_nest(LI_SLAVE_DATA, ""))).err,
		  -EOPNOTSUPP);
}

/* ---- Kinds, creation and deletion ---- */

TEST_F(link_test, kind_registry)
{
	ktest_expect_warning("net/core/rtnetlink.cpp:");
	EXPECT_EQ(zt_link_register(), -EEXIST);
	struct rtnl_link_ops wide = {};
	wide.kind = "wide";
	// A maxtype of 51 is refused. The lookup below has to find nothing, because wide lives on the
	// stack and a registered entry would outlast it.
	wide.maxtype = 51;
	EXPECT_EQ(rtnl_link_register(&wide), -EINVAL);
	EXPECT_FALSE(rtnl_link_kind_find("wide"));
	// The kind has set-up but no delete hook of its own: the default one deletes.
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztd")), 0);
	EXPECT_TRUE(rtnl_link_kind_find("zt")->dellink);
	// Deletion finds its device as a change does: by index or name. The second attempt finds
	// nothing and gives -ENODEV, and a request with neither gives -EINVAL.
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_str(LA_IFNAME, "ztd")).err, 0);
	EXPECT_FALSE(dev("ztd"));
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_str(LA_IFNAME, "ztd")).err, -ENODEV);
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0)).err, -EINVAL);
}

TEST_F(link_test, new_link_on_an_existing_device)
{
	// Both devices join group 5 so that a single request can later change them together.
	ASSERT_EQ(create(a_str(LA_IFNAME, "zte") + a_u32(LA_GROUP, 5)), 0);
	ASSERT_EQ(create(a_str(LA_IFNAME, "ztf") + a_u32(LA_GROUP, 5)), 0);
	struct net_device *d = dev("zte");
	// create() sends the exclusive flag, so an existing name gives -EEXIST. Asking for replacement
	// instead is not supported and gives -EOPNOTSUPP.
	EXPECT_EQ(create(a_str(LA_IFNAME, "zte")), -EEXIST);
	EXPECT_EQ(create(a_str(LA_IFNAME, "zte"), NLM_F_REPLACE), -EOPNOTSUPP);
	// The kind's own data goes to its change hook.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(0) + a_str(LA_IFNAME, "zte") + a_kind("zt", a_nest(LI_DATA, a_u32(ZT_A_VALUE, 42)))).err, 0);
	EXPECT_EQ(zt_priv_of(d)->value, 42u);
	// A count of 1 shows that neither refused create() above reached the change hook.
	EXPECT_EQ(zt_priv_of(d)->changelinks, 1u);
	// Kind data for another kind is refused.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(0) + a_str(LA_IFNAME, "zte") + a_kind("other", a_nest(LI_DATA, ""))).err,
		  -EOPNOTSUPP);

	// Without NLM_F_CREATE: a missing name, or a group's members.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(0) + a_str(LA_IFNAME, "nosuch")).err, -ENODEV);
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(0) + a_u32(LA_MTU, 1234)).err, -ENODEV);
	// Without index or name the group selects the devices. Both members get the MTU, while lo,
	// which is not in group 5, keeps its own.
	EXPECT_EQ(ask(RTM_LINK_NEW, 0, ifinfo(0) + a_u32(LA_GROUP, 5) + a_u32(LA_MTU, 1234)).err, 0);
	EXPECT_EQ(dev("zte")->mtu, 1234u);
	EXPECT_EQ(dev("ztf")->mtu, 1234u);
	EXPECT_EQ(dev("lo")->mtu == 1234u, false);
	krtnl_answer a = ask(RTM_LINK_NEW, 0, ifinfo(-1));
	EXPECT_EQ(a.text, "ifindex can't be negative");
}

TEST_F(link_test, creation_by_kind)
{
	// A kind nobody registered: one module request, then the refusal.
	krtnl_answer a = ask(RTM_LINK_NEW, NLM_F_CREATE, ifinfo(0) + a_kind("nosuchkind"));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.text, "Unknown device type");
	// Comparing the whole list shows that exactly one module was asked for, named by the prefix
	// "rtnl-link-" and the kind.
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"rtnl-link-nosuchkind"});
	EXPECT_EQ(ask(RTM_LINK_NEW, NLM_F_CREATE, ifinfo(0) + a_str(LA_IFNAME, "x") + nl_attr(LA_MAP, std::string(32, '\0')) + a_kind("zt")).err, -EOPNOTSUPP);

	// Unnamed: the kind and the first free number; created up as asked, announced with every flag changed.
	ASSERT_EQ(ask(RTM_LINK_NEW, NLM_F_CREATE, ifinfo(0, IFFLAG_UP, IFFLAG_UP) + a_kind("zt") + a_u32(LA_MTU, 1400) +
						      nl_attr(LA_ADDRESS, std::string("\x02\x11\x22\x33\x44\x55", 6))).err,
		  0);
	// An empty attribute string means no name is given. zt0 is taken by the device just created,
	// so this one becomes zt1.
	ASSERT_EQ(create(""), 0);
	struct net_device *d0 = dev("zt0"), *d1 = dev("zt1");
	ASSERT_TRUE(d0 && d1);
	EXPECT_EQ(d0->mtu, 1400u);
	EXPECT_TRUE(d0->flags & IFFLAG_UP);
	// The address came with the request, so it is marked as set by the user.
	EXPECT_EQ(d0->addr_assign_type, ADDR_SET);
	EXPECT_EQ(d0->dev_addr[5], 0x55);
	EXPECT_EQ(d0->link_init_state, 0);
	std::vector<u32> changes;
	// The first announcement of zt0 has to carry ~0u, although the request asked for a change of
	// the up flag alone. The link header is copied from behind the 16-byte message header.
	for (auto &m : notes()) {
		struct ifinfomsg ifm;
		memcpy(&ifm, m.data() + 16, sizeof(ifm));
		if (nl_hdr(m).nlmsg_type == RTM_LINK_NEW && ifm.ifi_index == d0->ifindex)
			changes.push_back(ifm.ifi_change);
	}
	ASSERT_FALSE(changes.empty());
	EXPECT_EQ(changes[0], ~0u);

	// The accepted range is 1 to 4096, so 0 and 4097 are the values just outside it, and 4096 is
	// shown to work after the loop. The name ztq can be used again each time because a refused
	// creation leaves no device.
	const struct {
		u16 attr;
		u32 n;
		const char *text;
	} queues[] = {
		{LA_NUM_TX_QUEUES, 0, "Invalid number of transmit queues"},
		{LA_NUM_TX_QUEUES, 4097, "Invalid number of transmit queues"},
		{LA_NUM_RX_QUEUES, 0, "Invalid number of receive queues"},
		{LA_NUM_RX_QUEUES, 4097, "Invalid number of receive queues"},
	};
	for (const auto &q : queues) {
		a = ask(RTM_LINK_NEW, NLM_F_CREATE, ifinfo(0) + a_str(LA_IFNAME, "ztq") + a_u32(q.attr, q.n) + a_kind("zt"));
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.text, q.text);
	}
	EXPECT_EQ(create(a_str(LA_IFNAME, "ztq") + a_u32(LA_NUM_TX_QUEUES, 4096)), 0);
	EXPECT_EQ(dev("ztq")->num_tx_queues, 4096u);
	// A refused MTU makes the whole creation fail, and no device called ztr may remain.
	EXPECT_EQ(create(a_str(LA_IFNAME, "ztr") + a_u32(LA_MTU, 1)), -EINVAL);
	EXPECT_FALSE(dev("ztr"));
}

TEST_F(link_test, group_deletion_is_all_or_nothing)
{
	// Group 0 may not be deleted as a group, which gives -EPERM. A group without members gives
	// -ENODEV.
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_u32(LA_GROUP, 0)).err, -EPERM);
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_u32(LA_GROUP, 7)).err, -ENODEV);
	ASSERT_EQ(create(a_str(LA_IFNAME, "zt7a") + a_u32(LA_GROUP, 7)), 0);
	ASSERT_EQ(create(a_str(LA_IFNAME, "zt7b") + a_u32(LA_GROUP, 7)), 0);
	struct net_device *kindless = krtnl_dev_create("plain7");
	ASSERT_TRUE(kindless);
	plain.push_back(kindless);
	rtnl_lock();
	// One member without a delete operation is enough to refuse the whole group. All three devices
	// have to survive, so the check must cover every member before the first deletion.
	dev_set_group(kindless, 7);
	rtnl_unlock();
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_u32(LA_GROUP, 7)).err, -EOPNOTSUPP);
	EXPECT_TRUE(dev("zt7a") && dev("zt7b") && dev("plain7"));
	rtnl_lock();
	dev_set_group(kindless, 0);
	rtnl_unlock();
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_u32(LA_GROUP, 7)).err, 0);
	EXPECT_FALSE(dev("zt7a") || dev("zt7b"));
	// Deleting such a device by name is refused for the same reason.
	EXPECT_EQ(ask(RTM_LINK_DEL, 0, ifinfo(0) + a_str(LA_IFNAME, "plain7")).err, -EOPNOTSUPP);
}

TEST_F(link_test, alternative_names_up_to_the_list_limit)
{
	struct net_device *d = zt_up("ztn0");
	auto prop = [&](u16 type, const std::string &name) {
		return ask(type, 0, ifinfo(d->ifindex) + a_nest(LA_PROP_LIST, a_str(LA_ALT_IFNAME, name)));
	};
	// 4 + 132 per name, and room for one more, within 65534 bytes: 496 names.
	ASSERT_EQ(prop(RTM_LINKPROP_NEW, "alt-first").err, 0);
	EXPECT_EQ(notes().size(), 1u);
	EXPECT_EQ(prop(RTM_LINKPROP_NEW, "ztn0").err, -EEXIST);
	EXPECT_EQ(prop(RTM_LINKPROP_NEW, "alt-first").err, -EEXIST);
	// The count starts at 1 for alt-first. When an addition fails, added equals the number of
	// names already on the list.
	int added = 1;
	krtnl_answer a;
	for (; added < 600; added++) {
		a = prop(RTM_LINKPROP_NEW, "alt-name-" + std::to_string(added));
		if (a.err)
			break;
	}
	// The 4 is counted once for the nest and 132 for each name. With 495 names the list takes
	// 65344 bytes and one more makes 65476, which fits. With 496 the next would bring it to 65608,
	// so it is refused.
	EXPECT_EQ(added, 496);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "effective property list too long");
	// A request by an alternative name finds the device.
	EXPECT_EQ(ask(RTM_SETLINK, 0, ifinfo(0) + a_str(LA_ALT_IFNAME, "alt-name-7") + a_u32(LA_MTU, 1280)).err, 0);
	EXPECT_EQ(d->mtu, 1280u);
	EXPECT_EQ(prop(RTM_LINKPROP_DEL, "alt-name-7").err, 0);
	EXPECT_EQ(prop(RTM_LINKPROP_DEL, "alt-name-7").err, -ENOENT);
	// The deletion brought the list down to 495 names, so one more fits again.
	EXPECT_EQ(prop(RTM_LINKPROP_NEW, "alt-name-x").err, 0);
	EXPECT_EQ(ask(RTM_LINKPROP_NEW, 0, ifinfo(d->ifindex)).err, 0);
}

TEST_F(link_test, unregistering_a_kind_waits_for_queued_unregistrations)
{
	// The object is static because the registry and the task below use it through its address, and
	// because a lambda without captures can then name it.
	static struct rtnl_link_ops other = {};
	other.kind = "ztother";
	other.setup = [](struct net_device *dev) { krtnl_dev_setup(dev); dev->needs_free = true; };
	ASSERT_EQ(rtnl_link_register(&other), 0);
	ASSERT_EQ(ask(RTM_LINK_NEW, NLM_F_CREATE, ifinfo(0) + a_str(LA_IFNAME, "oth0") + a_kind("ztother")).err, 0);
	ASSERT_TRUE(dev("oth0"));
	// A device on its way out holds the count up until the lock's release runs its to-do step.
	ktest_sched_boot();
	// Raising the count by hand imitates a device that is still being unregistered, so the task
	// has to wait.
	atomic_inc(&init_net.unregistering_devices);
	struct task_struct *t = ktest_task_create("unreg", [] { rtnl_link_unregister(&other); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t));
	// The kind is still registered while the task waits, so the wait comes before its removal.
	EXPECT_TRUE(rtnl_link_kind_find("ztother"));
	atomic_dec(&init_net.unregistering_devices);
	// Lowering the count does not wake the sleeping task. The wake-up makes it look at the count
	// again.
	wake_up(&unreg_wait_queue);
	EXPECT_TRUE(ktest_run_until_done(t, 100));
	ktest_task_put(t);
	EXPECT_FALSE(rtnl_link_kind_find("ztother"));
	// Unregistering a kind also removes the devices created with it.
	EXPECT_FALSE(dev("oth0"));
}

/* ---- Statistics ---- */

struct stats_test : link_test {
	krtnl_answer stats_get(const std::string &payload) { return ask(RTM_STATS_GET, 0, payload); }
};

TEST_F(stats_test, get_with_the_64_bit_counters_only)
{
	struct net_device *d = zt_up("zts");
	// The kind now reports 3 extended statistics. The first request does not ask for them and must
	// get the 64-bit counters alone; the second asks for both.
	zt_priv_of(d)->xstats = 3;
	krtnl_answer a = stats_get(stats_hdr(d->ifindex, SA_FILTER_BIT(SA_LINK_64)));
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_STATS_NEW);
	// Attributes begin at 28: 16 bytes of message header and 12 of statistics header.
	auto at = krtnl_attrs(a.msgs[0], 28);
	ASSERT_EQ(at.size(), 1u);
	EXPECT_EQ(at.begin()->first, SA_LINK_64);
	EXPECT_EQ(at.begin()->second.size(), sizeof(struct rtnl_link_stats64));

	// The kind's extended statistics, each a numbered attribute.
	a = stats_get(stats_hdr(d->ifindex, SA_FILTER_BIT(SA_LINK_XSTATS) | SA_FILTER_BIT(SA_LINK_64)));
	ASSERT_EQ(a.msgs.size(), 1u);
	at = krtnl_attrs(a.msgs[0], 28);
	ASSERT_EQ(at.count(SA_LINK_XSTATS), 1u);
	EXPECT_EQ(krtnl_attrs(at.find(SA_LINK_XSTATS)->second, 0).size(), 3u);

	// A get for a single device needs an index, so 0 gives -EINVAL, while an index that no device
	// has gives -ENODEV.
	EXPECT_EQ(stats_get(stats_hdr(0, 1)).err, -EINVAL);
	EXPECT_EQ(stats_get(stats_hdr(999999, 1)).err, -ENODEV);
	EXPECT_EQ(stats_get(stats_hdr(d->ifindex, 0)).text, "Filter mask must be set for stats get");
}

TEST_F(stats_test, request_refusals)
{
	struct net_device *d = zt_up("ztr");
	const u32 idx = (u32)d->ifindex;
	// The refusals are tested with strict checking of get requests switched on for the socket.
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	const std::string sub4 = a_u32(SA_LINK_OFFLOAD_XSTATS, 1);
	// Entries differ from an acceptable request in the point their text names. Mask 8, for
	// instance, enables the offload statistics that sub4 filters, so only the missing nested flag
	// is left to refuse; with mask 1 the nest is well formed but its group is not enabled.
	const struct {
		u16 type;
		u16 flags;
		std::string payload;
		const char *text;
	} cases[] = {
		{RTM_STATS_GET, NLM_F_DUMP_REQ, stats_hdr(idx, 1), "Invalid values in header for stats dump request"},
		{RTM_STATS_GET, 0, stats_hdr(idx, 1, 0, 1), "Invalid values in header for stats dump request"},
		{RTM_STATS_GET, 0, stats_hdr(idx, 32), "Invalid stats requested through filter mask"},
		{RTM_STATS_GET, 0, stats_hdr(idx, 8) + nl_attr(STATS_GET_FILTERS, sub4), "NLA_F_NESTED is missing"},
		{RTM_STATS_GET, 0, stats_hdr(idx, 1) + a_nest(STATS_GET_FILTERS, sub4),
		 "Filtered attribute not enabled in filter_mask"},
		{RTM_STATS_GET, 0, std::string(8, '\0'), "Invalid header for stats dump"},
		{RTM_STATS_GET, NLM_F_DUMP_REQ, stats_hdr(0, 0), "Filter mask must be set for stats dump"},
		{RTM_STATS_SET, 0, stats_hdr(idx, 0, 7), "Address family should be AF_UNSPEC"},
		{RTM_STATS_SET, 0, stats_hdr(idx, 1), "Filter mask must be 0 for stats set"},
	};
	for (const auto &c : cases) {
		krtnl_answer a = ask(c.type, c.flags, c.payload);
		EXPECT_EQ(a.err, -EINVAL) << c.text;
		EXPECT_EQ(a.text, c.text);
	}
	// A sub-mask beyond the three offload attributes.
	EXPECT_EQ(stats_get(stats_hdr(idx, 8) + a_nest(STATS_GET_FILTERS, a_u32(SA_LINK_OFFLOAD_XSTATS, 0x10))).err,
		  -EINVAL);
}

TEST_F(stats_test, l3_statistics_switch_tells_only_of_changes)
{
	struct net_device *d = zt_up("ztl3");
	const u32 idx = (u32)d->ifindex;
	// A set request needs a filter mask of 0, unlike a get, which is refused with 0.
	auto set_l3 = [&](u8 on) { return ask(RTM_STATS_SET, 0, stats_hdr(idx, 0) + a_u8(STATS_SET_L3_STATS, on)).err; };

	EXPECT_EQ(set_l3(1), 0);
	std::vector<std::string> n = notes(stats_mon);
	ASSERT_EQ(n.size(), 1u);
	EXPECT_EQ(nl_hdr(n[0]).nlmsg_type, RTM_STATS_NEW);
	// The offload nest holds the info nest, whose L3 nest says enabled.
	auto top = krtnl_attrs(n[0], 28);
	ASSERT_EQ(top.count(SA_LINK_OFFLOAD_XSTATS), 1u);
	auto off = krtnl_attrs(top.find(SA_LINK_OFFLOAD_XSTATS)->second, 0);
	// The notification carries only the info nest, not the counters, which a get returns further
	// down.
	ASSERT_EQ(off.size(), 1u);
	EXPECT_EQ(off.begin()->first, OX_HW_S_INFO);
	auto l3 = krtnl_attrs(krtnl_attrs(off.begin()->second, 0).find(OX_L3_STATS)->second, 0);
	EXPECT_EQ((u8)l3.find(OX_INFO_REQUEST)->second[0], 1);

	// Switching on what is already on succeeds without a change, so the statistics group hears
	// nothing.
	EXPECT_EQ(set_l3(1), 0);
	EXPECT_EQ(notes(stats_mon).size(), 0u);
	// With collection on, a get of the offload statistics carries the counters.
	krtnl_answer a = stats_get(stats_hdr(idx, SA_FILTER_BIT(SA_LINK_OFFLOAD_XSTATS)));
	ASSERT_EQ(a.msgs.size(), 1u);
	off = krtnl_attrs(krtnl_attrs(a.msgs[0], 28).find(SA_LINK_OFFLOAD_XSTATS)->second, 0);
	EXPECT_EQ(off.count(OX_L3_STATS), 1u);
	EXPECT_EQ(set_l3(0), 0);
	EXPECT_EQ(notes(stats_mon).size(), 1u);
	// The switch takes 0 or 1 only.
	EXPECT_EQ(set_l3(2), -ERANGE);
}

TEST_F(stats_test, dump_resumes_inside_the_extended_statistics)
{
	struct net_device *d = zt_up("ztbig");
	// About 6 KiB of extended statistics against 4 KiB buffers.
	zt_priv_of(d)->xstats = 1500;
	// A socket that never read more than 4 KiB gets dump buffers of about that size.
	struct socket *small = nl_open(0);
	// The test uses its own socket and reads buffer by buffer, because ask() would hand back the
	// finished answer without showing how it was divided.
	ASSERT_EQ(nl_bind(small, 0, 0), 0);
	ASSERT_GT(nl_send(small, nl_msg(RTM_STATS_GET, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9,
				   stats_hdr(0, SA_FILTER_BIT(SA_LINK_64) | SA_FILTER_BIT(SA_LINK_XSTATS))),
			  true, 0, 0),
		  0);
	std::vector<u32> seen;
	int buffers = 0, with_64 = 0;
	bool done = false;
	// The limit of 100 keeps a dump that never ends from hanging the test; done then stays false
	// and the check below fails.
	for (int i = 0; i < 100 && !done; i++) {
		nl_received r = nl_recv(small, 4096);
		if (r.ret <= 0)
			break;
		buffers++;
		for (auto &m : nl_split(r.data)) {
			if (nl_hdr(m).nlmsg_type == NLMSG_TYPE_DONE) {
				// The closing message carries the result of the dump as a number behind its
				// 16-byte header.
				EXPECT_EQ(nl_s32(m, 16), 0);
				done = true;
				break;
			}
			struct if_stats_msg h;
			memcpy(&h, m.data() + 16, sizeof(h));
			// The dump covers the other devices in the namespace too, such as lo.
			if (h.ifindex != (u32)d->ifindex)
				continue;
			auto at = krtnl_attrs(m, 28);
			// The device's statistics are spread over several messages. Adding up across them
			// shows whether a resumed part repeats the counters.
			with_64 += (int)at.count(SA_LINK_64);
			auto x = at.find(SA_LINK_XSTATS);
			if (x != at.end())
				for (auto &[t, p] : krtnl_attrs(x->second, 0))
					seen.push_back(krtnl_u32(p));
		}
	}
	sock_release(small);
	EXPECT_TRUE(done);
	// With a single buffer nothing would have been resumed, and the checks below would prove
	// nothing about it.
	EXPECT_GE(buffers, 2);
	// The 64-bit counters once, every statistic once and in order.
	EXPECT_EQ(with_64, 1);
	// The values run from 0 to 1499 in the order written. A statistic lost or repeated where one
	// buffer ends and the next begins changes the count or shifts the values after it.
	ASSERT_EQ(seen.size(), 1500u);
	for (u32 i = 0; i < seen.size(); i++)
		ASSERT_EQ(seen[i], i);
}

} // namespace
