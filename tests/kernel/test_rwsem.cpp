// Reader-writer semaphores with real sleeping tasks: the waiting queue and
// its waking passes, the hand-off, downgrading; the per-CPU variant over
// the rcu_sync and a real grace period.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/rwsem.h>
#include <zelvo/percpu-rwsem.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>

// Boots the scheduler and runs test bodies as real tasks that take turns: a spawned task only gets
// on when the test itself runs the others or sleeps. Bodies note in order when they got the lock,
// and the tests compare that with the expected queue order.
class rwsem_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
	void TearDown() override
	{
		for (auto *t : tasks)
			ktest_task_finish(t);
	}
	// Runs the new task at once, so on return it has either ended or sleeps on the semaphore; the
	// order of spawn calls is therefore the order in the queue. Bodies capture the test's locals
	// by reference and have to end before the test returns.
	struct task_struct *spawn(const char *name, std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create(name, std::move(body));
		tasks.push_back(t);
		ktest_run_tasks();
		return t;
	}
	std::vector<struct task_struct *> tasks;
	std::vector<std::string> order;
};

static int count_of(struct rw_semaphore *sem) { return atomic_read(&sem->count); }

TEST_F(rwsem_test, readers_count_in_units_and_leave_without_waking)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	ASSERT_EQ(down_read_trylock(&sem), 1);
	// Each reader adds 0x100, so two make 0x200; the writer's attempt fails and must leave the
	// count as it was.
	EXPECT_EQ(count_of(&sem), 0x200);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	EXPECT_EQ(count_of(&sem), 0);
}

TEST_F(rwsem_test, a_writer_at_the_head_is_woken_alone_then_both_readers)
{
	DECLARE_RWSEM(sem);
	int after_w1 = 0;
	// 99 is no task state, so a value never filled in by w1 shows up in the checks.
	unsigned int r1_state = 99, w2_state = 99;
	down_write(&sem);
	struct task_struct *w2 = nullptr, *r1 = nullptr;
	auto writer = [&](const char *name, bool report) {
		down_write(&sem);
		order.push_back(name);
		up_write(&sem);
		// Sampled while w1 still runs after its release: the readers already hold their 0x100
		// each, though neither has run yet, and w2 still sleeps.
		if (report) {
			after_w1 = count_of(&sem);
			r1_state = r1->state;
			w2_state = w2->state;
		}
	};
	auto reader = [&](const char *name) {
		down_read(&sem);
		order.push_back(name);
		up_read(&sem);
	};
	struct task_struct *w1 = spawn("w1", [&] { writer("w1", true); });
	r1 = spawn("r1", [&] { reader("r1"); });
	spawn("r2", [&] { reader("r2"); });
	w2 = spawn("w2", [&] { writer("w2", false); });
	EXPECT_EQ(count_of(&sem), RWSEM_WRITER | RWSEM_WAITERS) << "queued readers took their 0x100 back";

	// The release wakes w1 without running it; w1 takes the lock itself once scheduled, and its
	// own release then grants both readers in one pass.
	up_write(&sem);
	EXPECT_EQ(w1->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(r1->state, (unsigned)TASK_UNINTERRUPTIBLE) << "only the writer at the head is woken";
	ktest_run_tasks();
	EXPECT_EQ(after_w1, 0x200 | RWSEM_WAITERS) << "both readers granted, the second writer still queued";
	EXPECT_EQ(r1_state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(w2_state, (unsigned)TASK_UNINTERRUPTIBLE);
	EXPECT_EQ(order, (std::vector<std::string>{"w1", "r1", "r2", "w2"}));
	EXPECT_EQ(count_of(&sem), 0);
	EXPECT_TRUE(list_empty(&sem.wait_list));
}

TEST_F(rwsem_test, a_writer_waiting_over_a_jiffy_demands_the_hand_off)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	struct task_struct *w = spawn("writer", [&] {
		down_write(&sem);
		order.push_back("writer");
		up_write(&sem);
	});
	EXPECT_EQ(count_of(&sem), 0x100 | RWSEM_WAITERS);
	// An early wake-up makes the writer try again, find the reader still inside and go back to
	// sleep.
	wake_up_process(w);
	ktest_run_tasks();
	EXPECT_EQ(count_of(&sem), 0x100 | RWSEM_WAITERS) << "within its jiffy: no hand-off yet";

	// Two ticks take the writer past its waiting time, so its next failed attempt sets the
	// hand-off bit.
	ktest_tick(2);
	wake_up_process(w);
	ktest_run_tasks();
	EXPECT_EQ(count_of(&sem), 0x100 | RWSEM_WAITERS | RWSEM_HANDOFF);

	// The lock is free, but a new reader may not steal it from the writer.
	up_read(&sem);
	EXPECT_EQ(w->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	// The test itself queues behind the writer and sleeps here, which lets the writer run first;
	// that is why "writer" comes before "reader".
	down_read(&sem);
	order.push_back("reader");
	EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
	EXPECT_EQ(count_of(&sem), 0x100);
	up_read(&sem);
}

TEST_F(rwsem_test, downgrade_write_admits_the_queued_readers)
{
	DECLARE_RWSEM(sem);
	down_write(&sem);
	for (const char *name : {"r1", "r2"})
		spawn(name, [&, name] {
			down_read(&sem);
			order.push_back(name);
			up_read(&sem);
		});
	EXPECT_TRUE(order.empty());
	downgrade_write(&sem);
	// Read before the readers run: the write lock has become one reader unit and the wake-up pass
	// added two more, 0x300 in all. Once both have left, the caller's 0x100 remains.
	EXPECT_EQ(count_of(&sem), 3 * 0x100) << "the caller and both readers, no waiters left";
	EXPECT_EQ(atomic_long_read(&sem.owner) & RWSEM_OWNER_READER, (long)RWSEM_OWNER_READER);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<std::string>{"r1", "r2"}));
	EXPECT_EQ(count_of(&sem), 0x100);
	up_read(&sem);
}

TEST_F(rwsem_test, trylock_for_reading_fails_while_waiters_queue)
{
	DECLARE_RWSEM(sem);
	down_read(&sem);
	spawn("writer", [&] {
		down_write(&sem);
		up_write(&sem);
	});
	EXPECT_EQ(down_read_trylock(&sem), 0) << "only readers hold it, but a writer waits";
	// The last reader's release wakes the writer, which then takes and leaves the lock, so the
	// count returns to 0.
	up_read(&sem);
	ktest_run_tasks();
	EXPECT_EQ(count_of(&sem), 0);
}

TEST_F(rwsem_test, signals_end_waits_with_minus_4_and_lose_nothing)
{
	DECLARE_RWSEM(sem);
	ASSERT_EQ(down_write_killable(&sem), 0);
	int wret = 1, rret = 1;
	struct task_struct *w = spawn("killable", [&] { wret = down_write_killable(&sem); });
	struct task_struct *r = spawn("interruptible", [&] { rret = down_read_interruptible(&sem); });
	// The flag is set by hand and wakes nobody, so the wake-up has to follow. For the
	// interruptible wait the flag is enough; the killable one below also needs SIGKILL pending.
	r->thread_flags |= _TIF_SIGPENDING;
	wake_up_process(r);
	ktest_run_tasks();
	EXPECT_EQ(rret, -4);
	w->pending.signal.sig[0] = SIGKILL_PENDING_BIT;
	w->thread_flags |= _TIF_SIGPENDING;
	wake_up_process(w);
	ktest_run_tasks();
	EXPECT_EQ(wret, -4);
	EXPECT_TRUE(list_empty(&sem.wait_list));
	// The interrupted reader left while the writer was still queued; only when that one goes too
	// is the waiters bit cleared, leaving the holder's own bit.
	EXPECT_EQ(count_of(&sem), RWSEM_WRITER) << "the waiter bits went with the last waiter";
	up_write(&sem);
	EXPECT_FALSE(rwsem_is_locked(&sem));
}

class percpu_rwsem_test : public rwsem_test {};

TEST_F(percpu_rwsem_test, a_writer_costs_one_grace_period_and_blocks_new_readers)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	EXPECT_TRUE(percpu_is_read_locked(&sem));
	percpu_up_read(&sem);

	// The grace-period state moves by 2 for a complete grace period, so gp + 2 means the writer
	// waited for exactly one.
	unsigned long gp = get_state_synchronize_rcu();
	percpu_down_write(&sem);
	EXPECT_EQ(get_state_synchronize_rcu(), gp + 2) << "one grace period";
	EXPECT_EQ(atomic_read(&sem.writer_active), 1);
	EXPECT_FALSE(percpu_down_read_trylock(&sem));

	struct task_struct *r = spawn("reader", [&] {
		percpu_down_read(&sem);
		order.push_back("reader");
		percpu_up_read(&sem);
	});
	EXPECT_EQ(r->state, (unsigned)TASK_UNINTERRUPTIBLE) << "queued behind the writer";
	// The release grants the lock to the sleeping reader before it runs, but the switch back to
	// the fast path waits for another grace period, which the test ends by hand below.
	percpu_up_write(&sem);
	EXPECT_EQ(r->state, (unsigned)TASK_RUNNING) << "granted by the wake-up";
	EXPECT_FALSE(rcu_sync_is_idle(&sem.sync)) << "back to the fast path one grace period later";
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<std::string>{"reader"}));
	rcu_test_end_grace_period();
	EXPECT_TRUE(rcu_sync_is_idle(&sem.sync));

	percpu_free_rwsem(&sem);
	EXPECT_EQ(sem.reader_count, nullptr);
	// A second call must be harmless: the first one cleared reader_count, so there is nothing left
	// to free.
	percpu_free_rwsem(&sem);
}

TEST_F(percpu_rwsem_test, the_writer_waits_for_the_readers_inside)
{
	struct percpu_rw_semaphore sem;
	ASSERT_EQ(percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	struct task_struct *w = spawn("writer", [&] {
		percpu_down_write(&sem);
		order.push_back("writer");
		percpu_up_write(&sem);
	});
	EXPECT_EQ(w->state, (unsigned)TASK_UNINTERRUPTIBLE);
	// The writer has shut out new readers and sleeps in writer_wait until the last reader inside
	// leaves; percpu_up_read is what wakes it.
	EXPECT_EQ(sem.writer_wait.task, w);
	order.push_back("reader leaves");
	percpu_up_read(&sem);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<std::string>{"reader leaves", "writer"}));
	// The writer's release left a grace period outstanding on sem.sync. It is ended while the
	// local semaphore still exists.
	rcu_test_end_grace_period();
	percpu_free_rwsem(&sem);
}

TEST_F(percpu_rwsem_test, init_fails_without_memory)
{
	struct percpu_rw_semaphore sem;
	auto fail = ScopedAllocFailure::all();
	// -12 is -ENOMEM: the per-CPU reader counter cannot be allocated.
	EXPECT_EQ(percpu_init_rwsem(&sem), -12);
}
