// The forwarding database: learning (and what it may not move), local
// entries of ports and the bridge, external learning with MAB locks,
// ageing and activity tracking on the test clock, flushes, and the
// neighbour messages and "brforward" records byte for byte.
#include "br_env.h"
#include "support/knetlink.h"
#include "support/ktask.h"
#include <uapi/if_bridge.h>

namespace {

// Bytes of a host-order value, as the kernel writes them.
template <typename T> std::string raw(T v) { return std::string((const char *)&v, sizeof(v)); }
std::string pad(std::string s)
{
	s.resize(NLMSG_ALIGN(s.size()), '\0');
	return s;
}
std::string attr(u16 type, const std::string &payload) { return pad(raw<u16>((u16)(4 + payload.size())) + raw<u16>(type) + payload); }
std::string mac(unsigned int n)
{
	std::vector<u8> m = br_mac(n);
	return std::string((const char *)m.data(), 6);
}
std::string neigh_msg(u16 type, s32 ifindex, u16 state, u8 flags, const std::string &attrs)
{
	std::string body = raw<u8>(7) + raw<u8>(0) + raw<u16>(0) + raw<s32>(ifindex) + raw<u16>(state) + raw<u8>(flags) +
			   raw<u8>(0) + attrs;
	return raw<u32>((u32)(16 + body.size())) + raw<u16>(type) + raw<u16>(0) + raw<u32>(0) + raw<u32>(0) + body;
}
std::string cacheinfo(u32 used, u32 updated) { return raw<u32>(0) + raw<u32>(used) + raw<u32>(updated) + raw<u32>(0); }

class br_fdb : public br_test {
protected:
	struct socket *listener = nullptr;
	struct net_device *br = nullptr, *a = nullptr, *b = nullptr;

	void SetUp() override
	{
		br = bridge("br0");
		// No default VLAN: the ports join no VLAN and own one local entry each, as these cases count.
		br_of(br)->default_pvid = 0;
		a = eth("e0", 1);
		b = eth("e1", 2);
		ASSERT_EQ(attach(br, a), 0);
		ASSERT_EQ(attach(br, b), 0);
		listener = nl_open(0);
		ASSERT_NE(listener, nullptr);
		ASSERT_EQ(nl_bind(listener, 0, 1u << (RTNL_GROUP_NEIGH - 1)), 0);
		log.clear();
	}
	void TearDown() override
	{
		sock_release(listener);
		br_test::TearDown();
	}
	struct net_bridge *bri() { return br_of(br); }
	// Every neighbour message sent since the last call.
	std::vector<std::string> messages()
	{
		std::vector<std::string> out;
		for (;;) {
			nl_received r = nl_recv(listener);
			if (r.ret <= 0)
				return out;
			for (auto &m : nl_split(r.data))
				out.push_back(m);
		}
	}
	void learn(struct net_device *port, unsigned int m, u16 vid = 0, unsigned long flags = 0)
	{
		std::vector<u8> addr = br_mac(m);
		rcu_read_lock();
		local_bh_disable();
		br_fdb_learn(bri(), port_of(port), addr.data(), vid, flags);
		local_bh_enable();
		rcu_read_unlock();
	}
	struct net_bridge_fdb_entry *find(unsigned int m, u16 vid = 0) { return br_fdb_lookup(bri(), br_mac(m).data(), vid); }
	// Moves the clock on by ticks, then lets the workers run the ageing work that fell due.
	void age(unsigned long ticks)
	{
		ktest_tick(ticks);
		ktest_run_work();
		ktest_run_tasks();
	}
};

TEST_F(br_fdb, learning_creates_moves_and_refreshes_entries)
{
	learn(a, 0x50, 5);
	struct net_bridge_fdb_entry *f = find(0x50, 5);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port, port_of(a));
	EXPECT_EQ(f->flags, 0ul);
	EXPECT_EQ(find(0x50), nullptr);
	// The message of a learned entry, byte for byte.
	std::string want = neigh_msg(RTM_NEWNEIGH, a->ifindex, NUD_REACHABLE, 0,
				     attr(NA_LLADDR, mac(0x50)) + attr(NA_MASTER, raw<u32>((u32)br->ifindex)) +
					     attr(NA_FLAGS_EXT, raw<u32>(0)) + attr(NA_CACHEINFO, cacheinfo(0, 0)) +
					     attr(NA_VLAN, raw<u16>(5)));
	EXPECT_EQ(messages(), std::vector<std::string>{want});

	// Seen again on the same port in the same tick: nothing written, nothing said.
	learn(a, 0x50, 5);
	EXPECT_TRUE(messages().empty());
	// On another port: it moves and is announced.
	learn(b, 0x50, 5, 1ul << BR_FDB_FLAG_USER);
	EXPECT_EQ(f->port, port_of(b));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_USER, &f->flags));
	EXPECT_EQ(messages().size(), 1u);

	// A sticky entry stays where it is.
	set_bit(BR_FDB_FLAG_STICKY, &f->flags);
	learn(a, 0x50, 5);
	EXPECT_EQ(f->port, port_of(b));

	// With ageing time 0 nothing is learned.
	bri()->ageing_time = 0;
	learn(a, 0x51);
	EXPECT_EQ(find(0x51), nullptr);
	EXPECT_TRUE(messages().empty());
}

TEST_F(br_fdb, a_frame_from_a_local_address_leaves_the_entry_and_warns)
{
	learn(b, 1);
	struct net_bridge_fdb_entry *f = find(1);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port, port_of(a));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_TRUE(log.contains(
		"br0: received packet on e1 with own address as source address (addr:02:00:00:00:00:01, vlan:0)"));
	EXPECT_TRUE(messages().empty());
}

TEST_F(br_fdb, a_locked_entry_is_unlocked_when_its_station_roams)
{
	rtnl_lock();
	EXPECT_EQ(br_fdb_hw_learn_add(bri(), port_of(a), br_mac(0x60).data(), 0, true, false), -EINVAL);
	EXPECT_EQ(br_fdb_hw_learn_add(bri(), nullptr, br_mac(0x60).data(), 0, true, false), -EINVAL);
	port_of(a)->flags |= BR_PORT_MAB | BR_PORT_LOCKED;
	EXPECT_EQ(br_fdb_hw_learn_add(bri(), port_of(a), br_mac(0x60).data(), 0, true, false), 0);
	// Locked asks for the same port.
	EXPECT_EQ(br_fdb_hw_learn_add(bri(), port_of(b), br_mac(0x60).data(), 0, true, false), -EINVAL);
	rtnl_unlock();
	struct net_bridge_fdb_entry *f = find(0x60);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCKED, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_HW_LEARNED, &f->flags));
	std::vector<std::string> m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(m[0],
		  neigh_msg(RTM_NEWNEIGH, a->ifindex, NUD_REACHABLE, NTF_EXT_LEARNED,
			    attr(NA_LLADDR, mac(0x60)) + attr(NA_MASTER, raw<u32>((u32)br->ifindex)) +
				    attr(NA_FLAGS_EXT, raw<u32>(NTF_EXT_LOCKED)) + attr(NA_CACHEINFO, cacheinfo(0, 0))));

	learn(b, 0x60);
	EXPECT_EQ(f->port, port_of(b));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_LOCKED, &f->flags));
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_HW_LEARNED, &f->flags));

	rtnl_lock();
	EXPECT_EQ(br_fdb_hw_learn_del(bri(), port_of(b), br_mac(0x60).data(), 0, false), -ENOENT);
	EXPECT_EQ(br_fdb_hw_learn_add(bri(), port_of(b), br_mac(0x60).data(), 0, false, false), 0);
	EXPECT_EQ(br_fdb_hw_learn_del(bri(), port_of(b), br_mac(0x60).data(), 0, false), 0);
	rtnl_unlock();
	EXPECT_EQ(find(0x60), nullptr);
}

TEST_F(br_fdb, a_port_with_a_learned_address_takes_the_entry_over)
{
	learn(a, 3);
	messages();
	ASSERT_NE(find(3), nullptr);
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_LOCAL, &find(3)->flags));
	struct net_device *c = eth("e2", 3);
	ASSERT_EQ(attach(br, c), 0);
	struct net_bridge_fdb_entry *f = find(3);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port, port_of(c));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_TRUE(log.contains(
		"br0: adding interface e2 with same address as a received packet (addr:02:00:00:00:00:03, vlan:0)"));
	// Deleted, then added again.
	std::vector<std::string> m = messages();
	ASSERT_EQ(m.size(), 2u);
	EXPECT_EQ(nl_hdr(m[0]).nlmsg_type, RTM_DELNEIGH);
	EXPECT_EQ(nl_hdr(m[1]).nlmsg_type, RTM_NEWNEIGH);
	EXPECT_EQ(m[1], neigh_msg(RTM_NEWNEIGH, c->ifindex, NUD_PERMANENT, 0,
				  attr(NA_LLADDR, mac(3)) + attr(NA_MASTER, raw<u32>((u32)br->ifindex)) +
					  attr(NA_FLAGS_EXT, raw<u32>(0)) + attr(NA_CACHEINFO, cacheinfo(0, 0))));
}

TEST_F(br_fdb, a_shared_local_address_moves_to_the_next_port_then_the_bridge)
{
	struct net_device *twin = eth("e2", 1);
	ASSERT_EQ(attach(br, twin), 0);
	struct net_bridge_fdb_entry *f = find(1);
	ASSERT_NE(f, nullptr);
	// The first port keeps a shared address.
	EXPECT_EQ(f->port, port_of(a));

	ASSERT_EQ(detach(br, a), 0);
	EXPECT_EQ(find(1), f);
	EXPECT_EQ(f->port, port_of(twin));
	// The bridge's address is that one too (the smallest); with no other port the bridge keeps it.
	EXPECT_EQ(memcmp(br->dev_addr, br_mac(1).data(), 6), 0);
	rtnl_lock();
	br_fdb_remove_port_entries(bri(), port_of(twin), 0, true);
	rtnl_unlock();
	ASSERT_EQ(find(1), f);
	EXPECT_EQ(f->port, nullptr);
	// The bridge's own entry: not a port's, so not reported as one.
	rtnl_lock();
	EXPECT_EQ(br_fdb_find_port(br, br_mac(1).data(), 0), nullptr);
	EXPECT_EQ(br_fdb_find_port(br, br_mac(2).data(), 0), b);
	EXPECT_EQ(br_fdb_find_port(a, br_mac(2).data(), 0), nullptr);
	EXPECT_EQ(br_fdb_find_port(br, br_mac(9).data(), 0), nullptr);
	rtnl_unlock();
}

TEST_F(br_fdb, a_port_address_change_replaces_its_local_entry)
{
	std::vector<u8> fresh = br_mac(0x99);
	rtnl_lock();
	br_fdb_port_addr_changed(port_of(b), fresh.data());
	rtnl_unlock();
	EXPECT_EQ(find(2), nullptr);
	ASSERT_NE(find(0x99), nullptr);
	EXPECT_EQ(find(0x99)->port, port_of(b));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &find(0x99)->flags));
}

TEST_F(br_fdb, dynamic_entries_age_out_static_ones_never)
{
	bri()->ageing_time = bri()->cfg_ageing_time = 100;
	set_up(br, true);
	learn(a, 0x70);
	messages();
	// The work runs 10 ticks after the bridge opens, then when the next entry falls due.
	age(50);
	EXPECT_NE(find(0x70), nullptr);
	age(60);
	EXPECT_EQ(find(0x70), nullptr);
	std::vector<std::string> m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_EQ(nl_hdr(m[0]).nlmsg_type, RTM_DELNEIGH);
	// The ports' local entries stay however long it runs.
	age(500);
	EXPECT_NE(find(1), nullptr);
	EXPECT_NE(find(2), nullptr);
	EXPECT_TRUE(messages().empty());
	EXPECT_TRUE(delayed_work_pending(&bri()->gc_work));
}

TEST_F(br_fdb, activity_tracking_reports_inactive_once_then_active_again)
{
	bri()->ageing_time = bri()->cfg_ageing_time = 100;
	set_up(br, true);
	rtnl_lock();
	ASSERT_EQ(br_fdb_hw_learn_add(bri(), port_of(a), br_mac(0x80).data(), 9, false, false), 0);
	rtnl_unlock();
	struct net_bridge_fdb_entry *f = find(0x80, 9);
	ASSERT_NE(f, nullptr);
	set_bit(BR_FDB_FLAG_NOTIFY, &f->flags);
	messages();

	age(150);
	ASSERT_NE(find(0x80, 9), nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_INACTIVE, &f->flags));
	std::vector<std::string> m = messages();
	ASSERT_EQ(m.size(), 1u);
	// The times are those of the ageing run, some time after the hold time.
	ASSERT_GE(m[0].size(), 72u);
	u32 since;
	memcpy(&since, m[0].data() + 64, 4);
	EXPECT_GE(since, 100u);
	EXPECT_LE(since, 150u);
	std::string notify = pad(raw<u16>(12) + raw<u16>(NA_FDB_EXT_ATTRS | NLA_F_NESTED) +
				 attr(FDB_NOTIFY_ATTR, raw<u8>(FDB_NOTIFY_BIT | FDB_NOTIFY_INACTIVE_BIT)));
	EXPECT_EQ(m[0], neigh_msg(RTM_NEWNEIGH, a->ifindex, NUD_REACHABLE, NTF_EXT_LEARNED,
				  attr(NA_LLADDR, mac(0x80)) + attr(NA_MASTER, raw<u32>((u32)br->ifindex)) +
					  attr(NA_FLAGS_EXT, raw<u32>(0)) + attr(NA_CACHEINFO, cacheinfo(since, since)) +
					  attr(NA_VLAN, raw<u16>(9)) + notify));
	// The largest message an entry makes fills the 96 bytes allocated for it.
	EXPECT_EQ(m[0].size(), 96u);
	age(200);
	EXPECT_TRUE(messages().empty());

	// Traffic makes it active again.
	learn(a, 0x80, 9);
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_INACTIVE, &f->flags));
	m = messages();
	ASSERT_EQ(m.size(), 1u);
	EXPECT_NE(m[0].find(attr(FDB_NOTIFY_ATTR, raw<u8>(FDB_NOTIFY_BIT))), std::string::npos);
}

TEST_F(br_fdb, flushes_match_port_vlan_and_flags)
{
	learn(a, 0x10, 1);
	learn(a, 0x11, 2);
	learn(b, 0x12, 1);
	set_bit(BR_FDB_FLAG_STICKY, &find(0x12, 1)->flags);

	struct br_fdb_flush_desc by_vlan = {0, 2, 0, 0};
	rtnl_lock();
	br_fdb_flush_matching(bri(), &by_vlan);
	rtnl_unlock();
	EXPECT_EQ(find(0x11, 2), nullptr);
	EXPECT_NE(find(0x10, 1), nullptr);

	struct br_fdb_flush_desc by_flags = {0, 0, 1ul << BR_FDB_FLAG_STICKY, 1ul << BR_FDB_FLAG_STICKY};
	rtnl_lock();
	br_fdb_flush_matching(bri(), &by_flags);
	rtnl_unlock();
	EXPECT_EQ(find(0x12, 1), nullptr);
	EXPECT_NE(find(0x10, 1), nullptr);

	struct br_fdb_flush_desc by_port = {a->ifindex, 0, 0, 0};
	rtnl_lock();
	br_fdb_flush_matching(bri(), &by_port);
	rtnl_unlock();
	EXPECT_EQ(find(0x10, 1), nullptr);
	// That took e0's local entry too; e1's stands.
	EXPECT_EQ(find(1), nullptr);
	EXPECT_NE(find(2), nullptr);

	// Removing a port's dynamic entries keeps its static ones.
	learn(b, 0x13);
	rtnl_lock();
	br_fdb_remove_port_entries(bri(), port_of(b), 0, false);
	rtnl_unlock();
	EXPECT_EQ(find(0x13), nullptr);
	EXPECT_NE(find(2), nullptr);
}

TEST_F(br_fdb, forwarding_records_byte_for_byte)
{
	bri()->ageing_time = 1000;
	learn(b, 0x20);
	ktest_tick(25);
	learn(a, 0x21);
	ktest_tick(5);
	// A bridge entry (no port) is never a record.
	rtnl_lock();
	EXPECT_EQ(br_fdb_local_add(bri(), nullptr, br_mac(0x22).data(), 0), 0);
	EXPECT_EQ(br_fdb_local_add(bri(), nullptr, br_mac(0x23).data() , 0), 0);
	rtnl_unlock();
	// Multicast and zero addresses are never local entries.
	u8 mcast[6] = {0x01, 0, 0x5e, 0, 0, 1}, zero[6] = {};
	EXPECT_EQ(br_fdb_local_add(bri(), nullptr, mcast, 0), -EINVAL);
	EXPECT_EQ(br_fdb_local_add(bri(), nullptr, zero, 0), -EINVAL);

	auto record = [](unsigned int m, u16 port, bool local, u32 age) {
		return mac(m) + raw<u8>((u8)port) + raw<u8>(local) + raw<u32>(age) + raw<u8>((u8)(port >> 8)) +
		       raw<u8>(0) + raw<u16>(0);
	};
	// Newest first: e0's station, e1's station, then the two ports' local entries.
	std::string want = record(0x21, 1, false, 5) + record(0x20, 2, false, 30) + record(2, 2, true, 0) +
			   record(1, 1, true, 0);
	std::string buf(4 * 16 + 16, '\x5a');
	EXPECT_EQ(br_fdb_fill_records(bri(), buf.data(), 5, 0), 4);
	EXPECT_EQ(buf.substr(0, 64), want);
	EXPECT_EQ(buf.substr(64), std::string(16, '\0'));
	EXPECT_EQ(br_fdb_fill_records(bri(), buf.data(), 2, 1), 2);
	EXPECT_EQ(buf.substr(0, 32), want.substr(16, 32));
	// An expired station is left out.
	ktest_tick(1000);
	EXPECT_EQ(br_fdb_fill_records(bri(), buf.data(), 5, 0), 2);
	EXPECT_EQ(buf.substr(0, 32), want.substr(32));
}

TEST_F(br_fdb, offload_marks_follow_the_driver)
{
	rtnl_lock();
	ASSERT_EQ(br_fdb_hw_learn_add(bri(), port_of(a), br_mac(0x30).data(), 7, false, true), 0);
	struct net_bridge_fdb_entry *f = find(0x30, 7);
	ASSERT_NE(f, nullptr);
	// Reported by a driver that asked to be told: counted as the user's.
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_USER, &f->flags));
	br_fdb_set_offloaded(bri(), port_of(a), br_mac(0x30).data(), 7, true);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_OFFLOADED, &f->flags));
	// Another VLAN's clear leaves it; its own clears it.
	br_fdb_clear_offload(a, 8);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_OFFLOADED, &f->flags));
	br_fdb_clear_offload(a, 7);
	EXPECT_FALSE(test_bit(BR_FDB_FLAG_OFFLOADED, &f->flags));
	// Without a port it is the bridge's own.
	ASSERT_EQ(br_fdb_hw_learn_add(bri(), nullptr, br_mac(0x31).data(), 0, false, false), 0);
	rtnl_unlock();
	ASSERT_NE(find(0x31), nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &find(0x31)->flags));
	// An externally learned entry is kept when only dynamic entries of the port go.
	rtnl_lock();
	br_fdb_remove_port_entries(bri(), port_of(a), 0, false);
	rtnl_unlock();
	EXPECT_NE(find(0x30, 7), nullptr);
}

} // namespace
