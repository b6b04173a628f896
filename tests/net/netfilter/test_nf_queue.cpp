// Packet queueing: the one handler, the route keys saved at local-out,
// and reinjection resuming the array after the entry that queued, or
// dropping a packet whose place in the array is gone.
#include <list>

#include "nf_env.h"
#include <net/ip.h>
#include <net/nf_queue.h>

namespace {

// The fake handlers keep each entry they accept, with its queue number at the same index in
// queue_numbers, and note in handled_by which of them was called. A test adds probes, registers
// them, sends a packet and then answers for it by passing the stored entry to nf_reinject. A
// packet that gets through after that ends in okfn, which counts and frees it. Each stored entry
// is reinjected once, with a drop if nothing else is wanted, and must not be used afterwards.
std::vector<struct nf_queue_entry *> queued;
std::vector<unsigned int> queue_numbers;
std::vector<int> handled_by;
int outfn_status;
int hook_drops;
int continued;

int outfn_one(struct nf_queue_entry *entry, unsigned int num)
{
	// Noted before the refusal, so a refused call shows up here as well. The refused entry is not
	// stored, because it stays with the caller.
	handled_by.push_back(1);
	if (outfn_status < 0)
		return outfn_status;
	queued.push_back(entry);
	queue_numbers.push_back(num);
	return 0;
}
int outfn_two(struct nf_queue_entry *entry, unsigned int num)
{
	handled_by.push_back(2);
	queued.push_back(entry);
	queue_numbers.push_back(num);
	return 0;
}
void hook_drop(struct net_namespace *) { hook_drops++; }

const struct nf_queue_handler one = {outfn_one, hook_drop};
const struct nf_queue_handler two = {outfn_two, hook_drop};

int okfn(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	continued++;
	// The packet belongs to okfn once it is called, so it has to be freed here.
	kfree_skb(skb);
	return 0;
}

class nf_queue_test : public nf_test {
protected:
	void SetUp() override
	{
		nf_test::SetUp();
		queued.clear();
		queue_numbers.clear();
		handled_by.clear();
		outfn_status = 0;
		hook_drops = 0;
		continued = 0;
		nf_register_queue_handler(&one);
	}
	void TearDown() override
	{
		nf_unregister_queue_handler();
		for (auto &o : regs)
			nf_unregister_net_hook(&init_net, &o);
		nf_test::TearDown();
	}
	void add(nf_probe *p, int priority, unsigned int hook = NF_INET_LOCAL_OUT)
	{
		regs.push_back(nf_probe_ops(p, NFPROTO_IPV4, hook, priority));
	}
	// Registers everything collected by add() so far, so it is called once for each filling of the
	// list.
	void register_all()
	{
		for (auto &o : regs)
			ASSERT_EQ(nf_register_net_hook(&init_net, &o), 0);
	}
	// An IPv4 packet from 10.0.0.1 to 10.0.0.2 through the local-out point.
	int send(struct sk_buff **out = nullptr)
	{
		struct sk_buff *skb = nf_test_skb(40);
		struct ipv4_header *iph = ipv4_hdr(skb);
		iph->version = 4;
		iph->ihl = 5;
		// The type of service and the mark are non-zero so that the saved route keys can be told
		// from memory that was merely cleared.
		iph->tos = 0x10;
		iph->saddr = cpu_to_be32(0x0a000001);
		iph->daddr = cpu_to_be32(0x0a000002);
		skb->mark = 9;
		if (out)
			*out = skb;
		// A result of 1 means accepted: okfn has not run and the caller still owns the packet.
		// With 0 the packet is gone, either queued or dropped.
		return nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, nullptr, okfn);
	}
	// Registered ops must not move: a list keeps their addresses.
	std::list<struct nf_hook_ops> regs;
};

} // namespace

TEST_F(nf_queue_test, a_queued_packet_resumes_after_its_entry)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, b{2, nf_queue_verdict(5)}, c{3, NF_VERDICT_ACCEPT};
	add(&a, 0);
	add(&b, 1);
	add(&c, 2);
	register_all();

	EXPECT_EQ(send(), 0) << "the packet is the handler's now";
	ASSERT_EQ(queued.size(), 1u);
	EXPECT_EQ(queue_numbers[0], 5u);
	struct nf_queue_entry *e = queued[0];
	// Counted from 0, this is the place of b, the hook that queued; reinjection goes on from index
	// 2.
	EXPECT_EQ(e->hook_index, 1u);
	// The saved route key lies in the same allocation, and its 16 bytes are part of the size.
	EXPECT_EQ(e->size, sizeof(struct nf_queue_entry) + 16);
	auto *key = (struct nf_queue_route_key4 *)nf_queue_entry_route_key(e);
	EXPECT_EQ(key->daddr, cpu_to_be32(0x0a000002));
	EXPECT_EQ(key->saddr, cpu_to_be32(0x0a000001));
	EXPECT_EQ(key->tos, 0x10);
	EXPECT_EQ(key->mark, 9u);

	nf_reinject(e, NF_VERDICT_ACCEPT);
	EXPECT_EQ(nf_calls, (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(continued, 1);
}

TEST_F(nf_queue_test, repeat_reruns_the_queueing_hook)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, b{2, nf_queue_verdict(0)}, c{3, NF_VERDICT_ACCEPT};
	add(&a, 0);
	add(&b, 1);
	add(&c, 2);
	register_all();
	ASSERT_EQ(send(), 0);
	ASSERT_EQ(queued.size(), 1u);
	// Run again, the hook answers otherwise.
	b.verdict = NF_VERDICT_ACCEPT;

	nf_reinject(queued[0], NF_VERDICT_REPEAT);
	// Probe 2 appears twice and probe 1 once: repeating starts at the hook that queued and not at
	// the head of the array.
	EXPECT_EQ(nf_calls, (std::vector<int>{1, 2, 2, 3}));
	EXPECT_EQ(continued, 1);
}

TEST_F(nf_queue_test, reinjection_verdicts)
{
	// calls_after holds only the hooks run after reinjection, and queued_again the number of new
	// entries it produces.
	struct {
		const char *what;
		unsigned int verdict;
		int continued;
		std::vector<int> calls_after;
		size_t queued_again;
	} cases[] = {
		{"drop", NF_VERDICT_DROP, 0, {}, 0},
		{"stop finishes like accept", NF_VERDICT_STOP, 1, {}, 0},
		{"accept with upper bits skips the rest", NF_VERDICT_ACCEPT | (1u << 16), 1, {}, 0},
		{"queue again", nf_queue_verdict(8), 0, {}, 1},
	};
	for (auto &c : cases) {
		nf_probe q{1, nf_queue_verdict(0)}, after{2, NF_VERDICT_ACCEPT};
		regs.clear();
		add(&q, 0);
		add(&after, 1);
		register_all();
		queued.clear();
		queue_numbers.clear();
		continued = 0;
		ASSERT_EQ(send(), 0) << c.what;
		ASSERT_EQ(queued.size(), 1u);
		// Forget the call made while sending, so that only hooks run by the reinjection are
		// compared.
		nf_calls.clear();
		nf_reinject(queued[0], c.verdict);
		EXPECT_EQ(continued, c.continued) << c.what;
		EXPECT_EQ(nf_calls, c.calls_after) << c.what;
		ASSERT_EQ(queued.size(), 1 + c.queued_again) << c.what;
		// The verdict itself asked for queue 8, so a second entry exists without another hook
		// having run. Dropping it releases the packet.
		if (c.queued_again) {
			EXPECT_EQ(queue_numbers[1], 8u);
			nf_reinject(queued[1], NF_VERDICT_DROP);
		}
		// Unregister before clearing: the list owns the ops, and the hook core still holds their
		// addresses until then.
		for (auto &o : regs)
			nf_unregister_net_hook(&init_net, &o);
		regs.clear();
	}
}

TEST_F(nf_queue_test, a_changed_packet_is_rerouted_on_accept)
{
	nf_probe q{1, nf_queue_verdict(0)};
	add(&q, 0);
	register_all();
	struct sk_buff *skb;

	// Unchanged: no new route is needed and the packet goes on.
	ASSERT_EQ(send(), 0);
	nf_reinject(queued[0], NF_VERDICT_ACCEPT);
	EXPECT_EQ(continued, 1);

	// The handler rewrote the destination: the new header needs a route, and this
	// system has none for it, so the packet does not go on.
	ASSERT_EQ(send(&skb), 0);
	ASSERT_EQ(queued.size(), 2u);
	ipv4_hdr(skb)->daddr = cpu_to_be32(0x0a000003);
	nf_reinject(queued[1], NF_VERDICT_ACCEPT);
	EXPECT_EQ(continued, 1);

	// A new mark counts as a change too.
	ASSERT_EQ(send(&skb), 0);
	skb->mark = 10;
	nf_reinject(queued[2], NF_VERDICT_ACCEPT);
	// The mark went from the saved 9 to 10. With no route to be found, the count stays at the 1
	// left by the unchanged packet.
	EXPECT_EQ(continued, 1);
}

TEST_F(nf_queue_test, reinjecting_into_a_shrunken_array_drops_with_one_warning)
{
	nf_probe a{1, NF_VERDICT_ACCEPT}, q{2, nf_queue_verdict(0)};
	add(&a, 0);
	add(&q, 1);
	register_all();
	ASSERT_EQ(send(), 0);
	ASSERT_EQ(queued.size(), 1u);

	// The packet was queued at index 1. With a gone, q is the only entry, at index 0, so the saved
	// index points past the end.
	nf_unregister_net_hook(&init_net, &regs.front());
	// Taken off the list too, or TearDown would unregister it a second time.
	regs.pop_front();
	EXPECT_EQ(hook_drops, 1) << "the handler hears that the namespace's hooks changed";
	KlogCapture log;
	nf_reinject(queued[0], NF_VERDICT_ACCEPT);
	EXPECT_EQ(continued, 0);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
}

TEST_F(nf_queue_test, a_second_handler_warns_and_takes_over)
{
	nf_probe q{1, nf_queue_verdict(0)};
	add(&q, 0);
	register_all();
	KlogCapture log;
	// SetUp has already installed the first handler, so this registration is the second. The
	// capture has to begin before it to see the warning.
	nf_register_queue_handler(&two);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	ASSERT_EQ(send(), 0);
	EXPECT_EQ(handled_by, (std::vector<int>{2}));
	nf_reinject(queued[0], NF_VERDICT_DROP);
}

TEST_F(nf_queue_test, a_refusing_or_missing_handler_drops_unless_bypassed)
{
	nf_probe q{1, nf_queue_verdict(0)}, after{2, NF_VERDICT_ACCEPT};
	add(&q, 0);
	add(&after, 1);
	register_all();
	outfn_status = -ENOBUFS;
	EXPECT_EQ(send(), 0);
	EXPECT_TRUE(queued.empty());
	// The second probe never ran: the refusal drops the packet at the hook that asked for the
	// queue.
	EXPECT_EQ(nf_calls, (std::vector<int>{1}));

	// Bypass only covers a missing handler.
	q.verdict |= NF_VERDICT_BYPASS;
	nf_calls.clear();
	EXPECT_EQ(send(), 0);
	EXPECT_EQ(nf_calls, (std::vector<int>{1}));
	// TearDown unregisters the handler again, so doing this with none installed has to be
	// harmless.
	nf_unregister_queue_handler();
	nf_calls.clear();
	struct sk_buff *skb;
	// With no handler, the bypass flag turns the queue verdict into an accept: the next hook runs
	// and the packet comes back to the test, which must free it.
	EXPECT_EQ(send(&skb), 1);
	EXPECT_EQ(nf_calls, (std::vector<int>{1, 2}));
	kfree_skb(skb);
}
