// Priority-inheritance futexes, requeueing and robust lists at exit.
#include "futex_env.h"

namespace {

// Checks futex words whose value names the owning thread, requeueing between two words, and what a
// task's exit does to words it still holds. Each scenario runs in simulated tasks that take turns:
// one blocks, let_others_run or ktest_run_tasks gives it time to do so, and another then unlocks,
// requeues or exits. Results travel through locals captured by reference, mostly checked once the
// tasks are done. Code that locks or unlocks such a word holds an as_user_thread, because the test
// tasks are kernel threads and would be refused as owners.
constexpr u32 ANY = FUTEX_BITSET_MATCH_ANY;

int lock_pi(u32 *w) { return futex_op_lock_pi(w, 0, nullptr, false); }
int trylock_pi(u32 *w) { return futex_op_lock_pi(w, 0, nullptr, true); }
int unlock_pi(u32 *w) { return futex_op_unlock_pi(w, 0); }

} // namespace

// Walks one task through the word's states without a second contender. An uncontended lock lives
// in the word alone: 0 means free, and a held word carries the owner's thread id.
TEST_F(futex_test, pi_word_protocol_without_contention)
{
	u32 *w = uword(0x100);
	struct task_struct *kthread = ktest_sleeping_task("k");
	auto *t = futex_task("t", [&] {
		as_user_thread user;
		// Another id's word: refused and left alone.
		*w = 0x1234;
		EXPECT_EQ(unlock_pi(w), -EPERM);
		EXPECT_EQ(*w, 0x1234U);
		// A word naming a thread id that no task has.
		*w = 0x3ffffff0;
		// The waiters bit is set before the owner is looked up, so the word keeps it even though
		// the call fails.
		EXPECT_EQ(lock_pi(w), -ESRCH);
		EXPECT_EQ(*w, 0x3ffffff0U | FUTEX_WAITERS);
		// The caller's own id.
		*w = my_tid();
		EXPECT_EQ(lock_pi(w), -EDEADLK);
		// Free with the owner-died bit: taken, the bit kept, no record made.
		*w = FUTEX_OWNER_DIED;
		EXPECT_EQ(lock_pi(w), 0);
		EXPECT_EQ(*w, FUTEX_OWNER_DIED | my_tid());
		EXPECT_TRUE(list_empty(&current->pi_records));
		// Unlock without kernel waiters stores 0, dropping the owner-died bit.
		EXPECT_EQ(unlock_pi(w), 0);
		EXPECT_EQ(*w, 0U);
		EXPECT_EQ(trylock_pi(w), 0);
		EXPECT_EQ(*w, my_tid());
		EXPECT_EQ(unlock_pi(w), 0);
		// The word is 0 after the first unlock, so it no longer names the caller and a second
		// unlock is refused.
		EXPECT_EQ(unlock_pi(w), -EPERM);
		// A kernel thread cannot be an owner.
		*w = (u32)task_pid_vnr(kthread);
		EXPECT_EQ(lock_pi(w), -EPERM);
		*uword(0x3000) = 0;
		// Locking has to write the caller's id into the word, so a page that can merely be read
		// ends in a fault.
		set_pages(0x3000, 4096, PROT_READ);
		EXPECT_EQ(lock_pi(uword(0x3000)), -EFAULT);
	});
	finish_all({t});
	// This task was created asleep and is not among those finish_all drops, so it is ended
	// separately.
	ktest_task_finish(kthread);
}

TEST_F(futex_test, a_real_time_waiter_boosts_the_owner_and_gets_the_word)
{
	u32 *w = uword(0x200);
	int owner_prio_blocked = 0, owner_prio_after = 0, plain_wake = 0, waiter_res = 1, try_res = 0;
	u32 word_while_blocked = 0, word_after_handover = 0, waiter_tid = 0, owner_tid = 0;
	struct task_struct *waiter = nullptr;
	auto *owner = futex_task("owner", [&] {
		as_user_thread user;
		owner_tid = my_tid();
		ASSERT_EQ(lock_pi(w), 0);
		// Created after the owner holds the lock, so that this task finds the word taken and has
		// to block in the kernel.
		waiter = futex_rt_task("waiter", 30, [&] {
			as_user_thread u2;
			waiter_tid = my_tid();
			waiter_res = lock_pi(w);
			word_after_handover = *w;
			EXPECT_EQ(unlock_pi(w), 0);
		});
		let_others_run();
		word_while_blocked = *w;
		// A real-time priority of 30 shows up as effective priority 99 - 30 = 69, and a lower
		// number is more urgent. The owner, itself a normal task, borrows that value while the
		// waiter blocks.
		owner_prio_blocked = current->effective_prio;
		// An ordinary wake must not release a waiter queued for ownership: it would run without
		// the lock. The call reports -EINVAL instead.
		plain_wake = futex_op_wake(w, 0, 1, ANY);
		// Boosted, the owner must sleep for a normal task to run.
		struct task_struct *self = current;
		auto *other = futex_task("other", [&] {
			as_user_thread u3;
			try_res = trylock_pi(w);
			wake_up_process(self);
		});
		// The state is set before schedule(), so the owner leaves the run queue until the other
		// task's wake_up_process makes it runnable again.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		let_others_run();
		EXPECT_TRUE(ktest_task_done(other));
		ktest_task_put(other);
		// Unlocking hands the word to the waiter and ends the loan of priority, so the value read
		// next is the default one.
		EXPECT_EQ(unlock_pi(w), 0);
		owner_prio_after = current->effective_prio;
		let_others_run();
		EXPECT_TRUE(ktest_task_done(waiter));
	});
	finish_all({owner});
	ktest_task_put(waiter);
	EXPECT_EQ(word_while_blocked, FUTEX_WAITERS | owner_tid);
	EXPECT_EQ(owner_prio_blocked, 69) << "boosted through the record's rt_mutex";
	EXPECT_EQ(owner_prio_after, DEFAULT_PRIO);
	EXPECT_EQ(plain_wake, -EINVAL);
	EXPECT_EQ(try_res, -EAGAIN);
	EXPECT_EQ(waiter_res, 0);
	// The waiters bit stays set after the handover although nobody else is queued. The new owner's
	// unlock then clears the word to 0.
	EXPECT_EQ(word_after_handover, FUTEX_WAITERS | waiter_tid);
	EXPECT_EQ(*w, 0U);
}

TEST_F(futex_test, requeue_moves_waiters_to_the_second_word)
{
	u32 *w1 = uword(0x300), *w2 = uword(0x304);
	int res[3] = {1, 1, 1}, moved = -1, mismatch = 0, woken2 = -1;
	auto *a = futex_task("a", [&] { res[0] = futex_op_wait(w1, 0, 0, nullptr, ANY); });
	auto *b = futex_task("b", [&] { res[1] = futex_op_wait(w1, 0, 0, nullptr, ANY); });
	auto *c = futex_task("c", [&] { res[2] = futex_op_wait(w1, 0, 0, nullptr, ANY); });
	auto *r = futex_task("r", [&] {
		let_others_run();
		u32 wrong = 1, right = 0;
		// The expected value 1 differs from the word's 0, so the call stops before it touches the
		// queue. All three waiters are still there for the next call.
		mismatch = futex_op_requeue(w1, 0, w2, 1, 2, &wrong, false);
		// Wakes one and moves up to two. The result counts both kinds: 1 woken + 2 moved = 3.
		moved = futex_op_requeue(w1, 0, w2, 1, 2, &right, false);
		let_others_run();
		EXPECT_TRUE(ktest_task_done(a)) << "the first is woken";
		EXPECT_FALSE(ktest_task_done(b));
		EXPECT_EQ(futex_op_wake(w1, 0, 5, ANY), 0) << "nobody is left on the first word";
		// The limit of 5 exceeds the queue, and the result is the number really woken: b and c,
		// now found under the second word although they went to sleep on the first.
		woken2 = futex_op_wake(w2, 0, 5, ANY);
	});
	finish_all({a, b, c, r});
	EXPECT_EQ(mismatch, -EAGAIN);
	EXPECT_EQ(moved, 3);
	EXPECT_EQ(woken2, 2);
	EXPECT_EQ(res[0], 0);
	EXPECT_EQ(res[1], 0);
	EXPECT_EQ(res[2], 0);
	// These calls are made outside a test task: each has an argument that is refused up front, so
	// none of them can block.
	EXPECT_EQ(futex_op_requeue(w1, 0, w2, -1, 0, nullptr, false), -EINVAL);
	EXPECT_EQ(futex_op_requeue(w1, 0, w2, 2, 1, nullptr, true), -EINVAL) << "requeue-PI wakes exactly one";
	EXPECT_EQ(futex_op_requeue(w1, 0, w1, 1, 1, nullptr, true), -EINVAL) << "one address twice";
	EXPECT_EQ(futex_op_wait_requeue_pi(w1, 0, 0, nullptr, ANY, w1), -EINVAL);
}

TEST_F(futex_test, requeue_pi_gives_the_lock_or_blocks_on_it)
{
	u32 *cond = uword(0x400), *lock = uword(0x404);
	int res_free = 1, res[2] = {1, 1}, n_free = -1, n_blocked = -1;
	u32 word_free = 0, word_got[2] = {0, 0}, tids[2] = {0, 0};

	// The lock is free: the top waiter wakes owning it (state 5).
	auto *solo = futex_task("solo", [&] {
		as_user_thread u;
		tids[0] = my_tid();
		res_free = futex_op_wait_requeue_pi(cond, 0, 0, nullptr, ANY, lock);
		word_free = *lock;
		EXPECT_EQ(unlock_pi(lock), 0);
	});
	auto *sig = futex_task("sig", [&] {
		let_others_run();
		u32 v = 0;
		// One wake and no requeue suffice here. The lock is taken on the waiter's behalf, so solo
		// returns with the word already holding its id and no waiters bit.
		n_free = futex_op_requeue(cond, 0, lock, 1, 0, &v, true);
	});
	finish_all({solo, sig});
	EXPECT_EQ(n_free, 1);
	EXPECT_EQ(res_free, 0);
	EXPECT_EQ(word_free, tids[0]);
	EXPECT_EQ(*lock, 0U);

	// The lock is held: both waiters are moved onto its rt_mutex (state 4)
	// and get it in turn from the owner's unlock.
	struct task_struct *w[2];
	auto *owner = futex_task("owner", [&] {
		as_user_thread u;
		ASSERT_EQ(lock_pi(lock), 0);
		// The index is captured by value in each task, since the tasks still use it after the loop
		// has moved on.
		for (int i = 0; i < 2; i++)
			w[i] = futex_task(i ? "w1" : "w0", [&, i] {
				as_user_thread u2;
				tids[i] = my_tid();
				res[i] = futex_op_wait_requeue_pi(cond, 0, 0, nullptr, ANY, lock);
				word_got[i] = *lock;
				EXPECT_EQ(unlock_pi(lock), 0);
			});
		let_others_run();
		u32 v = 0;
		// With the lock held nobody can be woken as owner, so the one to wake and the one to
		// requeue are both moved: 1 + 1 = 2.
		n_blocked = futex_op_requeue(cond, 0, lock, 1, 1, &v, true);
		let_others_run();
		EXPECT_FALSE(ktest_task_done(w[0])) << "blocked on the held lock";
		EXPECT_EQ(*lock, FUTEX_WAITERS | my_tid());
		EXPECT_EQ(unlock_pi(lock), 0);
		// One unlock by the owner drains both: w0 gets the lock, and its own unlock passes it to
		// w1.
		let_others_run();
	});
	finish_all({owner});
	for (auto *t : w) {
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
	EXPECT_EQ(n_blocked, 2);
	EXPECT_EQ(res[0], 0);
	EXPECT_EQ(res[1], 0);
	// Handed over by the kernel: the waiters bit sends the unlock back to it.
	EXPECT_EQ(word_got[0], FUTEX_WAITERS | tids[0]);
	EXPECT_EQ(word_got[1], FUTEX_WAITERS | tids[1]);
	EXPECT_EQ(*lock, 0U);
}

TEST_F(futex_test, an_owners_exit_marks_its_robust_words_and_wakes_one_waiter)
{
	// One entry: {link, word}; the offset from an entry to its word is 4.
	auto *head = (struct robust_futex_head *)uword(0x100);
	u32 *entry = uword(0x200), *word = uword(0x204);
	int res[2] = {1, 1};
	struct task_struct *owner = futex_task("owner", [&] {
		*word = FUTEX_WAITERS | my_tid();
		// The link leads back to the head's own list field, which is what ends the walk after this
		// single entry.
		entry[0] = (u32)(unsigned long)&head->list;
		head->list = (u32)(unsigned long)entry;
		head->futex_offset = 4;
		head->list_op_pending = 0;
		EXPECT_EQ(robust_list_set(head, sizeof(*head)), 0);
		// Sleeps until the waiters are queued, then exits holding the lock.
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	// Runs the owner up to its sleep, so that the word holds its id before it is read as the value
	// the waiters expect.
	ktest_run_tasks();
	u32 held = *word;
	// Waits under the shared identity, where the wake made by the exiting owner finds its waiters.
	auto *a = futex_task("a", [&] { res[0] = futex_op_wait(word, FLAGS_SHARED, held, nullptr, ANY); });
	auto *b = futex_task("b", [&] { res[1] = futex_op_wait(word, FLAGS_SHARED, held, nullptr, ANY); });
	ktest_run_tasks();
	wake_up_process(owner);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(owner));
	EXPECT_EQ(*word, FUTEX_WAITERS | FUTEX_OWNER_DIED);
	EXPECT_TRUE(ktest_task_done(a));
	EXPECT_FALSE(ktest_task_done(b)) << "one waiter is woken";
	// The exit woke a alone, so b is released by hand; otherwise finish_all would find it still
	// asleep.
	EXPECT_EQ(futex_op_wake(word, FLAGS_SHARED, 1, ANY), 1);
	finish_all({owner, a, b});
	EXPECT_EQ(res[0], 0);
}

TEST_F(futex_test, a_circular_robust_list_stops_after_2048_entries_and_handles_the_pending_one)
{
	// More entries than the walk's limit, so the ring cannot be completed: entries 0 to 2047 are
	// visited and 2048 to 2099 keep the thread id.
	constexpr int N = 2100;
	auto *head = (struct robust_futex_head *)uword(0x100);
	u32 *entries = uword(0x1000);
	u32 *pending = uword(0x800);
	auto *t = futex_task("t", [&] {
		for (int i = 0; i < N; i++) {
			// The modulo links entry 2099 back to entry 0. The chain never reaches the head, so
			// the limit alone ends the walk.
			entries[2 * i] = (u32)(unsigned long)&entries[2 * ((i + 1) % N)];
			entries[2 * i + 1] = my_tid();
		}
		pending[1] = my_tid();
		head->list = (u32)(unsigned long)entries;
		head->futex_offset = 4;
		head->list_op_pending = (u32)(unsigned long)pending;
		EXPECT_EQ(robust_list_set(head, sizeof(*head)), 0);
	});
	finish_all({t});
	int marked = 0;
	for (int i = 0; i < N; i++)
		marked += entries[2 * i + 1] == FUTEX_OWNER_DIED;
	EXPECT_EQ(marked, 2048);
	EXPECT_EQ(entries[2 * 2047 + 1], FUTEX_OWNER_DIED);
	EXPECT_NE(entries[2 * 2048 + 1], FUTEX_OWNER_DIED);
	// The pending entry is not linked into the ring, yet it is marked too, even after the walk was
	// cut off.
	EXPECT_EQ(pending[1], FUTEX_OWNER_DIED);
}

TEST_F(futex_test, a_pi_owners_exit_hands_the_word_on_with_the_owner_died_bit)
{
	u32 *w = uword(0x300);
	int res = 1;
	u32 got = 0, tid = 0;
	struct task_struct *waiter = nullptr;
	auto *owner = futex_task("owner", [&] {
		as_user_thread u;
		ASSERT_EQ(lock_pi(w), 0);
		waiter = futex_task("waiter", [&] {
			as_user_thread u2;
			tid = my_tid();
			res = lock_pi(w);
			got = *w;
			EXPECT_EQ(unlock_pi(w), 0);
		});
		// The owner's body ends here without an unlock, once the waiter is blocked. Its exit has
		// to pass the lock on.
		let_others_run();
	});
	finish_all({owner});
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(waiter));
	ktest_task_put(waiter);
	EXPECT_EQ(res, 0);
	// The new owner sees three facts at once: its own id, the waiters bit of a handover by the
	// kernel, and that the previous owner died holding the lock.
	EXPECT_EQ(got, FUTEX_OWNER_DIED | FUTEX_WAITERS | tid);
	EXPECT_EQ(*w, 0U);
}
