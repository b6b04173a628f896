#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/wait.h>
#include <zelvo/irqflags.h>

// Entries whose wake functions record the order they were called in.
static std::vector<int> calls;
struct test_entry {
	struct wait_queue_entry e;
	int id;
	int result;
};
static int record_wake(struct wait_queue_entry *e, unsigned int, int, void *)
{
	test_entry *t = container_of(e, test_entry, e);
	calls.push_back(t->id);
	return t->result;
}

static void add_entries(struct wait_queue_head *h, std::vector<test_entry> &v, int ordinary, int exclusive)
{
	v.resize(ordinary + exclusive);
	for (int i = 0; i < ordinary + exclusive; i++) {
		init_waitqueue_func_entry(&v[i].e, record_wake);
		v[i].id = i;
		v[i].result = 1;
		if (i < ordinary)
			add_wait_queue(h, &v[i].e);
		else
			add_wait_queue_exclusive(h, &v[i].e);
	}
}

TEST(wait, empty_queue_wakes_nothing)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 0);
	EXPECT_TRUE(calls.empty());
}

TEST(wait, exclusive_waiters_are_counted)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	std::vector<test_entry> v;
	add_entries(&h, v, 3, 2);
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 1);
	// add_wait_queue inserts at the front: the ordinary entries come newest first.
	EXPECT_EQ(calls, (std::vector<int>{2, 1, 0, 3}));
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 0, nullptr), 2) << "0: every exclusive waiter";
	EXPECT_EQ(calls.size(), 5u);

	v[1].result = -1;
	calls.clear();
	__wake_up(&h, TASK_NORMAL, 0, nullptr);
	EXPECT_EQ(calls, (std::vector<int>{2, 1})) << "a negative result stops the walk";
}

TEST(wait, priority_entries_stay_in_front)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	test_entry p1, p2, o;
	init_waitqueue_func_entry(&p1.e, record_wake);
	init_waitqueue_func_entry(&p2.e, record_wake);
	init_waitqueue_func_entry(&o.e, record_wake);
	p1.id = 1, p2.id = 2, o.id = 3;
	p1.result = p2.result = o.result = 0;
	add_wait_queue_priority(&h, &p1.e);
	add_wait_queue_priority(&h, &p2.e);
	add_wait_queue(&h, &o.e);
	EXPECT_EQ(p1.e.flags, (unsigned)(WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY));
	calls.clear();
	__wake_up(&h, TASK_NORMAL, 1, nullptr);
	EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
	remove_wait_queue(&h, &o.e);
	EXPECT_EQ(o.e.entry.next, LIST_POISON1);
}

static int chunk_wake(struct wait_queue_entry *e, unsigned int, int, void *)
{
	calls.push_back(irqs_disabled() ? 1 : 0);
	return 0;
}

TEST(wait, long_queues_are_walked_in_chunks)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	std::vector<struct wait_queue_entry> v(200);
	for (auto &e : v) {
		init_waitqueue_func_entry(&e, chunk_wake);
		add_wait_queue_exclusive(&h, &e);
	}
	local_irq_enable();
	calls.clear();
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 0, nullptr), 0);
	ASSERT_EQ(calls.size(), 200u) << "a bookmark is never called";
	for (int c : calls)
		EXPECT_EQ(c, 1) << "wake functions run with interrupts disabled";
	EXPECT_FALSE(irqs_disabled()) << "the walk restores interrupts";
}

TEST(wait, prepare_and_finish)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	struct wait_queue_entry a, b;
	init_wait_entry(&a, 0);
	init_wait_entry(&b, 0);
	EXPECT_TRUE(prepare_to_wait_exclusive(&h, &a, TASK_UNINTERRUPTIBLE)) << "first on an empty queue";
	EXPECT_FALSE(prepare_to_wait_exclusive(&h, &a, TASK_UNINTERRUPTIBLE)) << "already queued";
	EXPECT_FALSE(prepare_to_wait_exclusive(&h, &b, TASK_UNINTERRUPTIBLE));
	EXPECT_EQ(current->__state, (unsigned)TASK_UNINTERRUPTIBLE);
	// Waking the task removes its entries (autoremove) and sets it running.
	EXPECT_EQ(__wake_up(&h, TASK_NORMAL, 1, nullptr), 1);
	EXPECT_EQ(current->__state, (unsigned)TASK_RUNNING);
	finish_wait(&h, &a);
	finish_wait(&h, &b);
	EXPECT_FALSE(waitqueue_active(&h));

	// A pending signal ends an interruptible wait but not an uninterruptible one.
	current->thread_flags |= _TIF_SIGPENDING;
	init_wait_entry(&a, 0);
	EXPECT_EQ(prepare_to_wait_event(&h, &a, TASK_INTERRUPTIBLE), -512);
	EXPECT_EQ(current->__state, (unsigned)TASK_RUNNING) << "state unchanged";
	EXPECT_FALSE(waitqueue_active(&h));
	EXPECT_EQ(prepare_to_wait_event(&h, &a, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_TRUE(waitqueue_active(&h));
	EXPECT_EQ(prepare_to_wait_event(&h, &a, TASK_KILLABLE), 0) << "killable: only signal 9 ends it";
	finish_wait(&h, &a);
	current->thread_flags &= ~_TIF_SIGPENDING;
	EXPECT_EQ(current->__state, (unsigned)TASK_RUNNING);
}
