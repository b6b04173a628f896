// The IPv4 protocol and offload tables: one winner per slot, removal only
// of the installed entry, and a grace period after every removal.
#include "ktest.h"
#include "support/kboot.h"
#include <net/protocol.h>
#include <zelvo/rcupdate.h>

namespace {

int tcp_rcv(struct sk_buff *skb) { return 0; }
int other_rcv(struct sk_buff *skb) { return 0; }

struct protocol_tables : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
};

// Adds, refuses, removes as the table's rules say, on one slot of either table.
template <typename T>
void check_slot(T **table, int (*add)(const T *, unsigned char), int (*del)(const T *, unsigned char), unsigned char slot,
		const T *first, const T *second)
{
	ASSERT_EQ(table[slot], nullptr);
	EXPECT_EQ(add(first, slot), 0);
	EXPECT_EQ(add(second, slot), -1) << "a taken slot refuses with -1, not an error number";
	EXPECT_EQ(table[slot], first) << "the first stays";

	unsigned long gp = get_state_synchronize_rcu();
	EXPECT_EQ(del(second, slot), -1) << "not the installed entry";
	EXPECT_EQ(table[slot], first);
	EXPECT_TRUE(poll_state_synchronize_rcu(gp)) << "a refused removal still waits for readers";

	gp = get_state_synchronize_rcu();
	EXPECT_EQ(del(first, slot), 0);
	EXPECT_EQ(table[slot], nullptr);
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
	EXPECT_EQ(del(first, slot), -1) << "an empty slot holds no entry";
}

} // namespace

TEST_F(protocol_tables, one_entry_per_protocol_number)
{
	static const struct net_protocol tcp = {tcp_rcv, nullptr, NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};
	static const struct net_protocol other = {other_rcv, nullptr, NET_PROTO_NO_POLICY};
	EXPECT_EQ(tcp.flags, 0xC0000000u) << "no-policy is bit 31, strict ICMP bit 30";

	check_slot<struct net_protocol>((struct net_protocol **)inet_protos, inet_add_protocol, inet_del_protocol, 6,
					&tcp, &other);
	check_slot<struct net_protocol>((struct net_protocol **)inet_protos, inet_add_protocol, inet_del_protocol, 255,
					&tcp, &other);
	check_slot<struct net_protocol>((struct net_protocol **)inet_protos, inet_add_protocol, inet_del_protocol, 0,
					&tcp, &other);
}

TEST_F(protocol_tables, offloads_follow_the_same_rules)
{
	static const struct net_offload a = {}, b = {};
	check_slot<const struct net_offload>((const struct net_offload **)inet_offloads, inet_add_offload,
					     inet_del_offload, 17, &a, &b);
	check_slot<const struct net_offload>((const struct net_offload **)inet_offloads, inet_add_offload,
					     inet_del_offload, 255, &a, &b);
}
