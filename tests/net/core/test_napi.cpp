// NAPI: claiming and completing a context, requeueing after a full
// weight, the receive softirq's budget, the weight warning, the id
// registry, deferred interrupts, and GRO's batch towards list receive.
#include "rx_env.h"
#include "support/klog.h"

extern unsigned int napi_id_counter;

namespace {

struct test_napi {
	struct napi_struct napi = {};
	int polls = 0;
	int work = 0;     // what each poll reports
	bool complete = false;
};

int test_poll(struct napi_struct *napi, int budget)
{
	auto *t = container_of(napi, struct test_napi, napi);
	t->polls++;
	int done = t->work < budget ? t->work : budget;
	if (t->complete && done < budget)
		napi_complete_done(napi, done);
	return done;
}

class napi_test : public rx_test {
protected:
	// Takes scheduled contexts back from the softirq's list, owning them as disabled ones.
	void detach_all()
	{
		for (auto &t : ctxs) {
			local_irq_disable();
			if (!list_empty(&t->napi.sched_link))
				list_del_init(&t->napi.sched_link);
			local_irq_enable();
			t->napi.state |= NAPIF(SCHED) | NAPIF(NETPOLL);
			hrtimer_cancel(&t->napi.defer_timer);
		}
	}
	void TearDown() override
	{
		detach_all();
		for (auto &t : ctxs)
			netif_napi_del(&t->napi);
		ctxs.clear();
		rx_test::TearDown();
	}
	test_napi *ctx(struct net_device *dev, int weight = 64, bool enable = true)
	{
		ctxs.push_back(std::make_unique<test_napi>());
		test_napi *t = ctxs.back().get();
		netif_napi_add_weight(dev, &t->napi, test_poll, weight);
		if (enable)
			napi_enable(&t->napi);
		return t;
	}
	std::vector<std::unique_ptr<test_napi>> ctxs;
};

} // namespace

TEST_F(napi_test, a_context_starts_disabled_and_a_second_claim_polls_again)
{
	struct net_device *dev = tst();
	test_napi *t = ctx(dev, 64, false);

	EXPECT_EQ(t->napi.state & (NAPIF(SCHED) | NAPIF(NETPOLL) | NAPIF(LISTED)),
		  NAPIF(SCHED) | NAPIF(NETPOLL) | NAPIF(LISTED));
	EXPECT_FALSE(napi_schedule_prep(&t->napi)) << "a disabled context is owned";
	napi_enable(&t->napi);

	local_bh_disable();
	EXPECT_TRUE(napi_schedule_prep(&t->napi));
	EXPECT_FALSE(napi_schedule_prep(&t->napi));
	EXPECT_TRUE(t->napi.state & NAPIF(MISSED));
	// The request that came in meanwhile keeps it scheduled: it is polled again.
	EXPECT_FALSE(napi_complete_done(&t->napi, 0));
	EXPECT_FALSE(list_empty(&t->napi.sched_link));
	EXPECT_EQ(t->napi.state & (NAPIF(SCHED) | NAPIF(MISSED)), NAPIF(SCHED));
	t->complete = true;
	local_bh_enable();
	EXPECT_EQ(t->polls, 1);
	EXPECT_EQ(t->napi.state & NAPIF(SCHED), 0u);
	EXPECT_EQ(t->napi.sched_cpu, -1);

	// Disabling waits for nothing when idle and owns the context again.
	napi_disable(&t->napi);
	EXPECT_FALSE(napi_schedule(&t->napi));
	napi_enable(&t->napi);
}

TEST_F(napi_test, a_full_weight_poll_asks_for_a_repoll)
{
	struct net_device *dev = tst();
	test_napi *t = ctx(dev, 16);
	bool repoll;

	ASSERT_TRUE(napi_schedule_prep(&t->napi));
	t->work = 16;
	EXPECT_EQ(napi_poll_one(&t->napi, &repoll), 16);
	EXPECT_TRUE(repoll);
	t->work = 3;
	t->complete = true;
	EXPECT_EQ(napi_poll_one(&t->napi, &repoll), 3);
	EXPECT_FALSE(repoll);
	EXPECT_EQ(t->napi.state & NAPIF(SCHED), 0u);
}

TEST_F(napi_test, the_softirq_budget_ends_a_run)
{
	struct net_device *dev = tst();
	struct {
		int contexts;
		int polls;
		u32 squeezed;
	} cases[] = {{6, 5, 1}, {4, 4, 0}};

	for (auto &c : cases) {
		std::vector<test_napi *> set;
		for (int i = 0; i < c.contexts; i++) {
			set.push_back(ctx(dev));
			set.back()->work = 1000;
		}
		local_bh_disable();
		for (auto *t : set)
			ASSERT_TRUE(napi_schedule(&t->napi));
		u32 squeeze = softnet_data.squeeze_count;
		net_rx_softirq(nullptr);
		int polls = 0;
		for (auto *t : set)
			polls += t->polls;
		EXPECT_EQ(polls, c.polls) << c.contexts;
		EXPECT_EQ(softnet_data.squeeze_count - squeeze, c.squeezed) << c.contexts;
		// The unpolled context comes first next time, the repolled ones after it.
		struct napi_struct *first = list_first_entry(&softnet_data.pending_polls, struct napi_struct, sched_link);
		EXPECT_EQ(first, c.contexts == 6 ? &set[5]->napi : &set[0]->napi);
		detach_all();
		local_bh_enable();
		for (auto &t : ctxs)
			netif_napi_del(&t->napi);
		ctxs.clear();
	}
}

TEST_F(napi_test, a_weight_above_64_is_reported_once_and_kept)
{
	struct net_device *dev = tst();
	KlogCapture log;

	test_napi *a = ctx(dev, 65);
	ctx(dev, 65);
	EXPECT_EQ(a->napi.weight, 65);
	int reports = 0;
	for (auto &l : log.texts())
		reports += l.find("netif_napi_add_weight() called with weight 65") != std::string::npos;
	EXPECT_EQ(reports, 1) << log.joined();
}

TEST_F(napi_test, ids_start_at_2_and_wrap_past_those_in_use)
{
	struct net_device *dev = tst();

	EXPECT_EQ(dev_get_by_napi_id(0), nullptr);
	EXPECT_EQ(dev_get_by_napi_id(1), nullptr);
	napi_id_counter = 1;
	test_napi *a = ctx(dev);
	EXPECT_EQ(a->napi.napi_id, 2u);
	EXPECT_EQ(dev_get_by_napi_id(2), dev);
	napi_id_counter = UINT_MAX - 1;
	test_napi *b = ctx(dev);
	test_napi *c = ctx(dev);
	EXPECT_EQ(b->napi.napi_id, UINT_MAX);
	EXPECT_EQ(c->napi.napi_id, 3u);

	struct napi_struct quiet = {};
	quiet.state = NAPIF(NO_BUSY_POLL);
	netif_napi_add_weight(dev, &quiet, test_poll, 64);
	EXPECT_EQ(quiet.napi_id, 0u);
	netif_napi_del(&quiet);
	netif_napi_del(&a->napi);
	EXPECT_EQ(dev_get_by_napi_id(2), nullptr);
}

TEST_F(napi_test, deferred_interrupts_keep_completions_open)
{
	struct net_device *dev = tst();
	test_napi *t = ctx(dev);

	dev->napi_defer_hard_irqs = 2;
	dev->gro_flush_timeout = 20000000;
	bool results[3];
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(napi_schedule_prep(&t->napi));
		results[i] = napi_complete_done(&t->napi, i == 0 ? 5 : 0);
		EXPECT_EQ(hrtimer_active(&t->napi.defer_timer), i < 2) << i;
		hrtimer_cancel(&t->napi.defer_timer);
	}
	EXPECT_FALSE(results[0]);
	EXPECT_FALSE(results[1]);
	EXPECT_TRUE(results[2]);
}

TEST_F(napi_test, gro_passes_packets_on_through_the_batch)
{
	struct net_device *dev = tst();
	test_napi *t = ctx(dev);
	struct packet_type &pt = keep(rx_handler_of("h", 0x88b5));
	add_pack(&pt);

	local_bh_disable();
	for (int i = 0; i < 7; i++)
		EXPECT_EQ(napi_gro_receive(&t->napi, rx_frame(dev, 0x88b5)), GRO_NORMAL);
	EXPECT_EQ(t->napi.rx_batch_len, 7);
	EXPECT_TRUE(rx_log.empty());
	napi_gro_receive(&t->napi, rx_frame(dev, 0x88b5));
	EXPECT_EQ(rx_log.size(), 8u) << "the eighth segment sends the batch";
	napi_gro_receive(&t->napi, rx_frame(dev, 0x88b5));
	ASSERT_TRUE(napi_schedule_prep(&t->napi));
	EXPECT_TRUE(napi_complete_done(&t->napi, 1));
	EXPECT_EQ(rx_log.size(), 9u) << "completion flushes the batch";
	local_bh_enable();
}
