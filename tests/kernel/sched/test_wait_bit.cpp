/*
 * Tests waiting on a bit or a variable through hashed queue heads, then the simple wait queues.
 * Unrelated waiters can share a head, so the tests force such sharing and check that a wake-up
 * reaches just the waiters of its own key. The usual course is to start tasks, run them until they
 * sleep, change the bit or variable, wake the queue and run them again. The change has to come
 * before the wake-up, because a woken waiter looks at the value to decide whether it is done.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/wait_bit.h>
#include <zelvo/swait.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <arch/host_irq.h>

class wait_bit : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

// Multiplies modulo 2^32 and keeps the top 8 bits, so the index lies in 0 to 255. For example, 1
// gives 0x61C88647 >> 24 = 0x61 = 97.
static unsigned int head_index(u32 val) { return (val * 0x61C88647u) >> 24; }

TEST_F(wait_bit, heads_come_from_the_golden_ratio_hash)
{
	static unsigned long words[4];
	for (unsigned long &w : words) {
		u32 a = (u32)(unsigned long)&w;
		EXPECT_EQ(bit_waitqueue(&w, 0), bit_wait_table_head(head_index(a << 5)));
		// The bit number fills the 5 low bits that the shift leaves free, which gives each bit of
		// a 32-bit word its own hash input.
		EXPECT_EQ(bit_waitqueue(&w, 7), bit_wait_table_head(head_index((a << 5) | 7)));
		EXPECT_EQ(__var_waitqueue(&w), bit_wait_table_head(head_index(a)));
		// Holds for any address: inputs that differ by 1 have products 0x61C88647 apart, so their
		// top bytes cannot be equal.
		EXPECT_NE(bit_waitqueue(&w, 0), bit_waitqueue(&w, 1));
	}
}

// A bit waiter built by hand, so that two keys can share one head.
struct bit_waiter {
	struct bit_wait_entry e;
	bit_waiter(void *word, int bit)
	{
		init_wait_entry(&e.wq_entry, 0);
		// Has to follow init_wait_entry, which installs its own wake function; that one would wake
		// the task without comparing the key.
		e.wq_entry.wake_fn = wake_bit_function;
		e.key = {word, bit, 0};
	}
};

TEST_F(wait_bit, a_wake_up_for_another_key_on_the_same_head_passes_by)
{
	DECLARE_WAIT_QUEUE_HEAD(h);
	unsigned long w = (1UL << 3) | (1UL << 4);
	int r3 = 1, r4 = 1;
	struct task_struct *a = ktest_task_create("bit3", [&] {
		bit_waiter b(&w, 3);
		r3 = __wait_on_bit(&h, &b.e, bit_wait, TASK_UNINTERRUPTIBLE);
	});
	struct task_struct *b = ktest_task_create("bit4", [&] {
		bit_waiter b(&w, 4);
		r4 = __wait_on_bit(&h, &b.e, bit_wait, TASK_UNINTERRUPTIBLE);
	});
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(a) || ktest_task_done(b));

	__clear_bit(4, &w);
	__wake_up_bit(&h, &w, 4);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(b));
	EXPECT_EQ(r4, 0);
	EXPECT_FALSE(ktest_task_done(a)) << "the other key is not woken";

	// Set again before the wake-up ran: the waiter stays queued.
	__clear_bit(3, &w);
	__set_bit(3, &w);
	__wake_up_bit(&h, &w, 3);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(a));
	EXPECT_TRUE(waitqueue_active(&h));

	__clear_bit(3, &w);
	__wake_up_bit(&h, &w, 3);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(a));
	EXPECT_EQ(r3, 0);
	EXPECT_FALSE(waitqueue_active(&h));
	ktest_task_put(a);
	ktest_task_put(b);
}

TEST_F(wait_bit, a_timed_bit_wait_gives_up_at_its_deadline)
{
	static unsigned long w = 1;
	int ret = 1;
	unsigned long start = jiffies;
	unsigned long ended = 0;
	struct task_struct *t = ktest_task_create("timed", [&] {
		ret = out_of_line_wait_on_bit_timeout(&w, 0, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 3);
		ended = jiffies;
	});
	// The first run puts the task to sleep, then each tick is followed by a run in which it can
	// notice its deadline. The bound of 6 keeps a wait that never ends from hanging the test.
	for (int i = 0; i < 6 && !ktest_task_done(t); i++) {
		ktest_run_tasks();
		ktest_tick(1);
	}
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t));
	EXPECT_EQ(ret, -EAGAIN);
	// The deadline, or the tick after it where a timer's slot rounds up.
	EXPECT_GE(ended - start, 3u);
	EXPECT_LE(ended - start, 4u);
	EXPECT_TRUE(test_bit(0, &w));
	ktest_task_put(t);

	// A deadline already past: -EAGAIN without sleeping.
	struct bit_wait_key key = {&w, 0, jiffies};
	EXPECT_EQ(bit_wait_timeout(&key, TASK_UNINTERRUPTIBLE), -EAGAIN);
}

TEST_F(wait_bit, the_bit_lock_goes_to_one_waiter_per_wake_up)
{
	static unsigned long w = 0;
	EXPECT_EQ(wait_on_bit_lock(&w, 5, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_TRUE(test_bit(5, &w)) << "a clear bit is taken at once";
	EXPECT_FALSE(waitqueue_active(bit_waitqueue(&w, 5))) << "and the entry is unqueued";

	int owners = 0;
	std::vector<struct task_struct *> ts;
	for (int i = 0; i < 2; i++)
		ts.push_back(ktest_task_create("locker", [&] {
			EXPECT_EQ(wait_on_bit_lock(&w, 5, TASK_UNINTERRUPTIBLE), 0);
			owners++;
		}));
	int sig = 1;
	struct task_struct *intr = ktest_task_create("intr", [&] {
		sig = out_of_line_wait_on_bit_lock(&w, 5, bit_wait, TASK_INTERRUPTIBLE);
	});
	ktest_run_tasks();
	EXPECT_EQ(owners, 0);

	// A signal ends the interruptible waiter; the bit stays with its owner.
	intr->thread_flags |= _TIF_SIGPENDING;
	wake_up_state(intr, TASK_INTERRUPTIBLE);
	ktest_run_tasks();
	EXPECT_EQ(sig, -EINTR);

	// The test plays the owner and releases the bit. The woken locker takes it again and keeps it,
	// so the other locker stays asleep until the next round: owners goes 1, then 2.
	for (int round = 1; round <= 2; round++) {
		__clear_bit(5, &w);
		wake_up_bit(&w, 5);
		ktest_run_tasks();
		EXPECT_EQ(owners, round) << "one exclusive waiter per wake-up";
		EXPECT_TRUE(test_bit(5, &w));
	}
	__clear_bit(5, &w);
	for (auto *t : ts)
		ktest_task_put(t);
	ktest_task_put(intr);
}

TEST_F(wait_bit, variables_sharing_a_head_wake_only_their_own_waiters)
{
	// 300 variables over 256 heads: two of them share one.
	static u32 vars[300];
	// j stays -1 until a pair is found and also stops the outer loop, as the inner break leaves
	// only one level.
	int i = -1, j = -1;
	for (int x = 0; x < 300 && j < 0; x++)
		for (int y = x + 1; y < 300; y++)
			if (__var_waitqueue(&vars[x]) == __var_waitqueue(&vars[y])) {
				i = x, j = y;
				break;
			}
	ASSERT_GE(j, 0);
	struct task_struct *a = ktest_task_create("var-a", [&] { wait_var_event(&vars[i], READ_ONCE(vars[i])); });
	struct task_struct *b = ktest_task_create("var-b", [&] { wait_var_event(&vars[j], READ_ONCE(vars[j])); });
	ktest_run_tasks();
	vars[j] = 1;
	wake_up_var(&vars[j]);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(b));
	EXPECT_FALSE(ktest_task_done(a));
	vars[i] = 1;
	wake_up_var(&vars[i]);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(a));
	ktest_task_put(a);
	ktest_task_put(b);
}

// ---- Simple wait queues ----

static struct swait_queue_head swq;
static std::vector<struct task_struct *> swait_tasks;
static int running_at_irq;
static void count_running(struct host_irq_source *)
{
	running_at_irq = 0;
	for (auto *t : swait_tasks)
		running_at_irq += t->state == TASK_RUNNING;
}

static struct task_struct *swait_sleeper(bool *go)
{
	return ktest_task_create("swait", [go] {
		struct swait_entry w;
		init_swait_entry(&w);
		for (;;) {
			// Queues and sets the state before testing *go, so a wake-up after the test is not
			// lost. A wake-up with *go still false leads back here and to sleep again.
			prepare_to_swait_exclusive(&swq, &w, TASK_UNINTERRUPTIBLE);
			if (*go)
				break;
			schedule();
		}
		finish_swait(&swq, &w);
	});
}

TEST_F(wait_bit, swait_wakes_the_oldest_or_all_with_interrupts_between)
{
	init_swait_queue_head(&swq);
	bool go = false;
	swait_tasks.clear();
	for (int i = 0; i < 5; i++) {
		swait_tasks.push_back(swait_sleeper(&go));
		// Lets each task queue itself before the next is made, so queue order equals index order.
		ktest_run_tasks();
	}
	// One at a time, in the order they queued.
	swake_up_one(&swq);
	EXPECT_EQ(swait_tasks[0]->state, (unsigned)TASK_RUNNING);
	for (int i = 1; i < 5; i++)
		EXPECT_EQ(swait_tasks[i]->state, (unsigned)TASK_UNINTERRUPTIBLE);
	ktest_run_tasks();
	EXPECT_EQ(swait_tasks[0]->state, (unsigned)TASK_UNINTERRUPTIBLE) << "went back to sleep";

	// All of them: a held interrupt comes in after the first wake-up.
	struct host_irq_source irq = {};
	irq.handler = count_running;
	irq.name = "between";
	go = true;
	running_at_irq = -1;
	// With interrupts off, the injected one stays held until swake_up_all enables them between two
	// wake-ups. The handler then counts one running task: the first is woken, the other four still
	// sleep. A count of -1 would mean it never ran.
	local_irq_disable();
	host_irq_inject(&irq);
	swake_up_all(&swq);
	EXPECT_FALSE(irqs_disabled());
	EXPECT_EQ(running_at_irq, 1);
	EXPECT_FALSE(swait_active(&swq));
	ktest_run_tasks();
	for (auto *t : swait_tasks) {
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
}

TEST_F(wait_bit, a_signal_ends_an_interruptible_swait)
{
	DECLARE_SWAIT_QUEUE_HEAD(q);
	struct swait_entry w;
	init_swait_entry(&w);
	current->thread_flags |= _TIF_SIGPENDING;
	EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_INTERRUPTIBLE), -ERESTARTSYS);
	EXPECT_FALSE(swait_active(&q));
	EXPECT_EQ(prepare_to_swait_event(&q, &w, TASK_UNINTERRUPTIBLE), 0);
	EXPECT_TRUE(swait_active(&q));
	current->thread_flags &= ~_TIF_SIGPENDING;
	finish_swait(&q, &w);
	EXPECT_FALSE(swait_active(&q));
	EXPECT_EQ(current->state, (unsigned)TASK_RUNNING);
}
