// Semaphore sets: creation limits, the operation call's checks, the two
// ways of trying an array, sleeping and the wake-up order, time-outs and
// signals, the lock-mode protocol, the control commands, and undo state
// shared across tasks and applied at exit.
#include "ipc_env.h"
#include <zelvo/sched/signal.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/sprintf.h>
#include <zelvo/fault_inject.h>
#include <algorithm>

namespace {

struct op {
	unsigned short num;
	short val;
	short flg;
};

// The sets live in the init namespace the base fixture hands out, and the helpers are static, so a
// lambda that runs as another task can call them too.
class sem : public IpcTest {
protected:
	// The operations in user memory at off, then the call.
	static long semop(int id, std::vector<op> ops, const struct timespec64 *timeout = nullptr, unsigned long off = 0)
	{
		// A task that may sleep passes an off of its own, so the arrays of several waiting calls
		// lie side by side in user memory and do not overwrite each other.
		struct sembuf *b = uptr<struct sembuf>(off);
		for (size_t i = 0; i < ops.size(); i++)
			b[i] = {ops[i].num, ops[i].val, ops[i].flg};
		return do_semtimedop(id, b, (unsigned int)ops.size(), timeout);
	}
	static long ctl(int id, int num, int cmd, unsigned long arg = 0)
	{
		// arg carries either a plain value, as for SETVAL, or a user address, as for SETALL and
		// IPC_STAT; the command decides which. The 64-bit layout flag is added here, so tests of
		// the legacy layout call ksys_semctl directly.
		return ksys_semctl(id, num, cmd, arg, IPC_LAYOUT64);
	}
	static long val(int id, int num) { return ctl(id, num, GETVAL); }
	static struct sem_set *set_of(int id)
	{
		// The lookup's result goes into container_of unchecked, so id must name a set that exists.
		return container_of(ipc_find_by_id(&ns()->ids[IPC_SEM_IDS], id), struct sem_set, perm);
	}
	// Returns only after the new task has had its turn: by then the body has either ended or gone
	// to sleep in its call. Tests rely on this when they look at wait lists and counts straight
	// afterwards.
	static struct task_struct *task(const char *name, std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create(name, std::move(body));
		ktest_run_tasks();
		return t;
	}
	static void finish(std::initializer_list<struct task_struct *> tasks)
	{
		for (auto *t : tasks)
			ktest_task_finish(t);
	}
	static size_t undo_entries(struct sem_undo_list *ulp)
	{
		size_t n = 0;
		struct list_head *p;
		list_for_each(p, &ulp->entries)
			n++;
		return n;
	}
};

} // namespace

TEST_F(sem, creation_sizes_and_limits)
{
	// A size of 0 is acceptable only when the key already has a set, as the lookup with 0 below
	// shows.
	EXPECT_EQ(ksys_semget(10, 0, IPC_CREAT | 0600), -EINVAL) << "no semaphores on a new key";
	int id = (int)ksys_semget(10, 3, IPC_CREAT | 0600);
	ASSERT_GE(id, 0);
	EXPECT_EQ(ksys_semget(10, 0, 0600), id) << "0 is never more than the set has";
	EXPECT_EQ(ksys_semget(10, 3, 0600), id);
	EXPECT_EQ(ksys_semget(10, 4, 0600), -EINVAL);
	EXPECT_EQ(ksys_semget(IPC_PRIVATE, -1, 0600), -EINVAL);
	EXPECT_EQ(ksys_semget(IPC_PRIVATE, 32001, 0600), -EINVAL) << "above semmsl";
	// Lowering the limit moves the boundary to 4, so 5 fails and 4 passes without creating huge
	// sets.
	ns()->sc_semmsl = 4;
	EXPECT_EQ(ksys_semget(IPC_PRIVATE, 5, 0600), -EINVAL);
	int at_limit = (int)ksys_semget(IPC_PRIVATE, 4, 0600);
	EXPECT_GE(at_limit, 0) << "semmsl itself";
	ns()->sc_semmsl = 32000;
	EXPECT_EQ(ctl(at_limit, 0, IPC_RMID), 0);
	// The set of 4 has been given back, so only the first set's 3 semaphores are counted.
	EXPECT_EQ(ns()->used_sems, 3);
	// With 3 in use, a set of 3 would make 6 and is refused, while a set of 2 makes 5 and fits.
	ns()->sc_semmns = 5;
	EXPECT_EQ(ksys_semget(IPC_PRIVATE, 3, 0600), -ENOSPC);
	EXPECT_GE(ksys_semget(IPC_PRIVATE, 2, 0600), 0) << "exactly semmns in all";
	ns()->sc_semmns = 1024000000;
	// The mode counter starts at 10 and the unlock that ends creation takes one off.
	EXPECT_EQ(set_of(id)->use_global_lock, 9u) << "set-wide at creation, one step down";
	EXPECT_EQ(ctl(id, 0, IPC_RMID), 0);
	EXPECT_EQ(ns()->used_sems, 2);
}

TEST_F(sem, operation_array_checks)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	// Each operation waits for zero on a semaphore that is 0, so the array can be as long as
	// wanted without changing a value or blocking.
	std::vector<op> many(501, op{0, 0, IPC_NOWAIT});
	EXPECT_EQ(semop(id, many), -E2BIG);
	many.resize(500);
	EXPECT_EQ(semop(id, many), 0) << "semopm itself, read into an allocated array";
	EXPECT_EQ(semop(id, {}), -EINVAL);
	EXPECT_EQ(semop(-1, {{0, 1, 0}}), -EINVAL);
	// A set of 2 has the numbers 0 and 1, so 2 is the first one out of range.
	EXPECT_EQ(semop(id, {{2, 1, 0}}), -EFBIG);
	EXPECT_EQ(semop(id + 1, {{0, 1, 0}}), -EINVAL);
	EXPECT_EQ(do_semtimedop(id, (struct sembuf *)bad_uptr(), 1, nullptr), -EFAULT);
	// Nanoseconds must stay below 1000000000; this is the first invalid value, and 999999999
	// further down is the last valid one.
	struct timespec64 t = {0, 1000000000};
	EXPECT_EQ(semop(id, {{0, -1, 0}}, &t), -EINVAL);
	t = {-1, 0};
	EXPECT_EQ(semop(id, {{0, -1, 0}}, &t), -EINVAL);
	long expired = 1;
	// The decrement finds 0 and has to wait, so it runs in a task of its own. A time-out of zero
	// is valid and ends that wait without any wake-up from another call.
	auto *z = task("zero-time", [&] {
		struct timespec64 none = {0, 0};
		expired = semop(id, {{0, -1, 0}}, &none, 0x800);
	});
	EXPECT_TRUE(ktest_run_until_done(z, 10));
	EXPECT_EQ(expired, -EAGAIN) << "expired at once";
	finish({z});
	t = {0, 999999999};
	EXPECT_EQ(semop(id, {{0, 1, 0}}, &t), 0) << "a valid time-out that is not needed";
	become(user_cred(1000, 1000));
	// Mode 0600 gives other users nothing, so even a wait for zero, which alters no value, is
	// refused.
	EXPECT_EQ(semop(id, {{0, 0, IPC_NOWAIT}}), -EACCES);
}

TEST_F(sem, out_of_range_changes_nothing_on_either_path)
{
	// 34 semaphores give the numbers 0 to 33. Both 1 and 33 must exist, because the pair is what
	// sends an array of two different semaphores down the roll-back path.
	int id = (int)ksys_semget(IPC_PRIVATE, 34, 0600);
	ASSERT_EQ(ctl(id, 0, SETVAL, 32767), 0);
	ASSERT_EQ(ctl(id, 33, SETVAL, 32767), 0);
	EXPECT_EQ(semop(id, {{0, 1, 0}}), -ERANGE);
	// Semaphore 1 could take its increment, but semaphore 0 is at 32767 and cannot. The failure
	// must be found before either value is written.
	EXPECT_EQ(semop(id, {{1, 1, 0}, {0, 1, 0}}), -ERANGE) << "after a first that passed";
	EXPECT_EQ(val(id, 1), 0);
	EXPECT_EQ(semop(id, {{1, 1, 0}, {33, 1, 0}}), -ERANGE) << "1 and 33 share a bit: the roll-back path";
	EXPECT_EQ(val(id, 1), 0) << "rolled back";
	EXPECT_EQ(val(id, 33), 32767);
	// Blocking arrays change nothing either.
	EXPECT_EQ(semop(id, {{2, -1, IPC_NOWAIT}, {2, 1, 0}}), -EAGAIN) << "-1 then +1 at 0 blocks as a whole";
	EXPECT_EQ(val(id, 2), 0);
	ASSERT_EQ(ctl(id, 1, SETVAL, 1), 0);
	// Semaphore 33 holds 32767, so the wait for zero blocks. IPC_NOWAIT stands on that operation,
	// the one that blocks, and turns the sleep into -EAGAIN.
	EXPECT_EQ(semop(id, {{1, -1, 0}, {33 + 0, 0, IPC_NOWAIT}}), -EAGAIN);
	EXPECT_EQ(val(id, 1), 1);
	ASSERT_EQ(ctl(id, 33, SETVAL, 0), 0);
	// The first operation takes semaphore 1 from 1 to 0 before the second finds 33 at 0, so the 1
	// checked next has been put back.
	EXPECT_EQ(semop(id, {{1, -1, 0}, {33, -1, IPC_NOWAIT}}), -EAGAIN) << "roll-back path";
	EXPECT_EQ(val(id, 1), 1);
	// The same pair now succeeds, which shows the roll-back path also commits: 1 goes from 1 to 0,
	// and 33 from 0 to 1.
	EXPECT_EQ(semop(id, {{1, -1, 0}, {33, 1, 0}}), 0);
	EXPECT_EQ(val(id, 1), 0);
	EXPECT_EQ(val(id, 33), 1);
	EXPECT_EQ(ctl(id, 33, GETPID), task_tgid_nr(current));
	// An adjustment below -32768 is out of range too, and changes nothing.
	EXPECT_EQ(semop(id, {{3, 32767, SEM_UNDO}}), 0);
	// Without SEM_UNDO the value returns to 0 but the adjustment stays at -32767. That makes room
	// for another increment, so the next limit met is the adjustment's and not the value's.
	EXPECT_EQ(semop(id, {{3, -32767, 0}}), 0);
	EXPECT_EQ(semop(id, {{3, 1, SEM_UNDO}}), 0) << "the adjustment reaches -32768";
	EXPECT_EQ(semop(id, {{3, -1, 0}}), 0);
	// The adjustment would become -32769. Semaphore 4 comes first in the array and must not keep
	// its increment.
	EXPECT_EQ(semop(id, {{4, 1, 0}, {3, 1, SEM_UNDO}}), -ERANGE);
	EXPECT_EQ(val(id, 4), 0);
	// Naming semaphore 3 twice forces the roll-back path, where the first increment is applied and
	// then taken back.
	EXPECT_EQ(semop(id, {{3, 1, 0}, {3, 1, SEM_UNDO}}), -ERANGE) << "on the roll-back path";
	EXPECT_EQ(val(id, 3), 0);
	// Applies the recorded adjustments as a task's exit would, and leaves the task without undo
	// state, so the next part starts its adjustments from 0.
	exit_sem(current);
	EXPECT_EQ(val(id, 3), 0) << "exit adds -32768, clamped";
	// The other end: one operation, and two on one semaphore, take an adjustment to 32767 exactly.
	ASSERT_EQ(ctl(id, 7, SETVAL, 32767), 0);
	// A decrement records the opposite: the value drops to 0 and the adjustment becomes +32767.
	EXPECT_EQ(semop(id, {{7, -32767, SEM_UNDO}}), 0);
	EXPECT_EQ(semop(id, {{7, 1, 0}}), 0);
	// The value is 1, so the decrement would not block; only the adjustment, 32767 + 1, stops it.
	EXPECT_EQ(semop(id, {{7, -1, SEM_UNDO | IPC_NOWAIT}}), -ERANGE) << "32768 is out of range";
	EXPECT_EQ(semop(id, {{7, -1, 0}}), 0);
	ASSERT_EQ(ctl(id, 5, SETVAL, 32767), 0);
	// Two operations on one semaphore add up in one adjustment: 1 + 32766 = 32767, while the value
	// goes from 32767 to 0.
	EXPECT_EQ(semop(id, {{5, -1, SEM_UNDO}, {5, -32766, SEM_UNDO}}), 0);
	EXPECT_EQ(val(id, 5), 0);
	ASSERT_NE(current->sysvsem.undo_list, nullptr);
	// A task has one entry for a set, holding an adjustment for each of its semaphores, so 5 and 7
	// are both read from this one. It is first in the list because no other set has been used with
	// SEM_UNDO since the last exit_sem.
	struct sem_undo_entry *un = list_first_entry(&current->sysvsem.undo_list->entries, struct sem_undo_entry, owner_link);
	EXPECT_EQ(un->semadj[5], 32767);
	EXPECT_EQ(un->semadj[7], 32767);
	// The value itself would be fine, 0 to 1 and back to 0, but the adjustment would be 32768.
	EXPECT_EQ(semop(id, {{5, 1, 0}, {5, -1, SEM_UNDO}}), -ERANGE) << "one more is out of range";
	EXPECT_EQ(val(id, 5), 0);
	// Both semaphores stand at 0 with an adjustment of +32767, so each ends at the highest value
	// without clamping.
	exit_sem(current);
	EXPECT_EQ(val(id, 5), 32767);
	EXPECT_EQ(val(id, 7), 32767);
	// And the low end on the roll-back path: -32768 exactly is an adjustment still.
	EXPECT_EQ(semop(id, {{6, 32767, SEM_UNDO}}), 0);
	EXPECT_EQ(semop(id, {{6, -32767, 0}}), 0);
	// The value goes 0, 1, 0 while only the first operation counts for undo: -32767 - 1 = -32768,
	// the lowest adjustment allowed.
	EXPECT_EQ(semop(id, {{6, 1, SEM_UNDO}, {6, -1, 0}}), 0);
	// exit_sem let go of the earlier undo list, so the old pointer must not be used; the entry is
	// looked up again in the new list.
	un = list_first_entry(&current->sysvsem.undo_list->entries, struct sem_undo_entry, owner_link);
	EXPECT_EQ(un->semadj[6], -32768);
	exit_sem(current);
}

TEST_F(sem, sleepers_are_woken_by_the_changes_they_wait_for)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	ASSERT_EQ(ctl(id, 0, SETVAL, 1), 0);
	// A result of 1 means the call has not returned yet, since the call itself gives 0 or a
	// negative error. The other sleeping tests use the same mark.
	long by2 = 1, zero = 1;
	// Semaphore 0 is at 1 and the call wants 2, so it sleeps. The increment below makes 2, the
	// sleeper takes both, and the value ends at 0.
	auto *a = task("by2", [&] { by2 = semop(id, {{0, -2, 0}}, nullptr, 0x100); });
	EXPECT_FALSE(ktest_task_done(a));
	ASSERT_EQ(semop(id, {{0, 1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(by2, 0);
	EXPECT_EQ(val(id, 0), 0);
	ASSERT_EQ(ctl(id, 1, SETVAL, 2), 0);
	auto *z = task("zero", [&] { zero = semop(id, {{1, 0, 0}}, nullptr, 0x200); });
	// Goes from 2 to 1: a change on the right semaphore that still does not satisfy the waiter,
	// which must stay asleep until the second decrement.
	ASSERT_EQ(semop(id, {{1, -1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(zero, 1) << "still 1";
	ASSERT_EQ(semop(id, {{1, -1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(zero, 0);
	// SETALL wakes the zero waiters of the semaphores it zeroes, whatever it gives the others.
	ASSERT_EQ(ctl(id, 0, SETVAL, 1), 0);
	long zero0 = 1;
	auto *y = task("zero0", [&] { zero0 = semop(id, {{0, 0, 0}}, nullptr, 0x300); });
	EXPECT_EQ(zero0, 1);
	uptr<unsigned short>(0x400)[0] = 0;
	uptr<unsigned short>(0x400)[1] = 5;
	ASSERT_EQ(ctl(id, 0, SETALL, uaddr(0x400)), 0);
	ktest_run_tasks();
	EXPECT_EQ(zero0, 0);
	// A sleeper left behind goes with the set, so the tasks can be reaped.
	ASSERT_EQ(ctl(id, 0, IPC_RMID), 0);
	ktest_run_tasks();
	// Reaping needs tasks whose bodies can end, so a call still asleep here would get in the way.
	finish({a, z, y});
}

TEST_F(sem, a_woken_call_that_zeroes_a_semaphore_wakes_its_zero_waiters)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	ASSERT_EQ(ctl(id, 1, SETVAL, 1), 0);
	long both = 1, zero = 1;
	// Semaphore 0 is at 0, so the whole array waits, and semaphore 1 keeps its 1 in the meantime.
	auto *a = task("both", [&] { both = semop(id, {{0, -1, 0}, {1, -1, 0}}, nullptr, 0x100); });
	auto *z = task("zero", [&] { zero = semop(id, {{1, 0, 0}}, nullptr, 0x200); });
	// This call touches only semaphore 0. It lets the first task finish, which takes semaphore 1
	// to 0, and that second change must in turn wake the zero waiter.
	ASSERT_EQ(semop(id, {{0, 1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(both, 0);
	EXPECT_EQ(zero, 0) << "semaphore 1 reached 0 through the woken call";
	EXPECT_GT(ctl(id, 0, IPC_STAT, uaddr(0x1000)), -1);
	finish({a, z});
}

TEST_F(sem, arrival_order_with_skips)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 1, 0600);
	long big = 1, small = 1;
	auto *a = task("big", [&] { big = semop(id, {{0, -3, 0}}, nullptr, 0x100); });
	auto *b = task("small", [&] { small = semop(id, {{0, -1, 0}}, nullptr, 0x200); });
	// With 2 available the first waiter still lacks one, but the second can go: 2 - 1 leaves 1.
	ASSERT_EQ(semop(id, {{0, 2, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(small, 0) << "the later, smaller decrement passes the first";
	EXPECT_EQ(big, 1);
	EXPECT_EQ(val(id, 0), 1);
	// 1 + 2 = 3, exactly what the first waiter asked for, so nothing is left.
	ASSERT_EQ(semop(id, {{0, 2, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(big, 0);
	EXPECT_EQ(val(id, 0), 0);
	finish({a, b});
}

TEST_F(sem, time_outs_signals_and_removal_end_sleeps)
{
	// The time-out below depends on a running timer, so timekeeping has to be up before any task
	// sleeps.
	ktest_time_boot();
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	long timed = 1, signalled = 1, removed = 1;
	// The sleep has 10 ms to run and nobody increments semaphore 0, so only the timer can end it.
	auto *t = task("timed", [&] {
		struct timespec64 ts = {0, 10000000};
		timed = semop(id, {{0, -1, 0}}, &ts, 0x100);
	});
	// Two semaphores in one array make this a complex call, so its arrival and departure can be
	// followed in complex_count.
	auto *s = task("signalled", [&] {
		signalled = semop(id, {{0, -1, 0}, {1, -1, 0}}, nullptr, 0x200);
		// The test sets the flag by hand with no signal behind it, so the body has to clear it
		// itself before it goes on to exit.
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	});
	EXPECT_EQ(set_of(id)->complex_count, 1);
	// The flag goes up before the wake-up, so that the task finds it when it looks for the reason
	// it was woken.
	set_tsk_thread_flag(s, _TIF_SIGPENDING);
	wake_up_process(s);
	ktest_run_tasks();
	EXPECT_EQ(signalled, -EINTR);
	EXPECT_EQ(set_of(id)->complex_count, 0) << "unlinked";
	EXPECT_TRUE(ktest_run_until_done(t));
	EXPECT_EQ(timed, -EAGAIN);

	// The undo entry is made before the call sleeps, so the list already has one entry although no
	// decrement has happened yet.
	auto *r = task("removed", [&] { removed = semop(id, {{1, -1, SEM_UNDO}}, nullptr, 0x300); });
	struct sem_undo_list *ulp = r->sysvsem.undo_list;
	ASSERT_NE(ulp, nullptr);
	EXPECT_EQ(undo_entries(ulp), 1u);
	ASSERT_EQ(ctl(id, 0, IPC_RMID), 0);
	EXPECT_EQ(undo_entries(ulp), 0u) << "the entry left its owner's list";
	ktest_run_tasks();
	EXPECT_EQ(removed, -EIDRM);
	finish({t, s, r});
}

// Drives the lock functions directly. use_global_lock counts how many more set-wide unlocks must
// pass before simple calls may lock just their own semaphore; complex work sets it back to 10.
TEST_F(sem, lock_modes_follow_complex_waiters)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	struct sem_set *sma = set_of(id);
	struct sembuf simple = {1, 1, 0};
	// Creation left the counter at 9. Each round locks the whole set and takes one off on unlock,
	// so the loop sees 9 down to 1 and leaves 0.
	for (int i = 9; i > 0; i--) {
		ASSERT_EQ(sma->use_global_lock, (unsigned)i);
		// The return value says which lock was taken, -1 for the whole set or the semaphore's
		// number, and must be passed to sem_unlock_ops unchanged.
		EXPECT_EQ(sem_lock_ops(sma, &simple, 1), -1) << "set-wide while counting down";
		sem_unlock_ops(sma, -1);
	}
	EXPECT_EQ(sma->use_global_lock, 0u);
	EXPECT_EQ(sem_lock_ops(sma, &simple, 1), 1) << "its own semaphore's lock";
	sem_unlock_ops(sma, 1);

	long complex = 1;
	auto *c = task("complex", [&] { complex = semop(id, {{0, -1, 0}, {1, -1, 0}}, nullptr, 0x100); });
	EXPECT_EQ(sma->use_global_lock, 10u) << "entered by the complex call; its unlock does not count";
	for (int i = 0; i < 3; i++) {
		EXPECT_EQ(sem_lock_ops(sma, &simple, 1), -1);
		sem_unlock_ops(sma, -1);
	}
	EXPECT_EQ(sma->use_global_lock, 10u) << "no step down while a complex call waits";
	// This is a complex call as well and enters the mode at 10. It completes the sleeper, so no
	// complex waiter remains when it unlocks, and that unlock takes the counter to 9.
	ASSERT_EQ(semop(id, {{0, 1, 0}, {1, 1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(complex, 0);
	EXPECT_EQ(sma->use_global_lock, 9u);
	// Whole-set work enters the mode afresh; simple calls under the set's lock step it down.
	EXPECT_EQ(sem_lock_ops(sma, nullptr, -1), -1);
	EXPECT_EQ(sma->use_global_lock, 10u);
	// The first of the ten unlocks, 10 to 9; the loop below supplies the other nine.
	sem_unlock_ops(sma, -1);
	for (int i = 0; i < 9; i++) {
		EXPECT_EQ(sem_lock_ops(sma, &simple, 1), -1);
		sem_unlock_ops(sma, -1);
	}
	EXPECT_EQ(sma->use_global_lock, 0u) << "ten set-wide unlocks back to per-semaphore";
	EXPECT_EQ(sem_lock_ops(sma, &simple, 1), 1);
	sem_unlock_ops(sma, 1);
	finish({c});
}

TEST_F(sem, simple_waiters_move_between_lists_with_complex_ones)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 3, 0600);
	struct sem_set *sma = set_of(id);
	long s0 = 1, s2 = 1, cx = 1;
	// With no complex call waiting, a simple waiter hangs on its own semaphore's list, where a
	// call holding only that semaphore's lock can find it.
	auto *a = task("s0", [&] { s0 = semop(id, {{0, -1, 0}}, nullptr, 0x100); });
	auto *b = task("s2", [&] { s2 = semop(id, {{2, -1, 0}}, nullptr, 0x200); });
	EXPECT_FALSE(list_empty(&sma->sems[0].pending_alter));
	// A complex waiter may depend on several semaphores, so its arrival moves the simple waiters
	// to the set's common list, and every change is then tried against that one list.
	auto *c = task("cx", [&] { cx = semop(id, {{1, -1, 0}, {0, -1, 0}}, nullptr, 0x300); });
	EXPECT_TRUE(list_empty(&sma->sems[0].pending_alter)) << "merged into the set's list";
	auto *first = list_first_entry(&sma->pending_alter, struct sem_pending_op, link);
	EXPECT_EQ(first->sops[0].sem_num, 2) << "the last semaphore's waiters first";
	// Semaphore 0 gets 2, one for the complex call and one for the simple waiter, and semaphore 1
	// gets the 1 the complex call needs. Semaphore 2 gets nothing, so its waiter must survive the
	// move back to its own list.
	ASSERT_EQ(semop(id, {{1, 1, 0}, {0, 2, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(cx, 0);
	EXPECT_EQ(s0, 0);
	EXPECT_EQ(s2, 1);
	EXPECT_TRUE(list_empty(&sma->pending_alter)) << "unmerged";
	EXPECT_FALSE(list_empty(&sma->sems[2].pending_alter));
	ASSERT_EQ(semop(id, {{2, 1, 0}}), 0);
	ktest_run_tasks();
	EXPECT_EQ(s2, 0);
	finish({a, b, c});
}

TEST_F(sem, value_commands)
{
	// No set has this identifier, which alone would give -EINVAL; -ERANGE shows that the value is
	// checked first.
	EXPECT_EQ(ctl(12345, 0, SETVAL, 32768), -ERANGE) << "before the set is looked for";
	EXPECT_EQ(ctl(12345, 0, SETVAL, (unsigned long)-1), -ERANGE);
	int id = (int)ksys_semget(IPC_PRIVATE, 300, 0600);
	EXPECT_EQ(ctl(id, 300, GETVAL), -EINVAL);
	EXPECT_EQ(ctl(id, -1, GETVAL), -EINVAL);
	EXPECT_EQ(ctl(id, 300, SETVAL, 1), -EINVAL);
	EXPECT_EQ(ctl(id, 299, SETVAL, 32767), 0);
	unsigned short *vals = uptr<unsigned short>(0x1000);
	for (int i = 0; i < 300; i++)
		vals[i] = (unsigned short)i;
	// One value above 32767 in the middle must refuse the whole array, including the valid values
	// before it.
	vals[7] = 40000;
	EXPECT_EQ(ctl(id, 0, SETALL, uaddr(0x1000)), -ERANGE);
	EXPECT_EQ(val(id, 299), 32767) << "no value changed";
	vals[7] = 7;
	EXPECT_EQ(ctl(id, 0, SETALL, uaddr(0x1000)), 0);
	// Filled with 0xff so that bytes GETALL fails to write show up in the comparison; 600 is 300
	// values of 2 bytes.
	memset(uptr<void>(0x2000), 0xff, 600);
	EXPECT_EQ(ctl(id, 0, GETALL, uaddr(0x2000)), 0);
	EXPECT_EQ(memcmp(uptr<void>(0x2000), uptr<void>(0x1000), 600), 0);
	EXPECT_EQ(ctl(id, 0, GETALL, (unsigned long)bad_uptr()), -EFAULT);
	EXPECT_EQ(ctl(id, 0, SETALL, (unsigned long)bad_uptr()), -EFAULT);
	// More than 256 values need a buffer of their own: without one, nothing moves.
	for (int cmd : {GETALL, SETALL}) {
		memset(uptr<void>(0x2000), 0xff, 600);
		// The nines differ from what the set holds, so a SETALL that went ahead in spite of the
		// failed allocation would show in semaphore 1.
		for (int i = 0; i < 300; i++)
			vals[i] = 9;
		alloc_fault_inject_nth(1);
		EXPECT_EQ(ctl(id, 0, cmd, uaddr(cmd == GETALL ? 0x2000 : 0x1000)), -ENOMEM) << cmd;
		alloc_fault_inject_reset();
		EXPECT_EQ(*uptr<unsigned short>(0x2000), 0xffff) << cmd;
		EXPECT_EQ(val(id, 1), 1) << cmd << ": still the value SETALL gave it above";
	}
	int small = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	uptr<unsigned short>(0x3000)[0] = 3;
	uptr<unsigned short>(0x3000)[1] = 4;
	EXPECT_EQ(ctl(small, 0, SETALL, uaddr(0x3000)), 0);
	EXPECT_EQ(val(small, 1), 4);
	// SETALL records its caller as the last process to operate on the semaphores.
	EXPECT_EQ(ctl(small, 0, GETPID), task_tgid_nr(current));
	EXPECT_EQ(ctl(small, 0, 4), -EINVAL);
	EXPECT_EQ(ctl(small, 0, 10), -EINVAL);
	EXPECT_EQ(ctl(small, 0, 21), -EINVAL);
	EXPECT_EQ(ctl(small, 0, -1), -EINVAL);
	EXPECT_EQ(ctl(-1, 0, GETVAL), -EINVAL);
	// The call's arguments travel in gpr[3] to gpr[6]; gpr[4], the semaphore number, stays 0.
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)small;
	regs.gpr[5] = IPC_STAT | IPC_LAYOUT64;
	regs.gpr[6] = uaddr(0x4000);
	EXPECT_EQ(sys_semctl(&regs), -EINVAL) << "the layout flag is for ipc() only";
	become(user_cred(1000, 1000));
	EXPECT_EQ(val(small, 0), -EACCES);
	EXPECT_EQ(ctl(small, 0, SETVAL, 1), -EACCES);
}

TEST_F(sem, waiter_counts_count_the_blocking_operation)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 2, 0600);
	ASSERT_EQ(ctl(id, 1, SETVAL, 1), 0);
	long r[5] = {1, 1, 1, 1, 1};
	auto *a = task("a", [&] { r[0] = semop(id, {{0, -1, 0}}, nullptr, 0x100); });
	auto *b = task("b", [&] { r[1] = semop(id, {{0, -1, 0}}, nullptr, 0x200); });
	auto *z = task("z", [&] { r[2] = semop(id, {{1, 0, 0}}, nullptr, 0x300); });
	// The notice is given once and remembered in this flag, so it is cleared here in case an
	// earlier query has already used it up.
	sem_count_notice_told = false;
	KlogCapture log;
	EXPECT_EQ(ctl(id, 0, GETNCNT), 2);
	EXPECT_EQ(ctl(id, 1, GETZCNT), 1);
	EXPECT_EQ(log.joined(), "") << "no complex waiter yet";
	// Blocked by its decrement of 1 (at 1, it wants 2); it names 0 too.
	auto *c = task("c", [&] { r[3] = semop(id, {{1, -2, 0}, {0, -1, 0}}, nullptr, 0x400); });
	// The new call also wants 1 from semaphore 0, but it is stopped at semaphore 1, so the count
	// for 0 stays at the two simple waiters.
	EXPECT_EQ(ctl(id, 0, GETNCNT), 2) << "merged: counted by the blocking operation only";
	EXPECT_EQ(ctl(id, 1, GETNCNT), 1);
	EXPECT_EQ(ctl(id, 0, GETZCNT), 0);
	// Blocked by its wait for zero on 1, with an increment of 0 after it: a zero waiter of 1 only.
	auto *d = task("d", [&] { r[4] = semop(id, {{1, 0, 0}, {0, 1, 0}}, nullptr, 0x500); });
	EXPECT_EQ(ctl(id, 1, GETNCNT), 1) << "a wait for zero is no decrement";
	// The simple zero waiter and the new complex call, which is stopped by its own wait for zero
	// on the same semaphore.
	EXPECT_EQ(ctl(id, 1, GETZCNT), 2);
	EXPECT_EQ(ctl(id, 0, GETNCNT), 2);
	EXPECT_TRUE(log.contains("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
				 "The task "));
	// Several counts were asked for while complex calls waited, yet the notice may appear only
	// once.
	auto texts = log.texts();
	EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
				[](const std::string &t) { return t.find("GETNCNT/GETZCNT") != std::string::npos; }),
		  1);
	ASSERT_EQ(ctl(id, 0, IPC_RMID), 0);
	ktest_run_tasks();
	for (long v : r)
		EXPECT_EQ(v, -EIDRM);
	finish({a, b, z, c, d});
}

TEST_F(sem, undo_at_exit_clamps_and_follows_setval)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 3, 0600);
	ASSERT_EQ(ctl(id, 0, SETVAL, 3), 0);
	ASSERT_EQ(ctl(id, 2, SETVAL, 5), 0);
	// The undo state must outlive the call, so the task parks itself instead of ending. It leaves
	// semaphore 0 at 0 with an adjustment of +3, and semaphore 1 at 2 with -2.
	auto *a = task("undo", [&] {
		EXPECT_EQ(semop(id, {{0, -3, SEM_UNDO}, {1, 2, SEM_UNDO}, {2, -5, SEM_UNDO}}, nullptr, 0x100), 0);
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	});
	EXPECT_EQ(val(id, 0), 0);
	ASSERT_EQ(ctl(id, 0, SETVAL, 1), 0) << "clears semaphore 0's adjustment";
	// Takes semaphore 1 to 0 behind the sleeping task's back, so that its -2 has nothing left to
	// take at exit.
	ASSERT_EQ(semop(id, {{1, -2, 0}}), 0);
	ASSERT_EQ(ctl(id, 2, SETVAL, 32767), 0);
	// Read while the task is certain to exist, since finish() gives it up.
	pid_t pid = task_tgid_nr(a);
	finish({a});
	EXPECT_EQ(val(id, 0), 1) << "the adjustment went with SETVAL";
	EXPECT_EQ(val(id, 1), 0) << "-2 clamped at 0";
	EXPECT_EQ(val(id, 2), 32767) << "+5 clamped at 32767";
	// Applying an adjustment counts as an operation by the exiting task, so its pid is recorded,
	// not that of the last caller.
	EXPECT_EQ(ctl(id, 1, GETPID), pid);
}

TEST_F(sem, setall_clears_every_adjustment)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 3, 0600);
	// Leaves adjustments of -1 on semaphore 0 and -2 on semaphore 2. Had SETALL kept them, exit
	// would turn 4, 5, 6 into 3, 5, 4.
	ASSERT_EQ(semop(id, {{0, 1, SEM_UNDO}, {2, 2, SEM_UNDO}}), 0);
	unsigned short *vals = uptr<unsigned short>(0x1000);
	vals[0] = 4;
	vals[1] = 5;
	vals[2] = 6;
	ASSERT_EQ(ctl(id, 0, SETALL, uaddr(0x1000)), 0);
	exit_sem(current);
	EXPECT_EQ(val(id, 0), 4);
	EXPECT_EQ(val(id, 1), 5);
	EXPECT_EQ(val(id, 2), 6);
}

TEST_F(sem, owner_and_mode_changes_in_either_layout)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 1, 0600);
	// IPC_SET takes the owner as well as the mode from the record, so the current one is read
	// first and only its mode is changed.
	ASSERT_EQ(ctl(id, 0, IPC_STAT, uaddr(0x1000)), 0);
	struct semid_ds64 ds;
	memcpy(&ds, uptr<void>(0x1000), sizeof(ds));
	ds.sem_perm.mode = 0640;
	memcpy(uptr<void>(0x1000), &ds, sizeof(ds));
	EXPECT_EQ(ctl(id, 0, IPC_SET, uaddr(0x1000)), 0);
	EXPECT_EQ(set_of(id)->perm.mode & 0777, 0640u);
	// The legacy record starts out zeroed, so the owner has to be carried over by hand for the
	// mode to be the only change.
	struct semid_ds old = {};
	old.sem_perm.uid = ds.sem_perm.uid;
	old.sem_perm.gid = ds.sem_perm.gid;
	old.sem_perm.mode = 0604;
	memcpy(uptr<void>(0x2000), &old, sizeof(old));
	EXPECT_EQ(ksys_semctl(id, 0, IPC_SET, uaddr(0x2000), 0), 0);
	EXPECT_EQ(set_of(id)->perm.mode & 0777, 0604u);
	for (int layout : {IPC_LAYOUT64, 0})
		EXPECT_EQ(ksys_semctl(id, 0, IPC_SET, (unsigned long)bad_uptr(), layout), -EFAULT) << layout;
	EXPECT_EQ(set_of(id)->perm.mode & 0777, 0604u);
}

TEST_F(sem, shared_undo_state_is_applied_at_the_last_exit)
{
	int id = (int)ksys_semget(IPC_PRIVATE, 1, 0600);
	ASSERT_EQ(ctl(id, 0, SETVAL, 2), 0);
	struct task_struct *b = ktest_sleeping_task("sharer");
	auto *a = task("owner", [&] {
		EXPECT_EQ(semop(id, {{0, -2, SEM_UNDO}}, nullptr, 0x100), 0);
		// Makes the sleeping task a second holder of this task's undo list. It has to happen
		// before the body ends, because a sole holder's exit would apply the +2 at once.
		EXPECT_EQ(copy_semundo(DUP_SYSVSEM, b), 0);
	});
	ASSERT_TRUE(ktest_run_until_done(a));
	ktest_run_tasks();
	EXPECT_EQ(val(id, 0), 0) << "the other task still shares the adjustments";
	finish({b});
	EXPECT_EQ(val(id, 0), 2);
	// This task was only run to its end, not reaped with finish(), so its reference is dropped
	// here.
	ktest_task_put(a);
}

TEST_F(sem, exit_skips_sets_that_are_gone)
{
	int gone = (int)ksys_semget(IPC_PRIVATE, 1, 0600);
	int kept = (int)ksys_semget(IPC_PRIVATE, 1, 0600);
	ASSERT_EQ(semop(gone, {{0, 1, SEM_UNDO}}), 0);
	ASSERT_EQ(semop(kept, {{0, 1, SEM_UNDO}}), 0);
	EXPECT_EQ(undo_entries(current->sysvsem.undo_list), 2u);
	// Removal takes the set's entry off the undo list, so the exit below has only the surviving
	// set to adjust.
	ASSERT_EQ(ctl(gone, 0, IPC_RMID), 0);
	EXPECT_EQ(undo_entries(current->sysvsem.undo_list), 1u);
	exit_sem(current);
	EXPECT_EQ(current->sysvsem.undo_list, nullptr);
	EXPECT_EQ(val(kept, 0), 0);
	// A second exit finds no undo list at all and must simply return.
	exit_sem(current);
}

TEST_F(sem, status_limits_and_the_proc_file)
{
	// A set that comes and goes first in the same slot, so that the identifier is not the table index.
	ipc_min_cycle = 1;
	ASSERT_EQ(ctl((int)ksys_semget(IPC_PRIVATE, 1, 0600), 0, IPC_RMID), 0);
	int id = (int)ksys_semget(77, 4, IPC_CREAT | 0640);
	ipc_min_cycle = 64;
	// The identifier is the sequence number times 32768 plus the table index, so 1 and 0 give
	// 32768.
	ASSERT_EQ(id, 1 << 15) << "sequence 1, index 0";
	ASSERT_EQ(semop(id, {{2, 1, 0}}), 0);
	ASSERT_EQ(ctl(id, 0, IPC_STAT, uaddr(0x1000)), 0);
	struct semid_ds64 ds;
	memcpy(&ds, uptr<void>(0x1000), sizeof(ds));
	EXPECT_EQ(ds.sem_nsems, 4u);
	EXPECT_EQ(ds.sem_perm.mode, 0640u);
	EXPECT_EQ(ds.sem_perm.key, 77);
	// The first argument is the table index, 0, while the result is the full identifier, 32768.
	// With sequence 0 the two would be equal and prove nothing.
	EXPECT_EQ(ctl(0, 0, SEM_STAT_IDX, uaddr(0x1000)), id);
	// Legacy status through ipc(): the word at ptr is the pointer.
	*uptr<u32>(0x2000) = (u32)uaddr(0x3000);
	EXPECT_EQ(ksys_ipc(3, id, 0, IPC_STAT, uptr<void>(0x2000), 0), 0);
	struct semid_ds old;
	memcpy(&old, uptr<void>(0x3000), sizeof(old));
	EXPECT_EQ(old.sem_nsems, 4);
	EXPECT_EQ(old.sem_perm.mode, 0640u);
	EXPECT_EQ(ksys_ipc(3, id, 0, IPC_STAT, nullptr, 0), -EINVAL);
	// A status record bound for an unmapped address, in either layout.
	*uptr<u32>(0x2000) = (u32)(unsigned long)bad_uptr();
	EXPECT_EQ(ksys_ipc(3, id, 0, IPC_STAT, uptr<void>(0x2000), 0), -EFAULT);
	EXPECT_EQ(ctl(id, 0, IPC_STAT, (unsigned long)bad_uptr()), -EFAULT);
	// ipc() reaches the other semaphore calls too.
	EXPECT_EQ(ksys_ipc(2, 77, 4, 0, nullptr, 0), id);
	*uptr<struct sembuf>(0x4000) = {2, -1, 0};
	EXPECT_EQ(ksys_ipc(1, id, 1, 0, uptr<void>(0x4000), 0), 0);
	// ipc()'s timed form reads two 32-bit words; system call 420 a 64-bit record.
	*uptr<s32>(0x5000) = 0;
	*uptr<s32>(0x5004) = 1000000000;
	*uptr<struct sembuf>(0x4000) = {2, 1, 0};
	EXPECT_EQ(ksys_ipc(4, id, 1, 0, uptr<void>(0x4000), (long)uaddr(0x5000)), -EINVAL);
	*uptr<s32>(0x5004) = 5;
	EXPECT_EQ(ksys_ipc(4, id, 1, 0, uptr<void>(0x4000), (long)uaddr(0x5000)), 0);
	EXPECT_EQ(ksys_ipc(4, id, 1, 0, uptr<void>(0x4000), (long)bad_uptr()), -EFAULT);
	struct pt_regs regs = {};
	regs.gpr[3] = (unsigned long)id;
	regs.gpr[4] = uaddr(0x4000);
	regs.gpr[5] = 1;
	regs.gpr[6] = uaddr(0x5000);
	EXPECT_EQ(sys_semtimedop(&regs), 0) << "seconds 0x0000000000000005 read as 64 bits";
	regs.gpr[6] = (unsigned long)bad_uptr();
	EXPECT_EQ(sys_semtimedop(&regs), -EFAULT);
	// Two timed calls succeeded with +1 each; the ones with a bad time-out or address must have
	// added nothing.
	EXPECT_EQ(val(id, 2), 2);
	*uptr<struct sembuf>(0x4000) = {2, -2, 0};
	ASSERT_EQ(ksys_ipc(1, id, 1, 0, uptr<void>(0x4000), 0), 0);

	EXPECT_EQ(ctl(0, 0, IPC_LIMITS, uaddr(0x6000)), 0);
	struct sem_limits lim;
	memcpy(&lim, uptr<void>(0x6000), sizeof(lim));
	EXPECT_EQ(lim.semmap, 1024000000);
	EXPECT_EQ(lim.semmni, 32000);
	EXPECT_EQ(lim.semmns, 1024000000);
	EXPECT_EQ(lim.semmnu, 1024000000);
	EXPECT_EQ(lim.semmsl, 32000);
	EXPECT_EQ(lim.semopm, 500);
	EXPECT_EQ(lim.semume, 500);
	EXPECT_EQ(lim.semusz, 20);
	EXPECT_EQ(lim.semvmx, 32767);
	EXPECT_EQ(lim.semaem, 32767);
	// The usage command fills the same record but reuses two fields: semusz holds the number of
	// sets and semaem the number of semaphores in them.
	EXPECT_EQ(ctl(0, 0, SEM_USAGE, uaddr(0x6000)), 0);
	memcpy(&lim, uptr<void>(0x6000), sizeof(lim));
	EXPECT_EQ(lim.semusz, 1);
	EXPECT_EQ(lim.semaem, 4);

	std::string text = proc_test_read_file("sysvipc/sem");
	char line[160];
	snprintf(line, sizeof(line), "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", 77, id, 0640, 4u, 0u, 0u, 0u,
		 0u, (unsigned long long)ds.sem_otime, (unsigned long long)ds.sem_ctime);
	EXPECT_EQ(text, std::string("       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n") +
				line);
}
