// VLAN-to-tunnel mappings of a tunnel port: adding and removing them, the
// frames that enter and leave through the port, and the tunnel part of
// link messages with the list the port reports.
#include "test_br_vlan_options_env.h"
#include <net/dst_metadata.h>
#include <net/ip_tunnels.h>
#include <zelvo/if_vlan.h>
#include <net/netlink.h>

namespace {

// Checks the mapping between a port's VLANs and tunnel ids from both sides: the state kept on the
// VLAN entry and what happens to frames. A test calls make_tunnel_port first, because map, v and
// process work on the port it stores in tp; only the parsing test does without it. VLANs are then
// added with padd, and mappings made directly with map or from attribute bytes with process. These
// two take the rtnl lock themselves, so tests call them without it, while the frame paths run
// under the RCU read lock.
class br_tunnel : public br_vlmsg {
protected:
	struct net_bridge_port *tp = nullptr;
	void make_tunnel_port()
	{
		make_ports(1);
		tp = port_of(ports[0]);
		// The flag is set straight on the port, with no link message, so no announcement follows
		// from it.
		tp->flags |= BR_PORT_VLAN_TUNNEL;
	}
	int map(u16 vid, u32 id)
	{
		rtnl_lock();
		int err = br_vlan_tunnel_add(tp, vid, id);
		rtnl_unlock();
		return err;
	}
	struct net_bridge_vlan *v(u16 vid) { return br_vlan_find(tp->vlgrp, vid); }
	// A frame from the tunnel device carrying tunnel id id (0: no tunnel information).
	struct sk_buff *tunnel_frame(u32 id, u16 tag = 0)
	{
		// skb_put only extends the length: the 60 payload bytes stay unset, so a test must not
		// rely on their content.
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_put(skb, 60);
		skb->dev = ports[0];
		skb->protocol = htons(0x0800);
		if (tag) {
			skb->vlan_proto = htons(0x8100);
			skb->vlan_tci = tag;
		}
		if (id) {
			// The frame takes over the reference from the allocation, so kfree_skb on the frame is
			// enough to release the metadata.
			struct metadata_dst *md = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
			md->u.tun_info.key.tun_id = cpu_to_be64((u64)id);
			skb_dst_set(skb, &md->dst);
		}
		return skb;
	}
	// Link-message tunnel attribute with the given inner attributes.
	static std::string tun_attr(int id, int vid, int flags)
	{
		std::string c;
		// A negative argument leaves its attribute out, while 0 is still sent; this is how the
		// parsing test builds incomplete requests.
		if (id >= 0)
			c += nl_attr(BR_LINK_TUNNEL_ID, u32s((u32)id));
		if (vid >= 0)
			c += nl_attr(BR_LINK_TUNNEL_VID, u16s((u16)vid));
		if (flags >= 0)
			c += nl_attr(BR_LINK_TUNNEL_FLAGS, u16s((u16)flags));
		return nest(3, c);
	}
	static int parse(const std::string &a, struct br_vlan_tunnel_req *r)
	{
		return br_vlan_tunnel_parse((const struct nlattr *)a.data(), r);
	}
	// Runs link-message tunnel attributes as one set-link or delete-link request does.
	int process(int cmd, const std::vector<std::string> &attrs, bool *changed)
	{
		// The zeroed last means no range is open at the start. It is shared by the attributes of
		// one call, so a range begun in one can be ended by the next, but never across two calls
		// of process.
		struct br_vlan_tunnel_req last = {}, curr;
		int err = 0;
		rtnl_lock();
		for (auto &a : attrs) {
			err = parse(a, &curr);
			if (!err)
				err = br_vlan_tunnel_process(b(), tp, cmd, &curr, &last, changed);
			// The first error ends the run, and nothing here takes back what earlier attributes
			// did. changed is not reset either; the caller sets it before the first call.
			if (err)
				break;
		}
		rtnl_unlock();
		return err;
	}
};

TEST_F(br_tunnel, an_untagged_tunnel_frame_enters_its_mapped_vlan_and_a_tagged_one_keeps_its_tag)
{
	make_tunnel_port();
	padd(ports[0], 100, 100, 0);
	ASSERT_EQ(map(100, 5000), 0);

	rcu_read_lock();
	struct sk_buff *in = tunnel_frame(5000);
	br_vlan_tunnel_ingress(tp, in);
	EXPECT_TRUE(skb_vlan_tag_present(in));
	EXPECT_EQ(in->vlan_tci, 100);
	EXPECT_EQ(in->vlan_proto, htons(0x8100));
	// The tunnel's metadata is used up on the way in.
	EXPECT_EQ(skb_dst(in), nullptr);

	// Same tunnel id, but already tagged: the frame keeps VLAN 7 and also its metadata, so ingress
	// leaves it alone altogether.
	struct sk_buff *tagged = tunnel_frame(5000, 7);
	br_vlan_tunnel_ingress(tp, tagged);
	EXPECT_EQ(tagged->vlan_tci, 7);
	EXPECT_NE(skb_dst(tagged), nullptr);

	// Id 6000 has no mapping and the next frame has no metadata at all; both stay untagged.
	struct sk_buff *other = tunnel_frame(6000);
	br_vlan_tunnel_ingress(tp, other);
	EXPECT_FALSE(skb_vlan_tag_present(other));
	struct sk_buff *plain = tunnel_frame(0);
	br_vlan_tunnel_ingress(tp, plain);
	EXPECT_FALSE(skb_vlan_tag_present(plain));
	rcu_read_unlock();
	for (auto *s : {in, tagged, other, plain})
		kfree_skb(s);
}

TEST_F(br_tunnel, a_vlan_maps_once_and_an_id_to_one_vlan)
{
	make_tunnel_port();
	padd(ports[0], 10, 11, 0);
	EXPECT_EQ(map(10, 100), 0);
	// A second id for a mapped VLAN is refused and does not replace the first, which still reads
	// 100 below.
	EXPECT_EQ(map(10, 101), -EEXIST);
	EXPECT_EQ(be64_to_cpu(v(10)->tunnel_id), 100u);
	// The shared id fails in the table; VLAN 11 is left without a mapping.
	EXPECT_EQ(map(11, 100), -EEXIST);
	EXPECT_EQ(v(11)->tunnel_id, 0u);
	EXPECT_EQ(v(11)->tunnel_dst, nullptr);
	// Only VLANs 10 and 11 were added to the port, so 12 has no entry to hold a mapping.
	EXPECT_EQ(map(12, 300), -EINVAL);
	// VLAN 11 is still unmapped here, so the error comes from the id itself: 0 is what an entry
	// without a mapping holds.
	EXPECT_EQ(map(11, 0), -EINVAL);
}

TEST_F(br_tunnel, link_message_ranges_need_equal_distances_and_announce_in_runs)
{
	make_tunnel_port();
	padd(ports[0], 10, 20, 0);
	bool changed = false;
	// The VLANs span 20 - 10 = 10 but the ids 115 - 100 = 15, so the range is refused as a whole
	// and VLAN 10 gets no mapping.
	EXPECT_EQ(process(RTM_SETLINK, {tun_attr(100, 10, VLINFO_RANGE_BEGIN), tun_attr(115, 20, VLINFO_RANGE_END)},
			  &changed),
		  -EINVAL);
	EXPECT_FALSE(changed);
	EXPECT_EQ(v(10)->tunnel_id, 0u);
	// An end without a begin, and two begins.
	EXPECT_EQ(process(RTM_SETLINK, {tun_attr(100, 10, VLINFO_RANGE_END)}, &changed), -EINVAL);
	EXPECT_EQ(process(RTM_SETLINK, {tun_attr(1, 10, VLINFO_RANGE_BEGIN), tun_attr(2, 11, VLINFO_RANGE_BEGIN)},
			  &changed),
		  -EINVAL);
	// Empties the listening socket, so that got below holds only what the next request announces.
	notes();

	ASSERT_EQ(process(RTM_SETLINK, {tun_attr(100, 10, VLINFO_RANGE_BEGIN), tun_attr(102, 12, VLINFO_RANGE_END),
					tun_attr(200, 13, 0)},
			  &changed),
		  0);
	EXPECT_TRUE(changed);
	std::vector<std::string> got = notes();
	auto opts = [](u32 id) {
		// A run reports the id of its first VLAN: 10 to 12 carry 100 to 102 and are announced with
		// 100. The attribute order matters, since whole messages are compared as bytes.
		return nl_attr(BR_VLENT_STATE, u8s(3)) + nest(BR_VLENT_TUNNEL, nl_attr(BR_VLTUN_ID, u32s(id))) +
		       nl_attr(BR_VLENT_NEIGH_SUPPRESS, u8s(0)) + nl_attr(BR_VLENT_MCAST_ROUTER, u8s(1));
	};
	auto entry = [](u16 vid, u16 last, const std::string &o) {
		return nest(BR_VLMSG_ENTRY, nl_attr(BR_VLENT_INFO, vinfo(0, vid)) +
						    (last ? nl_attr(BR_VLENT_RANGE, u16s(last)) : "") + o);
	};
	int ifx = ifindex(ports[0]);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0], vlan_note(RTM_NEWVLAN, ifx, entry(10, 12, opts(100))));
	EXPECT_EQ(got[1], vlan_note(RTM_NEWVLAN, ifx, entry(13, 0, opts(200))));

	// The link information lists the ranges, 28 bytes a single and 56 a range.
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	rtnl_lock();
	// An entry is a 4-byte header and three attributes of 8 bytes each after padding, 28 in all.
	// The range takes two entries and the single one: 56 + 28 = 84.
	EXPECT_EQ(br_vlan_tunnel_list_size(tp->vlgrp), 84u);
	ASSERT_EQ(br_vlan_tunnel_list_put(skb, tp->vlgrp), 0);
	rtnl_unlock();
	// Unlike the request built by tun_attr, the reported attribute has no nested flag on its type.
	auto plain = [](u32 id, u16 vid, u16 flags) {
		return nl_attr(3, nl_attr(BR_LINK_TUNNEL_ID, u32s(id)) + nl_attr(BR_LINK_TUNNEL_VID, u16s(vid)) +
					  nl_attr(BR_LINK_TUNNEL_FLAGS, u16s(flags)));
	};
	EXPECT_EQ(std::string((const char *)skb->data, skb->len),
		  plain(100, 10, VLINFO_RANGE_BEGIN) + plain(102, 12, VLINFO_RANGE_END) + plain(200, 13, 0));
	kfree_skb(skb);
	// A list that does not fit says so.
	struct sk_buff *small = alloc_skb(60, GFP_KERNEL);
	// The allocation may be larger than asked for, so the reserve is worked out from the real
	// tailroom. Exactly 40 bytes remain: one 28-byte entry fits, the second does not.
	skb_reserve(small, skb_tailroom(small) - 40);
	rtnl_lock();
	EXPECT_EQ(br_vlan_tunnel_list_put(small, tp->vlgrp), -EMSGSIZE);
	rtnl_unlock();
	kfree_skb(small);
}

TEST_F(br_tunnel, parsing_a_tunnel_attribute)
{
	struct br_vlan_tunnel_req r;
	EXPECT_EQ(parse(tun_attr(7, 9, -1), &r), 0);
	EXPECT_EQ(r.tunid, 7u);
	EXPECT_EQ(r.vid, 9);
	// r was never initialised, so this 0 must have been written by the parser for the missing
	// flags attribute.
	EXPECT_EQ(r.flags, 0);
	EXPECT_EQ(parse(tun_attr(-1, 9, 0), &r), -EINVAL);
	EXPECT_EQ(parse(tun_attr(7, -1, 0), &r), -EINVAL);
	EXPECT_EQ(parse(tun_attr(7, 4095, 0), &r), -ERANGE);
}

TEST_F(br_tunnel, clearing_the_port_flag_flushes_every_mapping)
{
	make_tunnel_port();
	padd(ports[0], 10, 12, 0);
	for (u16 vid = 10; vid <= 12; vid++)
		ASSERT_EQ(map(vid, 1000u + vid), 0);
	rtnl_lock();
	// The flush is called directly and the port keeps its tunnel flag, so the untagged frame below
	// shows that the mapping itself is gone.
	br_vlan_tunnel_flush(tp);
	rtnl_unlock();
	for (u16 vid = 10; vid <= 12; vid++) {
		EXPECT_EQ(v(vid)->tunnel_id, 0u);
		EXPECT_EQ(v(vid)->tunnel_dst, nullptr);
	}
	rcu_read_lock();
	struct sk_buff *in = tunnel_frame(1010);
	br_vlan_tunnel_ingress(tp, in);
	EXPECT_FALSE(skb_vlan_tag_present(in));
	rcu_read_unlock();
	kfree_skb(in);
	// The id is free again.
	EXPECT_EQ(map(11, 1010), 0);
}

TEST_F(br_tunnel, a_frame_leaves_with_the_mapping_or_with_its_backup_next_hop)
{
	make_tunnel_port();
	padd(ports[0], 100, 100, 0);
	ASSERT_EQ(map(100, 5000), 0);
	// Kept for comparing addresses: a normal frame must carry this very object, a backup frame one
	// of its own.
	struct metadata_dst *shared = (struct metadata_dst *)v(100)->tunnel_dst;

	rcu_read_lock();
	struct sk_buff *out = tunnel_frame(0, 100);
	ASSERT_EQ(br_vlan_tunnel_egress(out, v(100)), 0);
	EXPECT_FALSE(skb_vlan_tag_present(out));
	EXPECT_EQ(skb_dst(out), &shared->dst);

	struct sk_buff *backup = tunnel_frame(0, 100);
	// A nonzero next hop in the control block makes egress build separate metadata with the same
	// tunnel id, leaving the mapping's shared one unchanged.
	BR_INPUT_SKB_CB(backup)->backup_nhid = 77;
	ASSERT_EQ(br_vlan_tunnel_egress(backup, v(100)), 0);
	const struct ip_tunnel_info *ti = skb_tunnel_info(backup);
	ASSERT_NE(ti, nullptr);
	EXPECT_NE(skb_dst(backup), &shared->dst);
	EXPECT_EQ(ti->key.nhid, 77u);
	EXPECT_EQ(ti->key.tun_id, cpu_to_be64(5000ull));
	EXPECT_EQ(ti->key.tun_flags, TUNNEL_KEY);
	EXPECT_EQ(ti->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_BRIDGE);

	// Untagged frames are not this step's.
	struct sk_buff *untagged = tunnel_frame(0);
	EXPECT_EQ(br_vlan_tunnel_egress(untagged, v(100)), 0);
	EXPECT_EQ(skb_dst(untagged), nullptr);
	rcu_read_unlock();

	// The frame keeps the metadata after the mapping is gone.
	rtnl_lock();
	EXPECT_EQ(br_vlan_tunnel_del(tp, 100), 0);
	EXPECT_EQ(br_vlan_tunnel_del(tp, 101), -ENOENT);
	rtnl_unlock();
	// Lets work deferred by the removal run first. Reading out's metadata afterwards shows that
	// the frame holds its own reference.
	rcu_test_end_grace_period();
	ti = skb_tunnel_info(out);
	ASSERT_NE(ti, nullptr);
	EXPECT_EQ(ti->key.tun_id, cpu_to_be64(5000ull));
	for (auto *s : {out, backup, untagged})
		kfree_skb(s);
}

} // namespace
