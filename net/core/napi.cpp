// NAPI: drivers' poll contexts, the receive softirq that polls them under
// a budget and a time limit, completion with deferred interrupts, polling
// threads, busy polling from process context and the id registry.
#include <net/busy_poll.h>
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/smpboot.h>
#include <zelvo/timekeeping.h>

int netdev_budget = 300;
unsigned int netdev_budget_usecs = 20000;

// The id registry: ids from 2, chains by id AND 255.
#define NAPI_ID_CHAINS 256
static struct hlist_head napi_id_chains[NAPI_ID_CHAINS];
// The last id given; the next is one more. Ids wrap back to 2.
unsigned int napi_id_counter = 1;
static DEFINE_SPINLOCK(napi_id_lock);

static struct hlist_head *napi_id_chain(unsigned int id) { return &napi_id_chains[id & (NAPI_ID_CHAINS - 1)]; }

static struct napi_struct *napi_by_id(unsigned int napi_id)
{
	struct napi_struct *napi;

	hlist_for_each_entry_rcu(napi, napi_id_chain(napi_id), id_link)
		if (napi->napi_id == napi_id)
			return napi;
	return nullptr;
}

static void napi_id_assign(struct napi_struct *napi)
{
	spin_lock(&napi_id_lock);
	// Ids below 2 are not contexts'; a wrapped counter skips ids still in use.
	do {
		if (unlikely(++napi_id_counter < MIN_NAPI_ID))
			napi_id_counter = MIN_NAPI_ID;
	} while (napi_by_id(napi_id_counter));
	napi->napi_id = napi_id_counter;
	hlist_add_head_rcu(&napi->id_link, napi_id_chain(napi->napi_id));
	spin_unlock(&napi_id_lock);
}


struct net_device *dev_get_by_napi_id(unsigned int napi_id)
{
	struct napi_struct *napi;

	if (napi_id < MIN_NAPI_ID)
		return nullptr;
	napi = napi_by_id(napi_id);
	return napi ? napi->dev : nullptr;
}

// Scheduling ---------------------------------------------------------------

bool napi_schedule_prep(struct napi_struct *napi)
{
	unsigned long val, nval;

	val = READ_ONCE(napi->state);
	do {
		if (unlikely(val & NAPIF(DISABLE_PENDING)))
			return false;
		nval = val | NAPIF(SCHED);
		// Already scheduled: the owner polls once more at completion.
		if (val & NAPIF(SCHED))
			nval |= NAPIF(MISSED);
	} while (!try_cmpxchg(&napi->state, &val, nval));
	return !(val & NAPIF(SCHED));
}

static bool is_backlog_thread(struct napi_struct *napi)
{
	return static_key_enabled(&backlog_threads_key) && napi == &softnet_data.backlog_napi;
}

void napi_sched_locked(struct softnet_data *sd, struct napi_struct *napi)
{
	if (test_bit(NAPI_BIT_THREADED, &napi->state)) {
		struct task_struct *thread = READ_ONCE(napi->poll_thread);

		// The backlog context scheduled from its own processor goes through the softirq.
		if (thread && !(is_backlog_thread(napi) && thread == current)) {
			set_bit(NAPI_BIT_SCHED_THREADED, &napi->state);
			wake_up_process(thread);
			return;
		}
	}
	list_add_tail(&napi->sched_link, &sd->pending_polls);
	WRITE_ONCE(napi->sched_cpu, 0);
	if (!sd->in_rx_softirq)
		softirq_raise_irqoff(NET_RX_SOFTIRQ);
}

void __napi_schedule(struct napi_struct *napi)
{
	unsigned long flags;

	local_irq_save(flags);
	napi_sched_locked(&softnet_data, napi);
	local_irq_restore(flags);
}

void __napi_schedule_irqoff(struct napi_struct *napi) { napi_sched_locked(&softnet_data, napi); }

void gro_batch_flush(struct napi_struct *napi)
{
	if (!napi->rx_batch_len)
		return;
	receive_list_internal(&napi->rx_batch);
	INIT_LIST_HEAD(&napi->rx_batch);
	napi->rx_batch_len = 0;
}

static bool gro_in_use(const struct napi_struct *napi) { return napi->gro_mask; }

// Completion ---------------------------------------------------------------

bool napi_complete_done(struct napi_struct *napi, int work_done)
{
	unsigned long flags, val, nval;
	unsigned long timeout = 0;
	bool ret = true;

	if (unlikely(napi->state & (NAPIF(NETPOLL) | NAPIF(IN_BUSY_POLL))))
		return false;

	if (work_done) {
		if (gro_in_use(napi) && napi->dev)
			timeout = READ_ONCE(napi->dev->gro_flush_timeout);
		napi->defer_irq_count = napi->dev ? READ_ONCE(napi->dev->napi_defer_hard_irqs) : 0;
	}
	if (napi->defer_irq_count > 0) {
		napi->defer_irq_count--;
		timeout = napi->dev ? READ_ONCE(napi->dev->gro_flush_timeout) : 0;
		// The interrupt stays off: the timer polls again.
		if (timeout)
			ret = false;
	}
	if (gro_in_use(napi))
		napi_gro_flush(napi, !!timeout);
	gro_batch_flush(napi);

	if (unlikely(!list_empty(&napi->sched_link))) {
		local_irq_save(flags);
		list_del_init(&napi->sched_link);
		local_irq_restore(flags);
	}
	WRITE_ONCE(napi->sched_cpu, -1);

	val = READ_ONCE(napi->state);
	do {
		WARN_ON_ONCE(!(val & NAPIF(SCHED)));
		nval = val & ~(NAPIF(SCHED) | NAPIF(MISSED) | NAPIF(SCHED_THREADED) | NAPIF(PREFER_BUSY_POLL));
		// A request that came in while polling keeps the context scheduled.
		if (val & NAPIF(MISSED))
			nval |= NAPIF(SCHED);
	} while (!try_cmpxchg(&napi->state, &val, nval));

	if (unlikely(val & NAPIF(MISSED))) {
		__napi_schedule(napi);
		return false;
	}
	if (timeout)
		hrtimer_start(&napi->defer_timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
	return ret;
}

static enum hrtimer_restart napi_timer_expiry(struct hrtimer *timer)
{
	struct napi_struct *napi = container_of(timer, struct napi_struct, defer_timer);

	// No interrupt came: no "missed" bit, just a poll.
	if (!test_bit(NAPI_BIT_DISABLE_PENDING, &napi->state) && !test_and_set_bit(NAPI_BIT_SCHED, &napi->state)) {
		clear_bit(NAPI_BIT_PREFER_BUSY_POLL, &napi->state);
		napi_sched_locked(&softnet_data, napi);
	}
	return HRTIMER_NORESTART;
}

// Polling ------------------------------------------------------------------

int napi_poll_one(struct napi_struct *napi, bool *repoll)
{
	static bool over_budget_reported, resched_reported;
	int work = 0, weight = napi->weight;

	*repoll = false;
	if (test_bit(NAPI_BIT_SCHED, &napi->state))
		work = napi->poll(napi, weight);
	if (unlikely(work > weight) && !over_budget_reported) {
		over_budget_reported = true;
		netdev_err(napi->dev, "NAPI poll function %pS returned %d, exceeding its budget of %d.\n", napi->poll,
			   work, weight);
	}
	if (likely(work < weight))
		return work;

	// The whole weight was used: the context stays ours to requeue.
	if (unlikely(test_bit(NAPI_BIT_DISABLE_PENDING, &napi->state))) {
		napi_complete(napi);
		return work;
	}
	if (test_bit(NAPI_BIT_PREFER_BUSY_POLL, &napi->state)) {
		if (napi_complete_done(napi, work))
			napi_schedule(napi);
		return work;
	}
	if (gro_in_use(napi))
		napi_gro_flush(napi, false);
	gro_batch_flush(napi);

	if (unlikely(!list_empty(&napi->sched_link))) {
		if (!resched_reported) {
			resched_reported = true;
			pr_warn("%s: Budget exhausted after napi rescheduled\n", napi->dev ? napi->dev->name : "backlog");
		}
		return work;
	}
	*repoll = true;
	return work;
}

static void netpoll_claim(struct napi_struct *napi, bool *taken)
{
	*taken = false;
	if (napi->dev && napi->dev->netpoll_info) {
		int expect = -1;

		while (!try_cmpxchg(&napi->netpoll_owner, &expect, 0))
			expect = -1;
		*taken = true;
	}
}

static void netpoll_release(struct napi_struct *napi, bool taken)
{
	if (taken)
		WRITE_ONCE(napi->netpoll_owner, -1);
}

void net_rx_softirq(struct softirq_action *h)
{
	struct softnet_data *sd = &softnet_data;
	unsigned long time_limit = jiffies + usecs_to_jiffies(READ_ONCE(netdev_budget_usecs));
	int budget = READ_ONCE(netdev_budget);
	LIST_HEAD(list);
	LIST_HEAD(repoll);

	(void)h;
start:
	sd->in_rx_softirq = true;
	local_irq_disable();
	list_splice_init(&sd->pending_polls, &list);
	local_irq_enable();

	for (;;) {
		struct napi_struct *napi;
		bool again, taken;

		if (list_empty(&list)) {
			if (list_empty(&repoll)) {
				sd->in_rx_softirq = false;
				barrier();
				// Scheduled while we were finishing: take those too.
				if (!list_empty(&sd->pending_polls))
					goto start;
				return;
			}
			break;
		}
		napi = list_first_entry(&list, struct napi_struct, sched_link);
		list_del_init(&napi->sched_link);
		netpoll_claim(napi, &taken);
		budget -= napi_poll_one(napi, &again);
		if (again)
			list_add_tail(&napi->sched_link, &repoll);
		netpoll_release(napi, taken);
		if (unlikely(budget <= 0 || time_after_eq(jiffies, time_limit))) {
			sd->squeeze_count++;
			break;
		}
	}

	// Left over first, then the newly scheduled, then those that asked for a repoll.
	local_irq_disable();
	list_splice_tail_init(&sd->pending_polls, &list);
	list_splice_tail_init(&repoll, &list);
	list_splice(&list, &sd->pending_polls);
	if (!list_empty(&sd->pending_polls))
		softirq_mark_pending(NET_RX_SOFTIRQ);
	else
		sd->in_rx_softirq = false;
	local_irq_enable();
}

// Registration -------------------------------------------------------------

void netif_napi_add_weight(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
			   int weight)
{
	static bool weight_reported;

	if (WARN_ON(test_and_set_bit(NAPI_BIT_LISTED, &napi->state)))
		return;
	INIT_LIST_HEAD(&napi->sched_link);
	INIT_HLIST_NODE(&napi->id_link);
	hrtimer_init(&napi->defer_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
	napi->defer_timer.function = napi_timer_expiry;
	for (auto &bucket : napi->gro_buckets) {
		INIT_LIST_HEAD(&bucket.list);
		bucket.count = 0;
	}
	napi->gro_mask = 0;
	napi->frag_skb = nullptr;
	INIT_LIST_HEAD(&napi->rx_batch);
	napi->rx_batch_len = 0;
	napi->poll = poll;
	if (weight > NAPI_POLL_WEIGHT && !weight_reported) {
		weight_reported = true;
		netdev_err(dev, "%s() called with weight %d\n", "netif_napi_add_weight", weight);
	}
	napi->weight = weight;
	napi->dev = dev;
	napi->netpoll_owner = -1;
	napi->sched_cpu = -1;
	set_bit(NAPI_BIT_SCHED, &napi->state);
	set_bit(NAPI_BIT_NETPOLL, &napi->state);
	list_add_rcu(&napi->dev_link, &dev->napi_contexts);
	if (!test_bit(NAPI_BIT_NO_BUSY_POLL, &napi->state))
		napi_id_assign(napi);
	if (dev->threaded && napi_thread_create(napi))
		dev->threaded = 0;
}

void __netif_napi_del(struct napi_struct *napi)
{
	if (!test_and_clear_bit(NAPI_BIT_LISTED, &napi->state))
		return;
	spin_lock(&napi_id_lock);
	if (!hlist_unhashed(&napi->id_link))
		hlist_del_init_rcu(&napi->id_link);
	spin_unlock(&napi_id_lock);
	list_del_rcu(&napi->dev_link);
	napi->dev_link.prev = (struct list_head *)0x122;
	if (napi->frag_skb) {
		kfree_skb(napi->frag_skb);
		napi->frag_skb = nullptr;
	}
	for (auto &bucket : napi->gro_buckets) {
		while (!list_empty(&bucket.list)) {
			struct sk_buff *skb = list_first_entry(&bucket.list, struct sk_buff, list);

			skb_list_del_init(skb);
			kfree_skb(skb);
		}
		bucket.count = 0;
	}
	napi->gro_mask = 0;
	if (napi->poll_thread) {
		kthread_stop(napi->poll_thread);
		napi->poll_thread = nullptr;
	}
}

void netif_napi_del(struct napi_struct *napi)
{
	__netif_napi_del(napi);
	synchronize_net();
}

void napi_enable(struct napi_struct *napi)
{
	unsigned long val, nval;

	val = READ_ONCE(napi->state);
	do {
		BUG_ON(!(val & NAPIF(SCHED)));
		nval = val & ~(NAPIF(SCHED) | NAPIF(NETPOLL));
		if (napi->dev && napi->dev->threaded && napi->poll_thread)
			nval |= NAPIF(THREADED);
	} while (!try_cmpxchg(&napi->state, &val, nval));
}

void napi_disable(struct napi_struct *napi)
{
	unsigned long val, nval;

	might_sleep();
	set_bit(NAPI_BIT_DISABLE_PENDING, &napi->state);
	for (;;) {
		val = READ_ONCE(napi->state);
		if (val & (NAPIF(SCHED) | NAPIF(NETPOLL))) {
			usleep_range(20, 200);
			continue;
		}
		nval = (val | NAPIF(SCHED) | NAPIF(NETPOLL)) & ~(NAPIF(PREFER_BUSY_POLL) | NAPIF(THREADED));
		if (try_cmpxchg(&napi->state, &val, nval))
			break;
	}
	hrtimer_cancel(&napi->defer_timer);
	clear_bit(NAPI_BIT_DISABLE_PENDING, &napi->state);
}

// Threads ------------------------------------------------------------------

void napi_thread_loop(struct napi_struct *napi)
{
	unsigned long last_qs = jiffies;

	for (;;) {
		bool repoll, taken;

		local_bh_disable();
		netpoll_claim(napi, &taken);
		napi_poll_one(napi, &repoll);
		netpoll_release(napi, taken);
		local_bh_enable();
		if (!repoll)
			return;
		// A long poll still lets grace periods end.
		if (time_after(jiffies, last_qs + HZ / 10)) {
			rcu_quiescent_state();
			last_qs = jiffies;
		}
		__cond_resched();
	}
}

static int napi_thread_main(void *data)
{
	struct napi_struct *napi = (struct napi_struct *)data;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		if (test_bit(NAPI_BIT_SCHED_THREADED, &napi->state)) {
			WARN_ON(!list_empty(&napi->sched_link));
			__set_current_state(TASK_RUNNING);
			napi_thread_loop(napi);
			continue;
		}
		schedule();
	}
}

int napi_thread_create(struct napi_struct *napi)
{
	struct task_struct *t;

	t = kthread_run(napi_thread_main, napi, "napi/%s-%d", napi->dev->name, napi->napi_id);
	if (IS_ERR(t)) {
		int err = (int)PTR_ERR(t);

		pr_err("kthread_run failed with err %d\n", err);
		return err;
	}
	napi->poll_thread = t;
	return 0;
}

int dev_set_threaded(struct net_device *dev, bool threaded)
{
	struct napi_struct *napi;
	int err = 0;

	if (dev->threaded == threaded)
		return 0;
	if (threaded) {
		list_for_each_entry(napi, &dev->napi_contexts, dev_link) {
			if (!napi->poll_thread) {
				err = napi_thread_create(napi);
				if (err) {
					threaded = false;
					break;
				}
			}
		}
	}
	dev->threaded = threaded;
	list_for_each_entry(napi, &dev->napi_contexts, dev_link) {
		if (threaded)
			set_bit(NAPI_BIT_THREADED, &napi->state);
		else
			clear_bit(NAPI_BIT_THREADED, &napi->state);
	}
	return err;
}

// The backlog threads.
static struct task_struct *backlog_thread;

static void backlog_thread_setup(unsigned int cpu)
{
	struct napi_struct *napi = &softnet_data.backlog_napi;

	(void)cpu;
	napi->poll_thread = backlog_thread;
	set_bit(NAPI_BIT_THREADED, &napi->state);
}

static int backlog_thread_should_run(unsigned int cpu)
{
	(void)cpu;
	return test_bit(NAPI_BIT_SCHED_THREADED, &softnet_data.backlog_napi.state);
}

static void backlog_thread_run(unsigned int cpu)
{
	(void)cpu;
	napi_thread_loop(&softnet_data.backlog_napi);
}

static struct hotplug_thread_desc backlog_threads = {
	.store = &backlog_thread,
	.should_run = backlog_thread_should_run,
	.run = backlog_thread_run,
	.setup = backlog_thread_setup,
	.name_fmt = "backlog_napi/%u",
};

int backlog_threads_register(void) { return smpboot_register_percpu_thread(&backlog_threads); }

// Busy polling -------------------------------------------------------------

static void busy_poll_finish(struct napi_struct *napi, bool prefer_busy_poll, u16 budget)
{
	bool skip_schedule = false;
	unsigned long timeout;
	int rc;

	clear_bit(NAPI_BIT_MISSED, &napi->state);
	clear_bit(NAPI_BIT_IN_BUSY_POLL, &napi->state);
	local_bh_disable();
	if (prefer_busy_poll && napi->dev) {
		napi->defer_irq_count = READ_ONCE(napi->dev->napi_defer_hard_irqs);
		timeout = READ_ONCE(napi->dev->gro_flush_timeout);
		if (napi->defer_irq_count && timeout) {
			hrtimer_start(&napi->defer_timer, ns_to_ktime(timeout), HRTIMER_MODE_REL_PINNED);
			skip_schedule = true;
		}
	}
	rc = napi->poll(napi, budget);
	netpoll_release(napi, true);
	if (rc == budget) {
		if (!skip_schedule) {
			gro_batch_flush(napi);
			__napi_schedule(napi);
		} else {
			napi_gro_flush(napi, false);
			gro_batch_flush(napi);
			clear_bit(NAPI_BIT_SCHED, &napi->state);
		}
	}
	local_bh_enable();
}

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget)
{
	unsigned long start_time = loop_end ? (unsigned long)(local_clock() >> 10) : 0;
	int (*napi_poll)(struct napi_struct *napi, int budget);
	struct napi_struct *napi;

restart:
	napi_poll = nullptr;
	rcu_read_lock();
	napi = napi_by_id(napi_id);
	if (!napi)
		goto out;
	for (;;) {
		int expect = -1;

		local_bh_disable();
		if (!napi_poll) {
			unsigned long val = READ_ONCE(napi->state);

			if (val & (NAPIF(DISABLE_PENDING) | NAPIF(SCHED) | NAPIF(IN_BUSY_POLL)) ||
			    !try_cmpxchg(&napi->state, &val, val | NAPIF(SCHED) | NAPIF(IN_BUSY_POLL))) {
				if (prefer_busy_poll)
					set_bit(NAPI_BIT_PREFER_BUSY_POLL, &napi->state);
				goto count;
			}
			// Netpoll is excluded while the poll function is held.
			while (!try_cmpxchg(&napi->netpoll_owner, &expect, 0))
				expect = -1;
			napi_poll = napi->poll;
		}
		napi_poll(napi, budget);
		gro_batch_flush(napi);
	count:
		local_bh_enable();
		if (!loop_end || loop_end(loop_end_arg, start_time))
			break;
		if (need_resched()) {
			if (napi_poll)
				busy_poll_finish(napi, prefer_busy_poll, budget);
			rcu_read_unlock();
			__cond_resched();
			if (loop_end(loop_end_arg, start_time))
				return;
			goto restart;
		}
	}
	if (napi_poll)
		busy_poll_finish(napi, prefer_busy_poll, budget);
out:
	rcu_read_unlock();
}

bool sk_can_busy_loop(const struct sock *sk)
{
	return sk && READ_ONCE(sk->sk_ll_usec) && !signal_pending(current);
}

void sk_busy_loop(struct sock *sk, int nonblock)
{
	unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
	u16 budget = READ_ONCE(sk->sk_busy_poll_budget);

	if (napi_id >= MIN_NAPI_ID)
		napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
			       budget ? budget : BUSY_POLL_BUDGET);
}
