// The scheduler registry and picks, SYN-cookie join slots and the BPF cast.
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/unaligned.h>

namespace {

// Tests three parts of the MPTCP code on hand-built objects: the scheduler registry with its send
// and retransmit picks, the lookup of a connection from its subflow, and the cookie slots that
// carry join state from a SYN to its ACK. The mptcp_sched fixture links fake subflows to a zeroed
// connection, and the counting callbacks show whether a scheduler was really asked. The
// mptcp_join_cookie fixture builds bare TCP headers and zeroed requests, which tests save under a
// SYN and restore from the matching ACK. Both fixtures own what their helpers return and free it
// in TearDown.
int calls;
// Refuses each pick but counts it, so a test can tell an answer given by the core from one that
// went through the scheduler's callback.
int fail_pick(struct mptcp_sock *, struct mptcp_sched_data *)
{
	calls++;
	return -EINVAL;
}
int inits, releases;
void count_init(struct mptcp_sock *) { inits++; }
void count_release(struct mptcp_sock *) { releases++; }

struct mptcp_sched : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct mptcp_sock *msk = nullptr;
	std::vector<struct sock *> subflows;
	std::vector<struct mptcp_subflow_context *> ctxs;

	void SetUp() override
	{
		// The counters are file globals shared by the tests, so they start from zero here.
		calls = inits = releases = 0;
		msk = (struct mptcp_sock *)calloc(1, sizeof(*msk));
		msk->skc_net = &init_net;
		INIT_LIST_HEAD(&msk->conn_list);
	}
	void TearDown() override
	{
		// The two vectors run in parallel: index i names a socket and its context. The context
		// comes from new, so the socket is cut loose from it before sk_free and the context is
		// deleted separately. The connection goes last because the contexts are linked into its
		// list.
		for (size_t i = 0; i < subflows.size(); i++) {
			inet_csk(subflows[i])->icsk_ulp_data = nullptr;
			sk_free(subflows[i]);
			delete ctxs[i];
		}
		free(msk);
	}
	// Ties a new socket and context together in both directions and appends the context to the
	// connection's list, so subflows are listed in the order of creation.
	struct mptcp_subflow_context *subflow()
	{
		struct sock *ssk = ktcp_sock();
		auto *ctx = new mptcp_subflow_context{};
		ctx->tcp_sock = ssk;
		ctx->conn = (struct sock *)msk;
		inet_csk(ssk)->icsk_ulp_data = ctx;
		list_add_tail(&ctx->node, &msk->conn_list);
		subflows.push_back(ssk);
		ctxs.push_back(ctx);
		return ctx;
	}
};

TEST_F(mptcp_sched, registry_refuses_duplicates_and_schedulers_without_a_pick)
{
	// These are static because a successful registration keeps the object itself, as the later
	// lookup returning &mine shows, so it has to outlive the test.
	static struct mptcp_scheduler dup = {.get_subflow = fail_pick, .name = "default"};
	static struct mptcp_scheduler none = {.get_subflow = nullptr, .name = "nopick"};
	static struct mptcp_scheduler mine = {.get_subflow = fail_pick, .name = "test_sched"};
	EXPECT_EQ(mptcp_sched_register(&dup), -EEXIST);
	EXPECT_EQ(mptcp_sched_register(&none), -EINVAL);
	EXPECT_EQ(mptcp_sched_lookup("nopick"), nullptr);
	ASSERT_NE(mptcp_sched_lookup("default"), nullptr);
	// The refused duplicate must not have replaced the entry already there.
	EXPECT_NE(mptcp_sched_lookup("default"), &dup);
	// Nothing here unregisters the scheduler, so a repeated run in one process finds it in place
	// and a second registration would be refused as a duplicate.
	if (!mptcp_sched_lookup("test_sched"))
		ASSERT_EQ(mptcp_sched_register(&mine), 0);
	EXPECT_EQ(mptcp_sched_lookup("test_sched"), &mine);
	// A proper prefix of a registered name is no match.
	EXPECT_EQ(mptcp_sched_lookup("test_sche"), nullptr);
}

TEST_F(mptcp_sched, attach_without_a_scheduler_takes_default_and_detach_releases)
{
	ASSERT_EQ(mptcp_sched_attach(msk, nullptr), 0);
	ASSERT_NE(msk->sched, nullptr);
	EXPECT_STREQ(msk->sched->name, "default");
	mptcp_sched_detach(msk);
	EXPECT_EQ(msk->sched, nullptr);
	// Detaching a connection that has no scheduler must be harmless.
	mptcp_sched_detach(msk);

	static struct mptcp_scheduler hooks = {
		.get_subflow = fail_pick, .name = "hooks", .init = count_init, .release = count_release};
	// Attach takes the object directly, so this scheduler works without having been registered.
	ASSERT_EQ(mptcp_sched_attach(msk, &hooks), 0);
	EXPECT_EQ(inits, 1);
	mptcp_sched_detach(msk);
	EXPECT_EQ(releases, 1);
}

TEST_F(mptcp_sched, an_already_scheduled_subflow_answers_the_pick)
{
	static struct mptcp_scheduler counting = {.get_subflow = fail_pick, .name = "counting"};
	ASSERT_EQ(mptcp_sched_attach(msk, &counting), 0);
	struct mptcp_subflow_context *a = subflow(), *b = subflow();
	// With no subflow marked, both picks go to the callback and return its error, which brings the
	// count to 2.
	EXPECT_EQ(mptcp_sched_pick_send(msk), -EINVAL);
	EXPECT_EQ(mptcp_sched_pick_retrans(msk), -EINVAL);
	EXPECT_EQ(calls, 2);
	// Marks the second listed subflow, so the pick has to look past the first one. Both picks then
	// succeed and the count stays at 2, because the callback is not reached.
	mptcp_subflow_mark_scheduled(b, true);
	EXPECT_EQ(b->scheduled, 1);
	EXPECT_EQ(mptcp_sched_pick_send(msk), 0);
	EXPECT_EQ(mptcp_sched_pick_retrans(msk), 0);
	EXPECT_EQ(calls, 2);
	// The mark has to go, or it would answer the final pick as well.
	mptcp_subflow_mark_scheduled(b, false);
	(void)a;
	mptcp_sched_detach(msk);
	// The built-in choice has no subflow to offer yet.
	EXPECT_EQ(mptcp_sched_pick_send(msk), -EINVAL);
}

TEST_F(mptcp_sched, a_fallen_back_connection_sends_on_its_first_subflow_only)
{
	struct mptcp_subflow_context *first = subflow();
	msk->first = first->tcp_sock;
	msk->flags |= 1ul << MPTCP_FALLBACK_DONE;
	// After fallback a retransmit pick is refused, even though the first subflow exists.
	EXPECT_EQ(mptcp_sched_pick_retrans(msk), -EINVAL);
	first->tcp_sock->skc_state = SK_ST_SYN_SENT;
	EXPECT_EQ(mptcp_sched_pick_send(msk), -EINVAL);
	for (int st : {SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT}) {
		first->tcp_sock->skc_state = (u8)st;
		// Clearing the mark in each round makes the check below prove that this very pick set it.
		mptcp_subflow_mark_scheduled(first, false);
		EXPECT_EQ(mptcp_sched_pick_send(msk), 0) << st;
		EXPECT_EQ(first->scheduled, 1);
	}
	// No send space, no pick.
	mptcp_subflow_mark_scheduled(first, false);
	// Queued bytes equal to the send buffer size leave no room.
	first->tcp_sock->sk_wmem_queued = first->tcp_sock->sk_sndbuf;
	EXPECT_EQ(mptcp_sched_pick_send(msk), -EINVAL);
	EXPECT_EQ(first->scheduled, 0);
	// Room is given back so that only the null first subflow can refuse the last pick.
	first->tcp_sock->sk_wmem_queued = 0;
	msk->first = nullptr;
	EXPECT_EQ(mptcp_sched_pick_send(msk), -EINVAL);
}

TEST_F(mptcp_sched, bpf_cast_of_a_plain_tcp_socket_is_none)
{
	// The cast needs several things at once: the MPTCP mark, the context, a suitable state and the
	// TCP protocol. The test breaks them one at a time and repairs each before the next.
	struct mptcp_subflow_context *sub = subflow();
	struct sock *ssk = sub->tcp_sock;
	EXPECT_EQ(mptcp_sock_from_subflow(ssk), nullptr) << "not marked a subflow";
	tcp_sk(ssk)->is_mptcp = true;
	inet_csk(ssk)->icsk_ulp_data = nullptr;
	EXPECT_EQ(mptcp_sock_from_subflow(ssk), nullptr) << "marked, without its context";
	inet_csk(ssk)->icsk_ulp_data = sub;
	EXPECT_EQ(mptcp_sock_from_subflow(ssk), msk);
	ssk->skc_state = SK_ST_TIME_WAIT;
	EXPECT_EQ(mptcp_sock_from_subflow(ssk), nullptr);
	// Leaves the refused state, so the next null result comes from the protocol alone.
	ssk->skc_state = SK_ST_CLOSE;
	ssk->sk_protocol = 17;
	EXPECT_EQ(mptcp_sock_from_subflow(ssk), nullptr);
	ssk->sk_protocol = IPPROTO_TCP;
	tcp_sk(ssk)->is_mptcp = false;
}

// Join cookies: the slot of a SYN and of its cookie ACK, save and restore.
struct mptcp_join_cookie : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	std::vector<struct sk_buff *> skbs;
	std::vector<struct mptcp_subflow_request *> reqs;
	void TearDown() override
	{
		for (auto *s : skbs)
			kfree_skb(s);
		// The token table must drop a request before its memory is freed.
		for (auto *r : reqs) {
			mptcp_token_remove_request((struct request_sock *)r);
			free(r);
		}
	}
	// Builds a 20-byte TCP header without options: ports at 0 and 2, sequence at 4, header length
	// and flags at 12. The length is 5 words in the top four bits, so a SYN gives 0x5002. The
	// other fields stay zero.
	struct sk_buff *segment(u16 sport, u16 dport, u32 seq, u8 flags)
	{
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		u8 *th = (u8 *)skb_put(skb, 20);
		memset(th, 0, 20);
		put_unaligned_be16(sport, th);
		put_unaligned_be16(dport, th + 2);
		put_unaligned_be32(seq, th + 4);
		put_unaligned_be16((u16)(5 << 12 | flags), th + 12);
		skb_reset_transport_header(skb);
		skbs.push_back(skb);
		return skb;
	}
	struct mptcp_subflow_request *request()
	{
		auto *r = (struct mptcp_subflow_request *)calloc(1, sizeof(struct mptcp_subflow_request));
		r->__req_common.skc_net = &init_net;
		reqs.push_back(r);
		return r;
	}
};

TEST_F(mptcp_join_cookie, slot_of_the_ack_is_the_slot_of_its_syn)
{
	struct sk_buff *syn = segment(40000, 80, 1000, TCPHDR_SYN);
	struct sk_buff *ack = segment(40000, 80, 1001, TCPHDR_ACK);
	u32 slot = mptcp_join_cookie_slot(syn, &init_net);
	EXPECT_LT(slot, 1024u);
	// The ACK of a SYN carries the next sequence number, so 1001 is taken back to 1000 before
	// hashing. An ACK numbered 1000 would count as 999 and lands elsewhere.
	EXPECT_EQ(mptcp_join_cookie_slot(ack, &init_net), slot);
	EXPECT_NE(mptcp_join_cookie_slot(segment(40000, 80, 1000, TCPHDR_ACK), &init_net), slot);
	// Every word counts: ports, sequence and the namespace's salt.
	int differ = 0;
	static struct net_namespace other;
	other.hash_salt = init_net.hash_salt + 1;
	for (u32 i = 1; i <= 8; i++) {
		differ += mptcp_join_cookie_slot(segment((u16)(40000 + i), 80, 1000, TCPHDR_SYN), &init_net) != slot;
		differ += mptcp_join_cookie_slot(segment(40000, (u16)(80 + i), 1000, TCPHDR_SYN), &init_net) != slot;
		differ += mptcp_join_cookie_slot(segment(40000, 80, 1000 + i, TCPHDR_SYN), &init_net) != slot;
	}
	differ += mptcp_join_cookie_slot(syn, &other) != slot;
	// There are 8 rounds of 3 comparisons plus one for the salt, 25 in all. Up to five chance
	// collisions among the 1024 slots are tolerated.
	EXPECT_GE(differ, 20);
}

TEST_F(mptcp_join_cookie, the_later_of_two_joins_in_one_slot_completes_with_its_state)
{
	// A connection to join: its token is in the table.
	auto *owner = request();
	owner->local_key = 4242;
	ASSERT_EQ(mptcp_token_insert_request((struct request_sock *)owner), 0);
	auto *msk = (struct mptcp_sock *)calloc(1, sizeof(struct mptcp_sock));
	msk->skc_net = &init_net;
	msk->skc_prot = &tcp_prot;
	refcount_set(&msk->skc_refcnt, 1);
	msk->token = owner->token;
	// From here the token leads to msk, which is how a restore can find the connection again.
	mptcp_token_move_to_connection((struct request_sock *)owner, (struct sock *)msk);

	// Two SYNs whose ACKs land in one slot (same ports and sequence).
	struct sk_buff *syn = segment(40000, 80, 5000, TCPHDR_SYN);
	auto *first = request(), *second = request();
	// Both requests carry the same token, so the remaining fields show which save survived. The
	// second overwrites the first.
	for (auto *r : {first, second}) {
		r->token = msk->token;
		r->remote_nonce = r == first ? 1 : 0x11111111;
		r->local_nonce = r == first ? 2 : 0x22222222;
		r->backup = r == second;
		r->remote_id = r == first ? 3 : 7;
		r->local_id = r == first ? 4 : 9;
		mptcp_join_cookie_save((struct request_sock *)r, syn);
	}
	struct sk_buff *ack = segment(40000, 80, 5001, TCPHDR_ACK);
	auto *rebuilt = request();
	ASSERT_TRUE(mptcp_join_cookie_restore((struct request_sock *)rebuilt, ack));
	EXPECT_EQ(rebuilt->token, msk->token);
	EXPECT_EQ(rebuilt->remote_nonce, 0x11111111u);
	EXPECT_EQ(rebuilt->local_nonce, 0x22222222u);
	EXPECT_EQ(rebuilt->backup, 1);
	EXPECT_EQ(rebuilt->remote_id, 7);
	EXPECT_EQ(rebuilt->local_id, 9);
	EXPECT_EQ(rebuilt->msk, msk);
	// The starting reference plus one taken by the restore for rebuilt->msk. The test gives that
	// one back itself.
	EXPECT_EQ(refcount_read(&msk->skc_refcnt), 2u);
	__sock_put((struct sock *)msk);
	// The slot is used up.
	EXPECT_FALSE(mptcp_join_cookie_restore((struct request_sock *)request(), ack));

	// A stored token whose connection went restores nothing.
	mptcp_join_cookie_save((struct request_sock *)second, syn);
	// The slot is filled again, but its token no longer leads to a connection, so the restore must
	// fail and leave msk unset.
	mptcp_token_remove_connection(msk);
	auto *late = request();
	EXPECT_FALSE(mptcp_join_cookie_restore((struct request_sock *)late, ack));
	EXPECT_EQ(late->msk, nullptr);
	free(msk);
}

} // namespace
