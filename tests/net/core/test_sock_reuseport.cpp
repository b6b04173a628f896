// Port-sharing groups: growth that keeps the id, closed listeners kept for
// migration and listening again, selection by program and by hash, joining
// rules and the freeing of an emptied group after a grace period.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <net/net_namespace.h>
#include <zelvo/bpf.h>
#include <zelvo/filter.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/skbuff.h>


#include <vector>

namespace {

// The sock list owns one reference for each listener made here, and TearDown drops it. A test that
// puts such a sock itself must first take it out of socks, or it would be put twice.
struct reuseport_test : ::testing::Test {
	ktest_proto p{"KREUSE"};
	std::vector<struct sock *> socks;

	static void SetUpTestSuite() { ksock_boot(); }
	// Group programs run converted; the host cannot run the image's compiled code.
	void SetUp() override { bpf_jit_enable = 0; }
	// The puts come before the grace period ends, so frees they have put off run while p still
	// exists. The migration switch belongs to init_net and outlives the fixture, so it is switched
	// off for the next test.
	void TearDown() override
	{
		for (auto *sk : socks)
			sock_put(sk);
		rcu_test_end_grace_period();
		init_net.ipv4.sysctl_tcp_migrate_req = 0;
	}
	// State, protocol and the reuseport flag are set by hand, with no bind or listen call.
	// Protocol 6 is TCP and 17 is UDP.
	struct sock *listener(bool tcp = true)
	{
		struct sock *sk = ksock_new(&p);
		EXPECT_NE(sk, nullptr);
		sk->sk_protocol = tcp ? 6 : 17;
		sk->skc_state = SK_ST_LISTEN;
		sk->skc_reuseport = 1;
		socks.push_back(sk);
		return sk;
	}
	// n listeners in one group, the first one's.
	std::vector<struct sock *> group(int n, bool tcp = true)
	{
		std::vector<struct sock *> v;
		// The first sock founds the group and the later ones join through v[0]. The tests rely on
		// the join order: v[i] is expected at index i of the group.
		for (int i = 0; i < n; i++) {
			struct sock *sk = listener(tcp);
			EXPECT_EQ(i ? reuseport_add_sock(sk, v[0], false) : reuseport_alloc(sk, false), 0);
			v.push_back(sk);
		}
		return v;
	}
};

// A classic program that returns k for every packet.
struct bpf_prog *constant_prog(u32 k)
{
	// One instruction is enough, a return of k, which the selection then takes as an index into
	// the group.
	struct sock_filter insn = BPF_STMT(BPF_RET | BPF_K, k);
	struct sock_fprog_kern fprog = {1, &insn};
	struct bpf_prog *prog = nullptr;
	EXPECT_EQ(bpf_prog_create(&prog, &fprog), 0);
	return prog;
}

struct sock_reuseport *group_of(struct sock *sk) { return sk->sk_reuseport_cb; }

} // namespace

TEST_F(reuseport_test, the_129th_member_doubles_the_array_and_keeps_the_id)
{
	// 128 members fill the first array exactly, so the next join has to grow it: the room goes
	// from 128 to 256 and the count to 129.
	auto g = group(128);
	struct sock_reuseport *before = group_of(g[0]);
	ASSERT_EQ(before->max_socks, 128);
	EXPECT_EQ(before->num_socks, 128);
	// The id is copied before the growth, since afterwards the old group is compared by address
	// and no longer read.
	u32 id = before->reuseport_id;

	struct sock *extra = listener();
	ASSERT_EQ(reuseport_add_sock(extra, g[0], false), 0);
	struct sock_reuseport *after = group_of(g[0]);
	EXPECT_NE(after, before);
	EXPECT_EQ(after->max_socks, 256);
	EXPECT_EQ(after->num_socks, 129);
	EXPECT_EQ(after->reuseport_id, id);
	bool all_moved = true;
	for (auto *sk : g)
		all_moved &= group_of(sk) == after;
	EXPECT_TRUE(all_moved) << "every member points at the grown array";
	EXPECT_EQ(after->socks[128], extra);
	// Work the growth put off until readers are done runs here, while the members still exist.
	rcu_test_end_grace_period();
}

TEST_F(reuseport_test, a_closed_listener_with_migration_on_is_kept_and_listening_again_revives_it)
{
	// The switch has to be on before the listener stops. The end of this test shows that with it
	// off the sock leaves the group instead.
	init_net.ipv4.sysctl_tcp_migrate_req = 1;
	auto g = group(3);
	struct sock_reuseport *reuse = group_of(g[0]);

	reuseport_stop_listen_sock(g[1]);
	EXPECT_EQ(group_of(g[1]), reuse) << "still in the group";
	// Live and closed members are counted apart in one array: live ones fill it from index 0,
	// closed ones from the last slot. Here 3 live becomes 2 live and 1 closed.
	EXPECT_EQ(reuse->num_socks, 2);
	EXPECT_EQ(reuse->num_closed_socks, 1);
	EXPECT_EQ(reuse->socks[reuse->max_socks - 1], g[1]) << "closed members sit at the top";
	// With two live members the walk starts at (hash * 2) >> 32, so these hashes give 0, 0, 1 and
	// 1 and both live slots are tried as a start.
	for (u32 hash : {0u, 0x55555555u, 0xAAAAAAAAu, 0xFFFFFFFFu})
		EXPECT_NE(reuseport_select_sock(g[0], hash, nullptr, 0), g[1]) << "never selected";

	// A request of the closed listener moves to a live one, by its hash.
	struct sock req = {};
	req.skc_hash = 0x12345678;
	// The chosen sock comes back with a reference of its own, which the sock_put below gives back.
	struct sock *nsk = reuseport_migrate_sock(g[1], &req, nullptr);
	ASSERT_NE(nsk, nullptr);
	EXPECT_TRUE(nsk == g[0] || nsk == g[2]);
	sock_put(nsk);

	// Listening again, the hash tables find a listener of the port and join it.
	ASSERT_EQ(reuseport_add_sock(g[1], g[0], false), 0);
	// It is the same group and not a new one: the sock moves from the closed count to the live
	// count, 2 and 1 becoming 3 and 0.
	EXPECT_EQ(group_of(g[1]), reuse);
	EXPECT_EQ(reuse->num_socks, 3);
	EXPECT_EQ(reuse->num_closed_socks, 0);

	// Alone on the port, it starts a group of its own and leaves the old one.
	reuseport_stop_listen_sock(g[2]);
	// At this point g[2] still belongs to the old group as a closed member. The allocation has to
	// take it out there, so the closed count returns to 0, before it counts as the one member of a
	// new group.
	ASSERT_EQ(reuseport_alloc(g[2], false), 0);
	EXPECT_NE(group_of(g[2]), reuse);
	EXPECT_EQ(group_of(g[2])->num_socks, 1);
	EXPECT_EQ(reuse->num_closed_socks, 0);

	init_net.ipv4.sysctl_tcp_migrate_req = 0;
	reuseport_stop_listen_sock(g[0]);
	EXPECT_EQ(group_of(g[0]), nullptr) << "without migration a closed listener leaves";
	// After g[2] left, g[0] and g[1] were the live members, so g[1] remains.
	EXPECT_EQ(reuse->num_socks, 1);
}

TEST_F(reuseport_test, migration_without_a_live_listener_counts_a_failure)
{
	init_net.ipv4.sysctl_tcp_migrate_req = 1;
	auto g = group(1);
	reuseport_stop_listen_sock(g[0]);
	// The counter may already hold failures from before, so the test compares against this reading
	// and not against zero.
	unsigned long failures = ext_stats_read(&init_net, ext_mib::TCPMigrateReqFailure);
	struct sock req = {};
	EXPECT_EQ(reuseport_migrate_sock(g[0], &req, nullptr), nullptr);
	EXPECT_EQ(ext_stats_read(&init_net, ext_mib::TCPMigrateReqFailure), failures + 1)
		<< "counted in the slot /proc/net/netstat prints";
	EXPECT_EQ(ext_stats_read(&init_net, ext_mib::TCPMigrateReqSuccess), 0u);
}

TEST_F(reuseport_test, a_program_picks_by_index_and_an_index_out_of_range_falls_back_to_the_hash)
{
	auto g = group(4, false);
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 16);

	ASSERT_EQ(reuseport_attach_prog(g[0], constant_prog(2)), 0);
	// The last argument is the header length: the program runs on the data behind those 8 bytes,
	// and the length must be 16 again afterwards. Hash 0 alone would pick index 0, so g[2] shows
	// that the program decided.
	EXPECT_EQ(reuseport_select_sock(g[0], 0, skb, 8), g[2]);
	EXPECT_EQ(skb->len, 16u) << "the header is pushed back";
	EXPECT_EQ(reuseport_select_sock(g[0], 0, nullptr, 0), g[0]) << "no buffer: the hash";

	// Four members have indexes 0 to 3, so 4 is the first value out of range and the hash decides.
	ASSERT_EQ(reuseport_attach_prog(g[0], constant_prog(4)), 0) << "replaces and frees the old one";
	// Hash 0xC0000000 starts the walk at (hash * 4) >> 32 = 3.
	EXPECT_EQ(reuseport_select_sock(g[0], 0xC0000000, skb, 8), g[3]);

	EXPECT_EQ(reuseport_detach_prog(g[0]), 0);
	EXPECT_EQ(reuseport_detach_prog(g[0]), -ENOENT) << "none left";
	kfree_skb(skb);
}

TEST_F(reuseport_test, hash_selection_skips_connected_members_and_prefers_the_incoming_cpu)
{
	auto g = group(3, false);
	// The hash used below starts the walk on this very member: (0x60000000 * 3) >> 32 is 1.
	g[1]->skc_state = SK_ST_ESTABLISHED;
	// Index 1 is connected: the walk goes on to 2.
	EXPECT_EQ(reuseport_select_sock(g[0], 0x60000000, nullptr, 0), g[2]);
	g[0]->skc_state = g[2]->skc_state = SK_ST_ESTABLISHED;
	EXPECT_EQ(reuseport_select_sock(g[0], 0, nullptr, 0), nullptr) << "all connected";

	g[0]->skc_state = g[1]->skc_state = g[2]->skc_state = SK_ST_LISTEN;
	reuseport_update_incoming_cpu(g[2], 0);
	// The group's field counts members that have a CPU set and is no CPU number: 1 once g[2] names
	// CPU 0, and 0 again after -1.
	EXPECT_EQ(group_of(g[0])->incoming_cpu, 1);
	EXPECT_EQ(reuseport_select_sock(g[0], 0, nullptr, 0), g[2]) << "the member on this CPU";
	reuseport_update_incoming_cpu(g[2], 3);
	EXPECT_EQ(reuseport_select_sock(g[0], 0, nullptr, 0), g[0]) << "none on this CPU: the first seen";
	reuseport_update_incoming_cpu(g[2], -1);
	EXPECT_EQ(group_of(g[0])->incoming_cpu, 0);
}

TEST_F(reuseport_test, joining_rules_and_errors)
{
	auto a = group(2), b = group(1);
	// The group of a[0] has two active members, so a[0] may not change groups, while the sock
	// alone in its group below may.
	EXPECT_EQ(reuseport_add_sock(a[0], b[0], false), -EBUSY) << "one of several active members";

	// A sock alone in its group moves, and its old group goes.
	struct sock *lone = listener();
	ASSERT_EQ(reuseport_alloc(lone, true), 0);
	EXPECT_TRUE(group_of(lone)->bind_inany);
	ASSERT_EQ(reuseport_add_sock(lone, b[0], false), 0);
	EXPECT_EQ(group_of(lone), group_of(b[0]));
	EXPECT_EQ(group_of(b[0])->num_socks, 2);

	struct sock *plain = listener();
	plain->skc_reuseport = 0;
	// Without the reuseport flag both calls fail with -EINVAL. With the flag set but no group yet,
	// detaching gives -ENOENT.
	EXPECT_EQ(reuseport_attach_prog(plain, constant_prog(0)), -EINVAL);
	EXPECT_EQ(reuseport_detach_prog(plain), -EINVAL);
	plain->skc_reuseport = 1;
	EXPECT_EQ(reuseport_detach_prog(plain), -ENOENT);
}

TEST_F(reuseport_test, the_last_member_leaving_frees_the_group_after_a_grace_period)
{
	auto g = group(2);
	u32 id = group_of(g[0])->reuseport_id;
	reuseport_detach_sock(g[0]);
	EXPECT_EQ(group_of(g[0]), nullptr);
	reuseport_detach_sock(g[1]);
	// The repeated call meets a sock that is already outside its group and has to leave things as
	// they are.
	reuseport_detach_sock(g[1]);
	// Until the grace period ends the id is still taken.
	struct sock *other = listener();
	ASSERT_EQ(reuseport_alloc(other, false), 0);
	EXPECT_NE(group_of(other)->reuseport_id, id);
	rcu_test_end_grace_period();
	struct sock *next = listener();
	ASSERT_EQ(reuseport_alloc(next, false), 0);
	EXPECT_EQ(group_of(next)->reuseport_id, id) << "freed with its group";
}

TEST_F(reuseport_test, freeing_a_member_leaves_its_group_and_waits_a_grace_period)
{
	auto g = group(2);
	struct sock_reuseport *reuse = group_of(g[0]);
	struct sock *sk = g[1];
	// The group was built in an empty fixture, so g[1] is also at index 1 of socks. Erasing it
	// hands its reference to this test, and TearDown will not put it again.
	socks.erase(socks.begin() + 1);
	int destructs = p.destructs;
	sock_put(sk);
	// The put takes the sock out of the group at once, but its destructor waits for the grace
	// period.
	EXPECT_EQ(reuse->num_socks, 1);
	EXPECT_EQ(p.destructs, destructs) << "lookups may still hold it";
	rcu_test_end_grace_period();
	EXPECT_EQ(p.destructs, destructs + 1);
}
