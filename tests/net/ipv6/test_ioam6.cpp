// In-situ OAM: where each node's data lands in a pre-allocated trace, the
// overflow and the snapshot units, a NodeLen too small for the asked fields
// (left untouched), reception on enabled and disabled devices, and the
// "IOAM6" family's namespaces, schemas and dumps.
#include "ktest.h"
#include "net/ipv6/seg6_env.h"

namespace {

struct ioam6_test : seg6_env {
	struct dst_ops ops = {};
	struct dst_entry route = {};
	u32 metrics[RTAX_MAX] = {};

	void SetUp() override
	{
		seg6_env::SetUp();
		route.dev = b;
		route.ops = &ops;
		dst_init_metrics(&route, metrics, true);
		net->ipv6.sysctl.ioam6_id = 0x000102;
		__in6_dev_get(a)->cnf.ioam6_id = 5;
		__in6_dev_get(b)->cnf.ioam6_id = 6;
		__in6_dev_get(a)->cnf.ioam6_enabled = 1;
	}
	void TearDown() override
	{
		__in6_dev_get(a)->cnf.ioam6_enabled = 0;
		for (int id : {1, 2})
			ask(ioam6_genl_family, IOAM6_C_DEL_NS, NLM_F_WANT_ACK, nl_attr(IOAM6_A_NS_ID, nl_u16((u16)id)));
		ask(ioam6_genl_family, IOAM6_C_DEL_SCHEMA, NLM_F_WANT_ACK, nl_attr(IOAM6_A_SCHEMA_ID, nl_u32(7)));
		rcu_test_end_grace_period();
		seg6_env::TearDown();
	}

	/* Hop-by-hop header with PadN then the option (namespace 1) at offset 44. */
	static std::string packet(u8 nodelen, u8 remlen, u32 type, u8 hop = 9)
	{
		std::string opt(12 + 4 * remlen, '\0');
		opt[0] = 49;
		opt[1] = (char)(opt.size() - 2);
		opt[5] = 1;
		opt[6] = (char)(nodelen << 3);
		opt[7] = (char)remlen;
		opt[8] = (char)(type >> 16);
		opt[9] = (char)(type >> 8);
		opt[10] = (char)type;
		std::string hbh = std::string("\x3b\x00\x01\x00", 4) + opt;
		while (hbh.size() % 8)
			hbh += '\0'; // Pad1 bytes
		hbh[1] = (char)(hbh.size() / 8 - 1);
		return seg6_ip6("2001:db8::a", "2001:db8::b", 0, hbh.size(), hop) + hbh;
	}
	struct sk_buff *received(const std::string &bytes)
	{
		struct sk_buff *skb = seg6_packet(bytes, a);
		skb_dst_set_noref(skb, &route);
		return skb;
	}
	static struct ioam6_opt *trace_of(struct sk_buff *skb) { return (struct ioam6_opt *)(skb_network_header(skb) + 44); }
	static u32 be32_at(const u8 *p) { u32 v; memcpy(&v, p, 4); return ntohl(v); }
	int add_ns(u16 id, const std::string &more = "")
	{
		return error_of(ask(ioam6_genl_family, IOAM6_C_ADD_NS, NLM_F_WANT_ACK, nl_attr(IOAM6_A_NS_ID, nl_u16(id)) + more));
	}
};

constexpr u32 TBIT(unsigned int n) { return 1u << (23 - n); }

TEST_F(ioam6_test, nodes_fill_from_the_end_then_overflow)
{
	struct ioam6_ns ns = {};
	ns.id = htons(1);
	struct sk_buff *skb = received(packet(2, 4, TBIT(0) | TBIT(1)));
	struct ioam6_opt *t = trace_of(skb);

	ioam6_trace_fill(skb, &ns, t, true);
	EXPECT_EQ(ioam6_remlen(t), 2u);
	EXPECT_EQ(be32_at(t->data + 8), (8u << 24) | 0x000102) << "hop limit minus one, node id";
	EXPECT_EQ(be32_at(t->data + 12), (5u << 16) | 6) << "ingress a, egress b";
	EXPECT_EQ(be32_at(t->data), 0u);

	ioam6_trace_fill(skb, &ns, t, true);
	EXPECT_EQ(ioam6_remlen(t), 0u);
	EXPECT_EQ(be32_at(t->data), (8u << 24) | 0x000102);
	EXPECT_FALSE(ioam6_overflow(t));

	ioam6_trace_fill(skb, &ns, t, true);
	EXPECT_TRUE(ioam6_overflow(t));
	kfree_skb(skb);
}

TEST_F(ioam6_test, snapshot_without_schema_and_short_nodelen)
{
	struct ioam6_ns ns = {};
	// Bit 22 alone, no schema: one extra unit holding the empty snapshot word.
	struct sk_buff *skb = received(packet(0, 2, TBIT(22)));
	struct ioam6_opt *t = trace_of(skb);
	ioam6_trace_fill(skb, &ns, t, true);
	EXPECT_EQ(ioam6_remlen(t), 1u);
	EXPECT_EQ(be32_at(t->data + 4), 0x00FFFFFFu);
	kfree_skb(skb);

	// NodeLen 1 for bits 0 to 3 (16 bytes): nothing may change, not even the flags.
	std::string in = packet(1, 4, TBIT(0) | TBIT(1) | TBIT(2) | TBIT(3));
	skb = received(in);
	ioam6_trace_fill(skb, &ns, trace_of(skb), true);
	EXPECT_EQ(seg6_net_bytes(skb), in);
	kfree_skb(skb);
	// Such a trace is not marked as full either, even without room left.
	in = packet(0, 0, TBIT(18));
	skb = received(in);
	ioam6_trace_fill(skb, &ns, trace_of(skb), true);
	EXPECT_EQ(seg6_net_bytes(skb), in);
	kfree_skb(skb);

	EXPECT_EQ(ioam6_fixed_fields_bytes(TBIT(0) | TBIT(8) | TBIT(9) | TBIT(10) | TBIT(21) | TBIT(22) | TBIT(23)), 32u);
}

TEST_F(ioam6_test, reception_on_enabled_and_disabled_devices)
{
	ASSERT_EQ(add_ns(1), 0);
	std::string in = packet(1, 2, TBIT(0), 30);

	__in6_dev_get(a)->cnf.ioam6_enabled = 0;
	struct sk_buff *skb = received(in);
	EXPECT_TRUE(ioam6_option_rcv(skb, 44));
	EXPECT_EQ(seg6_net_bytes(skb), in) << "a device without IOAM leaves the option";
	kfree_skb(skb);

	__in6_dev_get(a)->cnf.ioam6_enabled = 1;
	skb = received(in);
	EXPECT_TRUE(ioam6_option_rcv(skb, 44));
	EXPECT_EQ(be32_at(trace_of(skb)->data + 4), (29u << 24) | 0x000102);
	kfree_skb(skb);

	// An option of another namespace is skipped; a misplaced or short one drops the packet.
	std::string other = in;
	other[40 + 4 + 5] = 2;
	skb = received(other);
	EXPECT_TRUE(ioam6_option_rcv(skb, 44));
	EXPECT_EQ(seg6_net_bytes(skb), other);
	kfree_skb(skb);
	EXPECT_FALSE(ioam6_option_rcv(received(in), 42));
	std::string shortopt = in;
	shortopt[44 + 7] = 9; // RemLen beyond the option
	EXPECT_FALSE(ioam6_option_rcv(received(shortopt), 44));
}

TEST_F(ioam6_test, family_namespaces_and_schemas)
{
	EXPECT_EQ(add_ns(1), 0);
	EXPECT_EQ(add_ns(1), -EEXIST);
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_ADD_NS, NLM_F_WANT_ACK, "")), -EINVAL);
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_DEL_NS, NLM_F_WANT_ACK, nl_attr(IOAM6_A_NS_ID, nl_u16(9)))),
		  -ENOENT);
	EXPECT_EQ(add_ns(2, nl_attr(IOAM6_A_NS_DATA, nl_u32(0x11223344))), 0);

	// Five data bytes are kept as eight, zero padded, with the length in the header word.
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_ADD_SCHEMA, NLM_F_WANT_ACK,
			       nl_attr(IOAM6_A_SCHEMA_ID, nl_u32(7)) + nl_attr(IOAM6_A_SCHEMA_DATA, "abcde"))),
		  0);
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_ATTACH, NLM_F_WANT_ACK,
			       nl_attr(IOAM6_A_NS_ID, nl_u16(1)) + nl_attr(IOAM6_A_SCHEMA_ID, nl_u32(8)))),
		  -ENOENT);
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_ATTACH, NLM_F_WANT_ACK,
			       nl_attr(IOAM6_A_NS_ID, nl_u16(1)) + nl_attr(IOAM6_A_SCHEMA_ID, nl_u32(7)))),
		  0);
	rcu_read_lock();
	struct ioam6_ns *ns = ioam6_ns_lookup(net, htons(1));
	ASSERT_TRUE(ns && ns->schema);
	EXPECT_EQ(ns->schema->len, 8);
	EXPECT_EQ(ntohl(ns->schema->hdr), 0x02000000u | 7);
	EXPECT_EQ(seg6_bytes(ns->schema->data, 8), std::string("abcde\0\0\0", 8));
	// The snapshot carries the header word and the data, two units beyond the word.
	struct sk_buff *skb = received(packet(0, 3, TBIT(22)));
	ioam6_trace_fill(skb, ns, trace_of(skb), true);
	EXPECT_EQ(ioam6_remlen(trace_of(skb)), 0u);
	EXPECT_EQ(seg6_bytes(trace_of(skb)->data, 12), std::string("\x02\x00\x00\x07" "abcde\0\0\0", 12));
	kfree_skb(skb);
	rcu_read_unlock();

	// The dump leaves out values never given.
	auto msgs = ask(ioam6_genl_family, IOAM6_C_DUMP_NS, NLM_F_DUMP_REQ, "");
	std::map<u16, std::map<int, std::string>> seen;
	for (auto &m : msgs)
		if (nl_hdr(m).nlmsg_type == (u16)ioam6_genl_family.id) {
			auto at = reply_attrs(m);
			seen[nl_get_u16(at[IOAM6_A_NS_ID])] = at;
		}
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_FALSE(seen[1].count(IOAM6_A_NS_DATA));
	EXPECT_FALSE(seen[1].count(IOAM6_A_NS_WIDE));
	EXPECT_EQ(nl_get_u32(seen[1][IOAM6_A_SCHEMA_ID]), 7u);
	EXPECT_EQ(nl_get_u32(seen[2][IOAM6_A_NS_DATA]), 0x11223344u);
	EXPECT_FALSE(seen[2].count(IOAM6_A_SCHEMA_ID));

	// Detaching clears both sides.
	EXPECT_EQ(error_of(ask(ioam6_genl_family, IOAM6_C_ATTACH, NLM_F_WANT_ACK,
			       nl_attr(IOAM6_A_NS_ID, nl_u16(1)) + nl_attr(IOAM6_A_DETACH, ""))),
		  0);
	rcu_read_lock();
	EXPECT_EQ(ioam6_ns_lookup(net, htons(1))->schema, nullptr);
	rcu_read_unlock();
}

} // namespace
