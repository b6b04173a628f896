// Bridges over fixture ports that take VLAN messages through a real
// routing socket: requests and dumps from one socket, the VLAN group's
// announcements read on another, and the link announcements the bridge
// makes recorded (the test links with br_link_notify wrapped).
#pragma once

#include "br_frames.h"
#include "support/krtnl.h"
#include <net/br_admin.h>
#include <uapi/if_bridge.h>
#include <uapi/netlink_numbers.h>

struct br_link_note {
	int event;
	const struct net_bridge *br;
	const struct net_bridge_port *p;
};
inline std::vector<br_link_note> br_link_notes;

// Every link announcement the bridge makes, instead of sending it.
extern "C" void __wrap__Z14br_link_notifyiP10net_bridgeP15net_bridge_port(int event, struct net_bridge *br,
									   struct net_bridge_port *p)
{
	br_link_notes.push_back({event, br, p});
}

// The bridge module's notifier gives a bridge its default VLAN on registration; here only that part runs.
inline int br_vlmsg_bridge_event(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	if (!netif_is_bridge_master(dev))
		return NOTIFY_DONE;
	return notifier_from_errno(br_vlan_on_bridge_event(dev, event, ptr));
}
inline struct notifier_block br_vlmsg_bridge_nb = {.notifier_call = br_vlmsg_bridge_event};

/* ---- Message bytes ---- */

inline std::string le16s(u16 v) { return std::string((const char *)&v, 2); }
inline std::string u8s(u8 v) { return std::string((const char *)&v, 1); }
inline std::string u16s(u16 v) { return le16s(v); }
inline std::string u32s(u32 v) { return std::string((const char *)&v, 4); }
inline std::string vinfo(u16 flags, u16 vid)
{
	struct bridge_vid_info i = {flags, vid};
	return std::string((const char *)&i, sizeof(i));
}
inline std::string nest(u16 type, const std::string &children) { return nl_attr(type | NLA_F_NESTED, children); }
inline std::string vlan_hdr(int ifindex)
{
	struct br_vlan_msghdr h = {RTNL_FAMILY_BRIDGE, 0, 0, (u32)ifindex};
	return std::string((const char *)&h, sizeof(h));
}
// What a VLAN announcement carries: header, then one entry nest.
inline std::string vlan_note(u16 type, int ifindex, const std::string &entry)
{
	return nl_msg(type, 0, 0, vlan_hdr(ifindex) + entry);
}
// The options an entry reports by default: state, no suppression, router type 1.
inline std::string default_opts(u8 state = BR_STATE_FORWARDING)
{
	return nl_attr(BR_VLENT_STATE, u8s(state)) + nl_attr(BR_VLENT_NEIGH_SUPPRESS, u8s(0)) +
	       nl_attr(BR_VLENT_MCAST_ROUTER, u8s(1));
}

class br_vlmsg : public br_frames {
protected:
	struct socket *req = nullptr, *listen = nullptr;
	u32 seq = 1;

	static void SetUpTestSuite()
	{
		br_test::SetUpTestSuite();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(br_vlan_rtnl_init(), 0);
		}
	}
	void SetUp() override
	{
		br_link_notes.clear();
		// Socket options come from the simulated user range.
		host_user_reset();
		ASSERT_EQ(register_netdevice_notifier(&br_vlmsg_bridge_nb), 0);
		req = nl_open(NETLINK_ROUTE_PROTO);
		listen = nl_open(NETLINK_ROUTE_PROTO);
		ASSERT_TRUE(req && listen);
		ASSERT_EQ(nl_setopt(req, NLSO_EXT_ACK, 1), 0);
		ASSERT_EQ(nl_bind(req, 0, 0), 0);
		ASSERT_EQ(nl_bind(listen, 0, 0), 0);
		ASSERT_EQ(nl_setopt(listen, NLSO_JOIN_GROUP, RTNLGRP_BRVLAN), 0);
	}
	void TearDown() override
	{
		sock_release(req);
		sock_release(listen);
		br_frames::TearDown();
		EXPECT_EQ(unregister_netdevice_notifier(&br_vlmsg_bridge_nb), 0);
	}
	// One request; its acknowledgement's error and text.
	krtnl_answer request(u16 type, int ifindex, const std::string &attrs, const std::string *raw_payload = nullptr)
	{
		std::string payload = raw_payload ? *raw_payload : vlan_hdr(ifindex) + attrs;
		EXPECT_GT(nl_send(req, nl_msg(type, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, seq++, payload), true, 0, 0), 0);
		return krtnl_read_answer(req);
	}
	// A dump's messages, the trailing done answer checked.
	std::vector<std::string> dump(int ifindex, u32 flags = 0, bool with_flags = false)
	{
		std::string attrs = with_flags ? nl_attr(BR_VLDUMP_FLAGS, u32s(flags)) : "";
		EXPECT_GT(nl_send(req, nl_msg(RTM_GETVLAN, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq++, vlan_hdr(ifindex) + attrs), true, 0, 0),
			  0);
		krtnl_answer a = krtnl_read_answer(req);
		EXPECT_EQ(a.err, 0) << a.text;
		return a.msgs;
	}
	// The VLAN group's announcements since the last call, as bytes.
	std::vector<std::string> notes()
	{
		std::vector<std::string> out;
		for (nl_received r = nl_recv(listen); r.ret > 0; r = nl_recv(listen))
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		return out;
	}
	void make_ports(unsigned int n)
	{
		make(n);
		notes();
	}
	int ifindex(struct net_device *d) { return d->ifindex; }
	// A port VLAN or range added directly, announcements dropped.
	void padd(struct net_device *d, u16 vid, u16 last, u16 flags)
	{
		rtnl_lock();
		for (u32 v = vid; v <= last; v++) {
			bool changed;
			ASSERT_EQ(br_vlan_port_add(port_of(d), (u16)v, flags, &changed, nullptr), 0);
		}
		rtnl_unlock();
		notes();
	}
	static struct net_bridge_vlan *pv(struct net_device *d, u16 vid) { return br_vlan_find(port_of(d)->vlgrp, vid); }
};

/* Entry bytes of requests and announcements. */
inline std::string entry_req(u16 flags, u16 vid, u16 last = 0, const std::string &opts = "")
{
	std::string c = nl_attr(BR_VLENT_INFO, vinfo(flags, vid));
	if (last)
		c += nl_attr(BR_VLENT_RANGE, u16s(last));
	return nest(BR_VLMSG_ENTRY, c + opts);
}
