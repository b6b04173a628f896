// The token table: bucket limits and duplicates, the hand-over from a
// request to its connection, lookups and iteration by namespace, and
// removal.
#include <map>
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "../../../net/mptcp/protocol.h"
#include <net/sock.h>
#include <zelvo/bug.h>
#include "support/klog.h"

namespace {

// The token table is global, so each test has to hand it back empty. Requests and connections are
// bare zeroed allocations recorded in two vectors, which lets TearDown unhook and free them
// however far the test got.
struct mptcp_token : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	std::vector<struct mptcp_subflow_request *> reqs;
	std::vector<struct mptcp_sock *> msks;

	void TearDown() override
	{
		// The vectors also hold requests that were refused, already removed or handed over to a
		// connection, so removal has to leave an unhashed request alone. Unhooking comes before
		// the free because the table links to the objects themselves.
		for (auto *r : reqs) {
			mptcp_token_remove_request((struct request_sock *)r);
			free(r);
		}
		for (auto *m : msks) {
			mptcp_token_remove_connection(m);
			free(m);
		}
		// The mask is the highest bucket index, so the loop includes it. A count left above zero
		// here would lower the limit for later tests.
		for (unsigned int i = 0; i <= mptcp_token_mask; i++)
			ASSERT_EQ(mptcp_token_table[i].chain_len, 0) << i;
	}
	struct mptcp_subflow_request *request(u64 key)
	{
		auto *r = (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
		r->local_key = key;
		reqs.push_back(r);
		return r;
	}
	// Not a full socket: just the namespace, the protocol and a reference count of 1 are set.
	// Lookups in the tests raise that count to 2, and the test drops it again.
	struct mptcp_sock *connection(struct net_namespace *net = &init_net)
	{
		auto *m = (struct mptcp_sock *)calloc(1, sizeof(struct mptcp_sock));
		m->skc_net = net;
		m->skc_prot = &tcp_prot;
		refcount_set(&m->skc_refcnt, 1);
		msks.push_back(m);
		return m;
	}
	// Keys whose tokens share one bucket: n of them, in key order.
	static std::vector<u64> same_bucket_keys(unsigned int n)
	{
		// Keys are tried upward from 1 and sorted by the bucket of their token until one bucket
		// has n. The search must end: with B buckets, at most (n - 1) * B + 1 keys are needed,
		// which for n = 5 is 4 * B + 1.
		std::map<u32, std::vector<u64>> by_slot;
		for (u64 key = 1;; key++) {
			u32 token;
			mptcp_key_digest(key, &token, nullptr);
			auto &v = by_slot[token & mptcp_token_mask];
			v.push_back(key);
			if (v.size() == n)
				return v;
		}
	}
	static u32 token_of(u64 key)
	{
		u32 t;
		mptcp_key_digest(key, &t, nullptr);
		return t;
	}
};

TEST_F(mptcp_token, a_full_bucket_refuses_a_fifth_unique_token)
{
	auto keys = same_bucket_keys(5);
	for (int i = 0; i < 4; i++) {
		auto *r = request(keys[i]);
		ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)r), 0) << i;
		EXPECT_EQ(r->token, token_of(keys[i]));
		u64 idsn;
		mptcp_key_digest(keys[i], nullptr, &idsn);
		EXPECT_EQ(r->idsn, idsn);
	}
	auto *fifth = request(keys[4]);
	EXPECT_EQ(mptcp_token_insert_request((struct request_sock *)fifth), -EBUSY);
	// A refused request stays off the chain, which is what allows the same object to be inserted
	// again below once there is room.
	EXPECT_TRUE(hlist_unhashed(&fifth->token_node));
	// One gone, the fifth fits.
	mptcp_token_remove_request((struct request_sock *)reqs[0]);
	EXPECT_EQ(mptcp_token_insert_request((struct request_sock *)fifth), 0);
}

TEST_F(mptcp_token, a_token_in_use_is_refused_on_either_chain)
{
	auto *r = request(77);
	ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)r), 0);
	EXPECT_EQ(mptcp_token_insert_request((struct request_sock *)request(77)), -EBUSY);
	struct mptcp_sock *msk = connection();
	// The connection must carry the token itself, since removal in TearDown goes by the
	// connection's own token.
	WRITE_ONCE(msk->token, r->token);
	mptcp_token_move_to_connection((struct request_sock *)r, (struct sock *)msk);
	EXPECT_TRUE(hlist_unhashed(&r->token_node));
	EXPECT_TRUE(mptcp_token_in_use(token_of(77)));
	// The hand-over swaps the request for the connection in the same bucket, so the count stays 1
	// instead of going to 2.
	EXPECT_EQ(mptcp_token_table[token_of(77) & mptcp_token_mask].chain_len, 1);
	EXPECT_EQ(mptcp_token_insert_request((struct request_sock *)request(77)), -EBUSY);
	EXPECT_FALSE(mptcp_token_in_use(token_of(78)));
}

TEST_F(mptcp_token, lookup_takes_a_reference_in_the_namespace_only)
{
	static struct net_namespace other;
	auto *r = request(1234);
	ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)r), 0);
	struct mptcp_sock *msk = connection();
	msk->token = r->token;
	mptcp_token_move_to_connection((struct request_sock *)r, (struct sock *)msk);

	EXPECT_EQ(mptcp_token_get_sock(&other, r->token), nullptr);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, r->token + 1), nullptr);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, r->token), msk);
	// One reference from connection() plus one taken by the lookup; the two failed lookups before
	// it took none.
	EXPECT_EQ(refcount_read(&msk->skc_refcnt), 2u);
	__sock_put((struct sock *)msk);
	// A connection being freed is never returned.
	refcount_set(&msk->skc_refcnt, 0);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, r->token), nullptr);
	refcount_set(&msk->skc_refcnt, 1);

	// Removal zeroes the connection's token, so a copy is kept for the checks that follow.
	u32 token = msk->token;
	mptcp_token_remove_connection(msk);
	EXPECT_EQ(msk->token, 0u);
	EXPECT_TRUE(sk_unhashed((struct sock *)msk));
	EXPECT_FALSE(mptcp_token_in_use(token));
	EXPECT_EQ(mptcp_token_get_sock(&init_net, token), nullptr);
}

TEST_F(mptcp_token, iteration_walks_one_bucket_in_chain_order_and_skips_other_namespaces)
{
	static struct net_namespace other;
	auto keys = same_bucket_keys(4);
	struct mptcp_sock *conns[4];
	for (int i = 0; i < 4; i++) {
		auto *r = request(keys[i]);
		ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)r), 0);
		// The second one lives in another namespace.
		conns[i] = connection(i == 1 ? &other : &init_net);
		conns[i]->token = r->token;
		if (i == 1) {
			// Moving counts the namespace's use; the stand-in namespace has none.
			conns[i]->skc_net = &init_net;
			mptcp_token_move_to_connection((struct request_sock *)r, (struct sock *)conns[i]);
			conns[i]->skc_net = &other;
		} else {
			mptcp_token_move_to_connection((struct request_sock *)r, (struct sock *)conns[i]);
		}
	}
	// These two are the iterator's cursor: slot is the bucket and num is how many chain entries
	// have been passed in it. Both carry over between calls and start at 0.
	long slot = 0, num = 0;
	// Head insertion: the newest first.
	struct mptcp_sock *want[] = {conns[3], conns[2], conns[0]};
	for (auto *w : want) {
		struct mptcp_sock *got = mptcp_token_iter_next(&init_net, &slot, &num);
		ASSERT_EQ(got, w);
		EXPECT_EQ(slot, (long)(token_of(keys[0]) & mptcp_token_mask));
		EXPECT_EQ(refcount_read(&got->skc_refcnt), 2u);
		__sock_put((struct sock *)got);
	}
	// Skipped entries count too. The chain is conns[3], conns[2], conns[1], conns[0], so num goes
	// 1, 2 and then 4, as the third call passes over conns[1].
	EXPECT_EQ(num, 4);
	EXPECT_EQ(mptcp_token_iter_next(&init_net, &slot, &num), nullptr);
	// At the end slot is one past the last bucket and num is back to 0.
	EXPECT_EQ(slot, (long)mptcp_token_mask + 1);
	EXPECT_EQ(num, 0);

	slot = num = 0;
	EXPECT_EQ(mptcp_token_iter_next(&other, &slot, &num), conns[1]);
	__sock_put((struct sock *)conns[1]);
	EXPECT_EQ(mptcp_token_iter_next(&other, &slot, &num), nullptr);
	// Back to the namespace the move was counted against, before TearDown removes the connection.
	conns[1]->skc_net = &init_net;
}

TEST_F(mptcp_token, an_entry_held_by_another_connection_is_left_in_place)
{
	auto keys = same_bucket_keys(2);
	struct mptcp_sock *m[2];
	for (int i = 0; i < 2; i++) {
		auto *r = request(keys[i]);
		ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)r), 0);
		m[i] = connection();
		m[i]->token = r->token;
		mptcp_token_move_to_connection((struct request_sock *)r, (struct sock *)m[i]);
	}
	u32 own = m[0]->token;
	// m[0] claims m[1]'s token: the lookup finds m[1] first.
	m[0]->token = m[1]->token;
	// A warning that prints once per site would stay silent if an earlier test had already set it
	// off, so the marks are cleared before the log is captured.
	bug_clear_once_marks();
	KlogCapture log;
	mptcp_token_remove_connection(m[0]);
	EXPECT_TRUE(log.contains("net/mptcp/token.cpp")) << log.joined();
	EXPECT_FALSE(sk_unhashed((struct sock *)m[0]));
	// Neither entry was unlinked, so the count still matches the two connections on the chain.
	EXPECT_EQ(mptcp_token_table[own & mptcp_token_mask].chain_len, 2);
	EXPECT_EQ(mptcp_token_get_sock(&init_net, m[1]->token), m[1]);
	__sock_put((struct sock *)m[1]);
	// Without its own token back, m[0] would again lead TearDown to m[1]'s entry, stay linked and
	// leave the bucket count above zero.
	m[0]->token = own;
}

TEST_F(mptcp_token, a_request_token_held_by_another_request_is_left_in_place)
{
	auto keys = same_bucket_keys(2);
	auto *a = request(keys[0]), *b = request(keys[1]);
	ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)a), 0);
	ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)b), 0);
	u32 own = a->token;
	// a claims b's token: the lookup finds b first (the newest is at the head).
	a->token = b->token;
	bug_clear_once_marks();
	KlogCapture log;
	mptcp_token_remove_request((struct request_sock *)a);
	EXPECT_TRUE(log.contains("net/mptcp/token.cpp")) << log.joined();
	EXPECT_FALSE(hlist_unhashed(&a->token_node));
	EXPECT_EQ(mptcp_token_table[own & mptcp_token_mask].chain_len, 2);
	// TearDown finds a by this token, so the borrowed one must go first.
	a->token = own;
}

TEST_F(mptcp_token, an_active_connection_draws_a_key_and_takes_its_token)
{
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	struct mptcp_sock *msk = connection();
	ctx.conn = (struct sock *)msk;
	// The subflow context lives on this test's stack and links the socket to the connection that
	// will receive the token. It is detached again before sk_free so that the socket does not go
	// away still pointing at it.
	inet_csk(ssk)->icsk_ulp_data = &ctx;

	ASSERT_EQ(mptcp_token_insert_connection(ssk), 0);
	u32 token;
	u64 idsn;
	// The key is drawn during the insert and cannot be known beforehand, so the expected token and
	// idsn are worked out from it afterwards.
	mptcp_key_digest(ctx.local_key, &token, &idsn);
	EXPECT_EQ(ctx.token, token);
	EXPECT_EQ(ctx.idsn, idsn);
	EXPECT_EQ(msk->token, token);
	EXPECT_TRUE(mptcp_token_in_use(token));
	EXPECT_EQ(mptcp_token_table[token & mptcp_token_mask].chain_len, 1);

	inet_csk(ssk)->icsk_ulp_data = nullptr;
	sk_free(ssk);
}

TEST_F(mptcp_token, an_active_connection_gets_no_token_when_every_bucket_is_full)
{
	struct sock *ssk = ktcp_sock();
	struct mptcp_subflow_context ctx = {};
	struct mptcp_sock *msk = connection();
	ctx.conn = (struct sock *)msk;
	inet_csk(ssk)->icsk_ulp_data = &ctx;
	// Only the counters are raised to the limit of 4; no entries are linked. Whatever key is
	// drawn, its bucket then looks full, and the insert has to give up with an error instead of
	// trying forever.
	for (unsigned int i = 0; i <= mptcp_token_mask; i++)
		mptcp_token_table[i].chain_len = 4;
	EXPECT_EQ(mptcp_token_insert_connection(ssk), -EBUSY);
	EXPECT_EQ(msk->token, 0u);
	EXPECT_TRUE(sk_unhashed((struct sock *)msk));
	// The counters were set by hand, so removal would never bring them down; TearDown expects 0 in
	// each bucket.
	for (unsigned int i = 0; i <= mptcp_token_mask; i++)
		mptcp_token_table[i].chain_len = 0;
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	sk_free(ssk);
}

} // namespace
