// System V semaphore sets: arrays of counters changed by lists of
// operations that take effect all together or not at all, callers that
// sleep on per-semaphore or set-wide lists until their operations can
// proceed, a lock per semaphore for simple operations while no complex one
// waits, the control commands, and adjustments undone when a task exits.
#include <zelvo/sem.h>
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/timekeeping.h>
#include <zelvo/hrtimer.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/rculist.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// Runs System V semaphore calls. do_semtimedop tries its operations through sem_try and, if they
// cannot proceed, sleeps on a record that lives on its own stack and is linked into the set. Code
// that changes a value then calls sem_update_after_change, which retries waiting records on behalf
// of their owners, unlinks those that finish and collects the tasks to wake once the locks are
// dropped. sem_lock_ops chooses between one semaphore's lock and the set's, steered by
// use_global_lock and complex_count, and its result must be handed to sem_unlock_ops. Undo entries
// hang on both a set and an undo list, so freeary and exit_sem can each reach them.
bool sem_count_notice_told;

static struct ipc_namespace *sem_ns(void) { return current->nsproxy->ipc_ns; }
static struct ipc_ids *sem_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }
static struct sem_set *sma_of(struct kern_ipc_perm *perm) { return container_of(perm, struct sem_set, perm); }

static struct sem_set *sem_find(struct ipc_namespace *ns, int semid)
{
	struct kern_ipc_perm *perm = ipc_find_by_id(sem_ids(ns), semid);
	return IS_ERR(perm) ? (struct sem_set *)perm : sma_of(perm);
}

// A reader that found the set under rcu_read_lock may still hold the pointer after removal, so the
// memory goes from an RCU callback. Set and semaphores are one allocation, hence one kvfree.
static void sem_rcu_free(struct callback_head *head)
{
	struct kern_ipc_perm *perm = container_of(head, struct kern_ipc_perm, rcu);
	kvfree(sma_of(perm));
}

/* Locking */

// Set-wide mode: from now on every operation takes the set's lock; a
// simple operation still running under its own lock is waited for.
static void complexmode_enter(struct sem_set *sma)
{
	// Already set-wide: only the countdown is reset. The sweep below can be skipped, because no
	// simple caller can have kept a semaphore's lock since the mode was entered.
	if (sma->use_global_lock > 0) {
		WRITE_ONCE(sma->use_global_lock, 10);
		return;
	}
	// The flag must be set before the sweep. A simple caller that takes its lock afterwards sees
	// the nonzero value in sem_lock_ops and backs off; one that got in earlier is waited for by
	// taking and dropping its lock.
	WRITE_ONCE(sma->use_global_lock, 10);
	for (int i = 0; i < sma->nsems; i++) {
		spin_lock(&sma->sems[i].lock);
		spin_unlock(&sma->sems[i].lock);
	}
}

// One step back towards per-semaphore locks, while no complex operation waits.
static void complexmode_tryleave(struct sem_set *sma)
{
	if (sma->complex_count)
		return;
	// Must be entered with a nonzero value. From 10 it takes ten set-wide unlocks without a
	// complex waiter to reach 0, so a mix of simple and complex calls does not sweep every lock
	// each time. The release store pairs with the acquire in sem_lock_ops: who sees 0 also sees
	// what was written under the set's lock.
	if (sma->use_global_lock == 1)
		smp_store_release(&sma->use_global_lock, 0u);
	else
		WRITE_ONCE(sma->use_global_lock, sma->use_global_lock - 1);
}

// Complex waiters gone: each waiting simple alter goes back to its semaphore's list.
static void unmerge_queues(struct sem_set *sma)
{
	struct sem_pending_op *q, *tq;
	if (sma->complex_count)
		return;
	// With complex_count at 0 only single-operation records can be left here, so sops[0] names the
	// one semaphore concerned. Moving to the tail keeps their order of arrival.
	list_for_each_entry_safe(q, tq, &sma->pending_alter, link) {
		struct sem_entry *curr = &sma->sems[q->sops[0].sem_num];
		list_move_tail(&q->link, &curr->pending_alter);
	}
	INIT_LIST_HEAD(&sma->pending_alter);
}

// Before the first complex waiter: every semaphore's alters join the set's list.
static void merge_queues(struct sem_set *sma)
{
	// Records of one semaphore keep their order among themselves, but each batch lands in front of
	// the previous one. Waits for zero are not moved, as wake_const_ops looks through the
	// per-semaphore lists in either mode.
	for (int i = 0; i < sma->nsems; i++)
		list_splice_init(&sma->sems[i].pending_alter, &sma->pending_alter);
}

// Returns -1 with the set's lock held, or else the index of the semaphore whose lock is held.
// Callers that want the whole set pass a null sops with nsops -1, which leaves through the first
// branch before sops is read.
int sem_lock_ops(struct sem_set *sma, struct sembuf *sops, int nsops)
{
	if (nsops != 1) {
		ipc_lock_object(&sma->perm);
		complexmode_enter(sma);
		return -1;
	}
	int idx = sops->sem_num < sma->nsems ? sops->sem_num : 0;
	struct sem_entry *sem = &sma->sems[idx];
	if (!READ_ONCE(sma->use_global_lock)) {
		spin_lock(&sem->lock);
		// Checked again under the lock, since complexmode_enter may have set the flag after the
		// first read. If it is still 0 here, a later sweep has to wait for this lock.
		if (!smp_load_acquire(&sma->use_global_lock))
			return idx;
		spin_unlock(&sem->lock);
	}
	ipc_lock_object(&sma->perm);
	// The mode may have ended while this caller waited for the set's lock. The semaphore's lock is
	// taken before the set's is released, so that no complexmode_enter can slip in between.
	if (sma->use_global_lock == 0) {
		spin_lock(&sem->lock);
		ipc_unlock_object(&sma->perm);
		return idx;
	}
	return -1;
}

void sem_unlock_ops(struct sem_set *sma, int locknum)
{
	// The waiters go back to their own lists before the mode can reach 0, because simple callers
	// will then look for them there while holding just one semaphore's lock.
	if (locknum == -1) {
		unmerge_queues(sma);
		complexmode_tryleave(sma);
		ipc_unlock_object(&sma->perm);
	} else {
		spin_unlock(&sma->sems[locknum].lock);
	}
}

/* Sets */

static int newary(struct ipc_namespace *ns, struct ipc_get_params *params)
{
	int nsems = params->u.nsems;

	// ksys_semget lets 0 through because it is valid when opening an existing set; only creation
	// refuses it.
	if (!nsems)
		return -EINVAL;
	// Added as long long so that the sum cannot overflow before it is compared with the limit.
	if ((long long)ns->used_sems + nsems > ns->sc_semmns)
		return -ENOSPC;
	if (nsems > SEM_MAX_NSEMS)
		return -ENOMEM;
	size_t size = sizeof(struct sem_set) + (size_t)nsems * sizeof(struct sem_entry);
	struct sem_set *sma = (struct sem_set *)kvzalloc(size, GFP_KERNEL_ACCOUNT);
	if (!sma)
		return -ENOMEM;
	spin_lock_init(&sma->perm.lock);
	sma->perm.mode = (u16)(params->flags & 0777);
	sma->perm.key = params->key;
	for (int i = 0; i < nsems; i++) {
		spin_lock_init(&sma->sems[i].lock);
		INIT_LIST_HEAD(&sma->sems[i].pending_alter);
		INIT_LIST_HEAD(&sma->sems[i].pending_const);
	}
	sma->complex_count = 0;
	// A new set starts in set-wide mode; the unlock at the end of this function is the first step
	// of the countdown, to 9.
	sma->use_global_lock = 10;
	INIT_LIST_HEAD(&sma->pending_alter);
	INIT_LIST_HEAD(&sma->pending_const);
	INIT_LIST_HEAD(&sma->undo_entries);
	sma->nsems = nsems;
	sma->ctime = ktime_get_real_seconds();

	// Once added, the set can be found by others, so everything above must be initialised by now.
	// On success it comes back locked and inside an RCU read section, which the two unlocks below
	// end.
	int err = ipc_add_object(sem_ids(ns), &sma->perm, ns->sc_semmni);
	if (err < 0) {
		ipc_put_ref(&sma->perm, sem_rcu_free);
		return err;
	}
	ns->used_sems += nsems;
	sem_unlock_ops(sma, -1);
	rcu_read_unlock();
	return sma->perm.id;
}

static int sem_associate(struct kern_ipc_perm *perm, int flags) { return 0; }

// An existing set may be opened with any count up to its size: for a set of 5, both 0 and 3 pass
// and 6 gives -EINVAL.
static int sem_more_checks(struct kern_ipc_perm *perm, struct ipc_get_params *params)
{
	return params->u.nsems > sma_of(perm)->nsems ? -EINVAL : 0;
}

static const struct ipc_get_ops sem_get_ops = {
	.create = newary,
	.associate = sem_associate,
	.check_existing = sem_more_checks,
};

long ksys_semget(int key, int nsems, int semflg)
{
	struct ipc_namespace *ns = sem_ns();
	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	struct ipc_get_params params = {};
	params.key = key;
	params.flags = semflg;
	params.u.nsems = nsems;
	return ipc_get_object(ns, sem_ids(ns), &sem_get_ops, &params);
}

/* Operations */

// Every operation tested first, then all applied: no write for a call that must wait.
static int perform_atomic_semop(struct sem_set *sma, struct sem_pending_op *q)
{
	// Returns 0 when applied, 1 when the caller must sleep, or a negative error. Each test uses
	// the stored value, which is right only if no semaphore changed earlier in the list is named
	// again; sem_try sends such lists to the slow version. With semval 3, an operation of -2
	// leaves 1 and passes, while -4 would give -1 and blocks.
	struct sembuf *sops = q->sops, *sop;
	int nsops = q->nsops;
	struct sem_undo_entry *un = q->undo;

	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem_entry *curr = &sma->sems[sop->sem_num < sma->nsems ? sop->sem_num : 0];
		int sem_op = sop->sem_op;
		int result = curr->semval;

		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX)
			return -ERANGE;
		// semadj holds the opposite of what was done to the semaphore: from 2, an operation of +3
		// makes it -1. The range is tested in this pass so that -ERANGE leaves nothing to take
		// back.
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM)
				return -ERANGE;
		}
	}
	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem_entry *curr = &sma->sems[sop->sem_num];
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] - sop->sem_op);
		curr->semval += sop->sem_op;
		ipc_update_pid(&curr->sempid, q->pid);
	}
	return 0;

would_block:
	// count_semcnt reads this to tell which semaphore a complex caller is waiting for.
	q->blocking = sop;
	return (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
}

// A semaphore may be named twice: apply one by one and roll back on the first that cannot.
static int perform_atomic_semop_slow(struct sem_set *sma, struct sem_pending_op *q)
{
	struct sembuf *sops = q->sops, *sop;
	int nsops = q->nsops;
	struct sem_undo_entry *un = q->undo;
	int result;

	// Values are written as the loop goes, so later operations see earlier ones. With semval 0, +1
	// followed by -1 on the same semaphore goes to 1 and back to 0 and succeeds; testing both
	// against the stored 0 would block.
	for (sop = sops; sop < sops + nsops; sop++) {
		struct sem_entry *curr = &sma->sems[sop->sem_num < sma->nsems ? sop->sem_num : 0];
		int sem_op = sop->sem_op;
		result = curr->semval;

		if (!sem_op && result)
			goto would_block;
		result += sem_op;
		if (result < 0)
			goto would_block;
		if (result > SEMVMX) {
			result = -ERANGE;
			goto undo;
		}
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM) {
				result = -ERANGE;
				goto undo;
			}
			un->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = result;
	}
	// The pids are written only after all operations have succeeded, because the rollback below
	// has no old pid to restore.
	for (sop--; sop >= sops; sop--)
		ipc_update_pid(&sma->sems[sop->sem_num].sempid, q->pid);
	return 0;

would_block:
	q->blocking = sop;
	result = (sop->sem_flg & IPC_NOWAIT) ? -EAGAIN : 1;
undo:
	// Starts one before the operation that failed, since that one has written nothing. If the
	// first one failed, the loop does not run. result is left alone, as it already holds the
	// return value.
	for (sop--; sop >= sops; sop--) {
		sma->sems[sop->sem_num].semval -= sop->sem_op;
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sop->sem_op);
	}
	return result;
}

static int sem_try(struct sem_set *sma, struct sem_pending_op *q)
{
	return q->dupsop ? perform_atomic_semop_slow(sma, q) : perform_atomic_semop(sma, q);
}

void sem_wake_op(struct sem_pending_op *q, int error, struct deferred_wake_list *wake)
{
	// The record is on the sleeper's stack and may be gone as soon as the status is stored, so the
	// task is read and referenced first. Callers must not touch q after this function.
	struct task_struct *sleeper = get_task_struct(q->sleeper);
	// The sleeper reads its status without the lock: the record is final first.
	smp_store_release(&q->status, error);
	deferred_wake_list_add_ref(wake, sleeper);
}

void sem_unlink_op(struct sem_set *sma, struct sem_pending_op *q)
{
	list_del(&q->link);
	// Only records with several operations are counted, matching the increment in do_semtimedop.
	// At 0, sem_unlock_ops may start going back to per-semaphore locks.
	if (q->nsops > 1)
		sma->complex_count--;
}

// Whether an alter pass must start again from the head of its list.
static bool check_restart(struct sem_set *sma, struct sem_pending_op *q)
{
	// With records on the set's list, or after a complex change, a record passed over earlier may
	// now be able to proceed. A simple alter from a semaphore's own list was waiting to decrement,
	// and a lower value helps none of the others there, so the walk just goes on.
	return !list_empty(&sma->pending_alter) || q->nsops > 1;
}

static bool wake_const_ops(struct sem_set *sma, int semnum, struct deferred_wake_list *wake)
{
	struct list_head *pending = semnum == -1 ? &sma->pending_const : &sma->sems[semnum].pending_const;
	struct sem_pending_op *q, *tmp;
	bool completed = false;

	// One pass is enough: these records only test for zero, so finishing one cannot unblock
	// another.
	list_for_each_entry_safe(q, tmp, pending, link) {
		int error = sem_try(sma, q);
		// Negative results are final too. A record whose first obstacle has cleared may now stop
		// at a later operation with IPC_NOWAIT, and its sleeper then gets -EAGAIN.
		if (error > 0)
			continue;
		sem_unlink_op(sma, q);
		sem_wake_op(q, error, wake);
		if (error == 0)
			completed = true;
	}
	return completed;
}

static bool do_smart_wakeup_zero(struct sem_set *sma, struct sembuf *sops, int nsops, struct deferred_wake_list *wake)
{
	bool got_zero = false, completed = false;

	// With sops only the semaphores named there are looked at; null means that any of them may
	// have changed, so the whole set is scanned.
	if (sops) {
		for (int i = 0; i < nsops; i++) {
			int num = sops[i].sem_num;
			if (sma->sems[num].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(sma, num, wake);
			}
		}
	} else {
		for (int i = 0; i < sma->nsems; i++) {
			if (sma->sems[i].semval == 0) {
				got_zero = true;
				completed |= wake_const_ops(sma, i, wake);
			}
		}
	}
	// Complex zero waits sit on the set's list and may concern any semaphore, so they are tried
	// once at the end, and only if something stands at 0.
	if (got_zero)
		completed |= wake_const_ops(sma, -1, wake);
	return completed;
}

static bool update_queue(struct sem_set *sma, int semnum, struct deferred_wake_list *wake)
{
	struct list_head *pending = semnum == -1 ? &sma->pending_alter : &sma->sems[semnum].pending_alter;
	struct sem_pending_op *q, *tmp;
	bool completed = false;

again:
	list_for_each_entry_safe(q, tmp, pending, link) {
		// No decrement can succeed at 0, and increments never wait.
		if (semnum != -1 && sma->sems[semnum].semval == 0)
			break;
		int error = sem_try(sma, q);
		if (error > 0)
			continue;
		sem_unlink_op(sma, q);
		bool restart = false;
		if (error == 0) {
			completed = true;
			// Zero waiters are tried straight away, before a later record in this walk can move
			// the value off 0 again.
			do_smart_wakeup_zero(sma, q->sops, q->nsops, wake);
			// Decided before sem_wake_op, after which q may no longer exist.
			restart = check_restart(sma, q);
		}
		sem_wake_op(q, error, wake);
		if (restart)
			goto again;
	}
	return completed;
}

static void set_semotime(struct sem_set *sma, struct sembuf *sops)
{
	// A caller holding a single semaphore's lock may only write that semaphore's time, so
	// get_semotime takes the newest one across the set.
	sma->sems[sops ? sops[0].sem_num : 0].otime = ktime_get_real_seconds();
}

// otime says whether the change itself counts as an operation. SETVAL and SETALL pass 0, so for
// them the time moves only if a waiter could finish as a result.
void sem_update_after_change(struct sem_set *sma, struct sembuf *sops, int nsops, int otime,
			     struct deferred_wake_list *wake)
{
	bool completed = otime;

	completed |= do_smart_wakeup_zero(sma, sops, nsops, wake);
	// If the set's list has records, merge_queues has emptied the per-semaphore alter lists and
	// later simple alters joined this one, so no other alter list needs a look.
	if (!list_empty(&sma->pending_alter)) {
		completed |= update_queue(sma, -1, wake);
	} else if (!sops) {
		for (int i = 0; i < sma->nsems; i++)
			completed |= update_queue(sma, i, wake);
	} else {
		for (int i = 0; i < nsops; i++) {
			// Only an increase can let a waiting decrement through.
			if (sops[i].sem_op > 0)
				completed |= update_queue(sma, sops[i].sem_num, wake);
		}
	}
	if (completed)
		set_semotime(sma, sops);
}

/* Undo entries */

static struct sem_undo_entry *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo_entry *un;
	list_for_each_entry_rcu(un, &ulp->entries, owner_link) {
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

static struct sem_undo_entry *find_undo_to_front(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo_entry *un = lookup_undo(ulp, semid);
	if (un) {
		// Keeps the most recently used entry first, so repeated calls on one set find it at once.
		// The caller holds the list's lock because the links are rewritten.
		list_del_rcu(&un->owner_link);
		list_add_rcu(&un->owner_link, &ulp->entries);
	}
	return un;
}

static int get_undo_list(struct sem_undo_list **undo_listp)
{
	struct sem_undo_list *undo_list = current->sysvsem.undo_list;
	// Made on first use, with the count at 1 for the current task; copy_semundo adds one for each
	// task that shares it.
	if (!undo_list) {
		undo_list = (struct sem_undo_list *)kzalloc(sizeof(*undo_list), GFP_KERNEL_ACCOUNT);
		if (!undo_list)
			return -ENOMEM;
		spin_lock_init(&undo_list->lock);
		refcount_set(&undo_list->refcount, 1);
		INIT_LIST_HEAD(&undo_list->entries);
		current->sysvsem.undo_list = undo_list;
	}
	*undo_listp = undo_list;
	return 0;
}

struct sem_undo_entry *sem_find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp;
	int error = get_undo_list(&ulp);
	if (error)
		return (struct sem_undo_entry *)ERR_PTR(error);

	rcu_read_lock();
	spin_lock(&ulp->lock);
	struct sem_undo_entry *un = find_undo_to_front(ulp, semid);
	spin_unlock(&ulp->lock);
	if (un) {
		rcu_read_unlock();
		return un;
	}

	struct sem_set *sma = sem_find(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (struct sem_undo_entry *)sma;
	}
	int nsems = sma->nsems;
	// The allocation below may sleep, so it runs outside the RCU section. The reference keeps the
	// set's memory meanwhile, but not the set itself, which is why deleted is tested after locking
	// again.
	if (!ipc_get_ref(&sma->perm)) {
		rcu_read_unlock();
		return (struct sem_undo_entry *)ERR_PTR(-EIDRM);
	}
	rcu_read_unlock();

	// One short per semaphore follows the struct, zeroed so that each adjustment starts at 0.
	struct sem_undo_entry *fresh = (struct sem_undo_entry *)kvzalloc(
		sizeof(struct sem_undo_entry) + sizeof(short) * (size_t)nsems, GFP_KERNEL_ACCOUNT);
	if (!fresh) {
		ipc_put_ref(&sma->perm, sem_rcu_free);
		return (struct sem_undo_entry *)ERR_PTR(-ENOMEM);
	}

	rcu_read_lock();
	sem_lock_ops(sma, nullptr, -1);
	ipc_put_ref(&sma->perm, sem_rcu_free);
	if (sma->perm.deleted) {
		sem_unlock_ops(sma, -1);
		rcu_read_unlock();
		kvfree(fresh);
		return (struct sem_undo_entry *)ERR_PTR(-EIDRM);
	}
	// This lock nests inside the set's lock, here as in freeary and exit_sem; taking them the
	// other way round could deadlock.
	spin_lock(&ulp->lock);
	// A task sharing the undo list may have added the entry during the allocation. The spare is
	// then dropped, which keeps one entry per set on each undo list.
	un = lookup_undo(ulp, semid);
	if (un) {
		kvfree(fresh);
	} else {
		un = fresh;
		un->owner = ulp;
		un->semid = semid;
		list_add_rcu(&un->owner_link, &ulp->entries);
		list_add(&un->set_link, &sma->undo_entries);
	}
	spin_unlock(&ulp->lock);
	sem_unlock_ops(sma, -1);
	rcu_read_unlock();
	return un;
}

/* The operation call */

long do_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const struct timespec64 *timeout)
{
	struct ipc_namespace *ns = sem_ns();
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops;
	ktime_t expires, *exp = nullptr;
	long error;

	if (nsops > (unsigned int)ns->sc_semopm)
		return -E2BIG;
	if (nsops < 1)
		return -EINVAL;
	// Short lists stay in the array on the stack, so the exit path frees sops only when it points
	// elsewhere.
	if (nsops > SEMOPM_FAST) {
		sops = (struct sembuf *)kvmalloc((size_t)nsops * sizeof(*sops), GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	error = -EFAULT;
	if (copy_from_user(sops, tsops, (size_t)nsops * sizeof(*sops)))
		goto out_free;
	error = -EINVAL;
	if (semid < 0)
		goto out_free;
	if (timeout) {
		if (timeout->tv_sec < 0 || (unsigned long)timeout->tv_nsec >= NSEC_PER_SEC)
			goto out_free;
		// A time-out beyond what a time value holds never expires.
		if (timeout->tv_sec < KTIME_SEC_MAX) {
			// Made absolute once, so that going back to sleep after a stray wake-up does not
			// extend the time-out.
			expires = ktime_add_safe(ktime_get(), timespec64_to_ktime(*timeout));
			exp = &expires;
		}
	}

	{
		struct sem_pending_op queue;
		bool timed_out = false;
		unsigned int max = 0;
		bool undos = false, alter = false, dupsop = false;
		u32 dup = 0;
		for (struct sembuf *sop = sops; sop < sops + nsops; sop++) {
			// One bit for each number modulo 32, so semaphores 3 and 35 share bit 3. Such a false
			// match only selects the slow version, which gives the same result. Bits are set by
			// nonzero operations alone, because a test for zero does not affect what follows it.
			u32 mask = 1U << (sop->sem_num % 32);
			if (sop->sem_num >= max)
				max = sop->sem_num;
			if (sop->sem_flg & SEM_UNDO)
				undos = true;
			if (dup & mask)
				dupsop = true;
			if (sop->sem_op != 0) {
				alter = true;
				dup |= mask;
			}
		}

		struct sem_undo_entry *un = nullptr;
		// Done before any lock is taken, as creating the entry may sleep.
		if (undos) {
			un = sem_find_alloc_undo(ns, semid);
			if (IS_ERR(un)) {
				error = PTR_ERR(un);
				goto out_free;
			}
		}

		DEFINE_DEFERRED_WAKE_LIST(wake);
		rcu_read_lock();
		struct sem_set *sma = sem_find(ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			error = PTR_ERR(sma);
			goto out_free;
		}
		error = -EFBIG;
		// Needs no set lock, because nsems is fixed when the set is created.
		if (max >= (unsigned int)sma->nsems) {
			rcu_read_unlock();
			goto out_free;
		}
		error = -EACCES;
		// A list made up only of tests for zero needs just read permission.
		if (ipc_check_perms(ns, &sma->perm, alter ? 0222 : 0444)) {
			rcu_read_unlock();
			goto out_free;
		}

		int locknum = sem_lock_ops(sma, sops, (int)nsops);
		error = -EIDRM;
		if (sma->perm.deleted || (un && un->semid == -1))
			goto out_unlock;

		queue.sops = sops;
		queue.nsops = (int)nsops;
		queue.undo = un;
		queue.pid = task_tgid(current);
		queue.alter = alter;
		queue.dupsop = dupsop;
		queue.blocking = nullptr;

		error = sem_try(sma, &queue);
		if (error == 0) {
			// Only a change can unblock others; a successful test for zero merely updates the
			// time.
			if (alter)
				sem_update_after_change(sma, sops, (int)nsops, 1, &wake);
			else
				set_semotime(sma, sops);
			sem_unlock_ops(sma, locknum);
			rcu_read_unlock();
			deferred_wake_list_run(&wake);
			goto out_free;
		}
		if (error < 0)
			goto out_unlock;

		if (nsops == 1) {
			struct sem_entry *curr = &sma->sems[sops->sem_num];
			// The choice of list must match what sem_update_after_change scans. While complex
			// callers wait, a simple alter joins them on the set's list; a test for zero stays
			// with its semaphore in either mode.
			if (alter)
				list_add_tail(&queue.link, sma->complex_count ? &sma->pending_alter : &curr->pending_alter);
			else
				list_add_tail(&queue.link, &curr->pending_const);
		} else {
			// Merged before the count rises, so the set's list is complete once later callers and
			// wakers rely on it. A count above 0 also stops the countdown to per-semaphore locks.
			if (!sma->complex_count)
				merge_queues(sma);
			list_add_tail(&queue.link, alter ? &sma->pending_alter : &sma->pending_const);
			sma->complex_count++;
		}

		do {
			// -EINTR stands for no answer yet. Status, sleeper and task state are all set before
			// the lock is dropped, so a waker never meets a half-filled record and a wake-up that
			// comes before the schedule call is not lost.
			WRITE_ONCE(queue.status, -EINTR);
			queue.sleeper = current;
			__set_current_state(TASK_INTERRUPTIBLE);
			sem_unlock_ops(sma, locknum);
			rcu_read_unlock();
			if (exp)
				timed_out = !schedule_hrtimeout_range(exp, current->timer_slack, HRTIMER_MODE_ABS);
			else
				schedule();

			// The waker unlinked the record and wrote the status last.
			error = smp_load_acquire(&queue.status);
			// The waker has finished with this call, and the set may already be gone, so leave
			// without locking or touching it.
			if (error != -EINTR)
				goto out_free;

			rcu_read_lock();
			// The index is taken afresh, because the locking mode may have changed during the
			// sleep.
			locknum = sem_lock_ops(sma, sops, (int)nsops);
			if (sma->perm.deleted) {
				error = -EIDRM;
				goto out_unlock;
			}
			// A waker may have answered between the unlocked read and the lock. Its result wins
			// over a time-out or signal, as the operations may already have been applied.
			error = READ_ONCE(queue.status);
			if (error != -EINTR)
				goto out_unlock;
			if (timed_out)
				error = -EAGAIN;
		} while (error == -EINTR && !signal_pending(current));

		// Reached on a time-out or signal with the record still linked. It must come off before
		// this stack frame ends, and that may bring complex_count to 0 for the unlock below to act
		// on.
		sem_unlink_op(sma, &queue);
out_unlock:
		sem_unlock_ops(sma, locknum);
		rcu_read_unlock();
	}
out_free:
	if (sops != fast_sops)
		kvfree(sops);
	return error;
}

long ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const void __user *timeout)
{
	if (timeout) {
		struct timespec64 ts;
		if (get_timespec64(&ts, (const struct __kernel_timespec __user *)timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsops, nsops, &ts);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

long compat_ksys_semtimedop(int semid, struct sembuf __user *tsops, unsigned int nsops, const void __user *timeout)
{
	if (timeout) {
		struct timespec64 ts;
		if (get_old_timespec32(&ts, timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsops, nsops, &ts);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}

/* Control */

static s64 get_semotime(struct sem_set *sma)
{
	s64 res = sma->sems[0].otime;
	for (int i = 1; i < sma->nsems; i++) {
		if (sma->sems[i].otime > res)
			res = sma->sems[i].otime;
	}
	return res;
}

static int sem_fill_limits(struct ipc_namespace *ns, int cmd, void __user *buf)
{
	struct sem_limits lim;
	memset(&lim, 0, sizeof(lim));
	lim.semmni = ns->sc_semmni;
	lim.semmns = ns->sc_semmns;
	lim.semmsl = ns->sc_semmsl;
	lim.semopm = ns->sc_semopm;
	lim.semvmx = SEMVMX;
	lim.semmnu = 1024000000;
	lim.semmap = 1024000000;
	lim.semume = 500;
	down_read(&sem_ids(ns)->rwsem);
	// For SEM_USAGE, semusz and semaem carry the current counts instead of limits. The table lock
	// keeps the two consistent with each other.
	if (cmd == SEM_USAGE) {
		lim.semusz = sem_ids(ns)->in_use;
		lim.semaem = ns->used_sems;
	} else {
		lim.semusz = 20;
		lim.semaem = SEMAEM;
	}
	int max_idx = ipc_max_index(sem_ids(ns));
	up_read(&sem_ids(ns)->rwsem);
	if (copy_to_user(buf, &lim, sizeof(lim)))
		return -EFAULT;
	// The highest index in use tells callers how far to go with SEM_STAT_IDX; the negative value
	// for an empty table becomes 0.
	return max_idx < 0 ? 0 : max_idx;
}

static int sem_stat(struct ipc_namespace *ns, int semid, int cmd, void __user *buf, int layout)
{
	struct semid_ds64 ds;
	// Cleared first so that padding and unset fields do not carry stack contents to user space.
	memset(&ds, 0, sizeof(ds));
	rcu_read_lock();
	// IPC_STAT is given an identifier and returns 0. The other two commands are given a table
	// index, so they return the identifier found there.
	struct kern_ipc_perm *perm =
		cmd == IPC_STAT ? ipc_find_by_id(sem_ids(ns), semid) : ipc_find_by_index(sem_ids(ns), semid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return (int)PTR_ERR(perm);
	}
	if (cmd != SEM_STAT_IDX_ANY && ipc_check_perms(ns, perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(perm);
	if (perm->deleted) {
		ipc_unlock_object(perm);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct sem_set *sma = sma_of(perm);
	ipc_perm_to_user64(perm, &ds.sem_perm);
	s64 otime = get_semotime(sma);
	// The 64-bit times are split into two 32-bit halves. The older layout below receives only the
	// low half, and a semaphore count cut to 16 bits.
	ds.sem_otime = (u32)otime;
	ds.sem_otime_high = (u32)((u64)otime >> 32);
	ds.sem_ctime = (u32)sma->ctime;
	ds.sem_ctime_high = (u32)((u64)sma->ctime >> 32);
	ds.sem_nsems = (unsigned int)sma->nsems;
	int id = perm->id;
	ipc_unlock_object(perm);
	rcu_read_unlock();

	if (layout == IPC_LAYOUT64) {
		if (copy_to_user(buf, &ds, sizeof(ds)))
			return -EFAULT;
	} else {
		struct semid_ds old;
		memset(&old, 0, sizeof(old));
		ipc_perm64_to_legacy(&ds.sem_perm, &old.sem_perm);
		old.sem_otime = ds.sem_otime;
		old.sem_ctime = ds.sem_ctime;
		old.sem_nsems = (unsigned short)ds.sem_nsems;
		if (copy_to_user(buf, &old, sizeof(old)))
			return -EFAULT;
	}
	return cmd == IPC_STAT ? 0 : id;
}

// Counts a waiter for an increase (zero false) or for zero of semaphore semnum.
static int count_semcnt(struct sem_set *sma, unsigned short semnum, bool count_zero)
{
	// Records on the semaphore's own list all wait for it. Those on the set's lists count only if
	// the operation they stopped at names it: a call doing -1 on semaphores 0 and 1 that is stuck
	// on 1 counts for 1 and not for 0.
	struct sem_pending_op *q;
	int semcnt = 0;

	struct list_head *l = count_zero ? &sma->sems[semnum].pending_const : &sma->sems[semnum].pending_alter;
	list_for_each_entry(q, l, link)
		semcnt++;

	struct list_head *lists[2] = {&sma->pending_alter, count_zero ? &sma->pending_const : nullptr};
	for (struct list_head *list : lists) {
		if (!list)
			continue;
		list_for_each_entry(q, list, link) {
			if (!sem_count_notice_told) {
				sem_count_notice_told = true;
				pr_info("semctl(GETNCNT/GETZCNT) is since 3.16 Single Unix Specification compliant.\n"
					"The task %s (%d) triggered the difference, watch for misbehavior.\n",
					current->command_name, task_pid_nr(current));
			}
			struct sembuf *sop = q->blocking;
			if (!sop || sop->sem_num != semnum)
				continue;
			if (count_zero ? sop->sem_op == 0 : sop->sem_op < 0)
				semcnt++;
		}
	}
	return semcnt;
}

static int semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, void __user *p)
{
	unsigned short fast_sem_io[SEMMSL_FAST];
	unsigned short *sem_io = fast_sem_io;
	DEFINE_DEFERRED_WAKE_LIST(wake);
	int err, nsems;

	rcu_read_lock();
	struct sem_set *sma = sem_find(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	nsems = sma->nsems;
	if (ipc_check_perms(ns, &sma->perm, cmd == SETALL ? 0222 : 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}

	switch (cmd) {
	case GETALL: {
		sem_lock_ops(sma, nullptr, -1);
		err = -EIDRM;
		if (sma->perm.deleted)
			goto out_unlock;
		// A large set needs a buffer whose allocation may sleep, so both locks are dropped under a
		// reference and deleted is tested again afterwards.
		if (nsems > SEMMSL_FAST) {
			if (!ipc_get_ref(&sma->perm))
				goto out_unlock;
			sem_unlock_ops(sma, -1);
			rcu_read_unlock();
			sem_io = (unsigned short *)kvmalloc(sizeof(unsigned short) * (size_t)nsems, GFP_KERNEL);
			if (!sem_io) {
				ipc_put_ref(&sma->perm, sem_rcu_free);
				return -ENOMEM;
			}
			rcu_read_lock();
			sem_lock_ops(sma, nullptr, -1);
			ipc_put_ref(&sma->perm, sem_rcu_free);
			err = -EIDRM;
			if (sma->perm.deleted)
				goto out_unlock;
		}
		for (int i = 0; i < sma->nsems; i++)
			sem_io[i] = (unsigned short)sma->sems[i].semval;
		sem_unlock_ops(sma, -1);
		rcu_read_unlock();
		// Copied out after unlocking, because the copy may fault and sleep. The buffer holds one
		// consistent picture taken under the set's lock.
		err = copy_to_user(p, sem_io, (size_t)nsems * sizeof(unsigned short)) ? -EFAULT : 0;
		goto out_free;
	}
	case SETALL: {
		// The reference covers the allocation and the copy from user space, which may both sleep.
		// Each early exit from here to the relock has to drop it.
		if (!ipc_get_ref(&sma->perm)) {
			rcu_read_unlock();
			return -EIDRM;
		}
		rcu_read_unlock();
		if (nsems > SEMMSL_FAST) {
			sem_io = (unsigned short *)kvmalloc(sizeof(unsigned short) * (size_t)nsems, GFP_KERNEL);
			if (!sem_io) {
				ipc_put_ref(&sma->perm, sem_rcu_free);
				return -ENOMEM;
			}
		}
		if (copy_from_user(sem_io, p, (size_t)nsems * sizeof(unsigned short))) {
			ipc_put_ref(&sma->perm, sem_rcu_free);
			err = -EFAULT;
			goto out_free;
		}
		// All values are checked before the first is stored, so one bad value leaves the set
		// unchanged. They are unsigned, so the upper bound is enough.
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				ipc_put_ref(&sma->perm, sem_rcu_free);
				err = -ERANGE;
				goto out_free;
			}
		}
		rcu_read_lock();
		sem_lock_ops(sma, nullptr, -1);
		ipc_put_ref(&sma->perm, sem_rcu_free);
		err = -EIDRM;
		if (sma->perm.deleted)
			goto out_unlock;
		for (int i = 0; i < nsems; i++) {
			sma->sems[i].semval = sem_io[i];
			ipc_update_pid(&sma->sems[i].sempid, task_tgid(current));
		}
		struct sem_undo_entry *un;
		// Adjustments recorded against the old values no longer apply; if kept, a task's exit
		// would add them to the values just set.
		list_for_each_entry(un, &sma->undo_entries, set_link) {
			for (int i = 0; i < nsems; i++)
				un->semadj[i] = 0;
		}
		sma->ctime = ktime_get_real_seconds();
		sem_update_after_change(sma, nullptr, 0, 0, &wake);
		err = 0;
		goto out_unlock;
	}
	}

	// GETVAL, GETPID, GETNCNT, GETZCNT: one semaphore.
	err = -EINVAL;
	// Tested only here because GETALL and SETALL, handled above, ignore semnum.
	if (semnum < 0 || semnum >= nsems) {
		rcu_read_unlock();
		return err;
	}
	sem_lock_ops(sma, nullptr, -1);
	err = -EIDRM;
	if (sma->perm.deleted)
		goto out_unlock;
	switch (cmd) {
	case GETVAL:
		err = sma->sems[semnum].semval;
		break;
	case GETPID: {
		struct pid *pid = sma->sems[semnum].sempid;
		// The number is the one seen from the caller's pid namespace, or 0 if no pid has been
		// recorded.
		err = pid ? pid_nr_ns(pid, task_active_pid_ns(current)) : 0;
		break;
	}
	case GETNCNT:
		err = count_semcnt(sma, (unsigned short)semnum, false);
		break;
	case GETZCNT:
		err = count_semcnt(sma, (unsigned short)semnum, true);
		break;
	}

out_unlock:
	sem_unlock_ops(sma, -1);
	rcu_read_unlock();
	deferred_wake_list_run(&wake);
out_free:
	if (sem_io != fast_sem_io)
		kvfree(sem_io);
	return err;
}

static int semctl_setval(struct ipc_namespace *ns, int semid, int semnum, int val)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);

	if (val > SEMVMX || val < 0)
		return -ERANGE;
	rcu_read_lock();
	struct sem_set *sma = sem_find(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (int)PTR_ERR(sma);
	}
	if (semnum < 0 || semnum >= sma->nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (ipc_check_perms(ns, &sma->perm, 0222)) {
		rcu_read_unlock();
		return -EACCES;
	}
	sem_lock_ops(sma, nullptr, -1);
	if (sma->perm.deleted) {
		sem_unlock_ops(sma, -1);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct sem_undo_entry *un;
	// Only this semaphore's adjustment is cleared in each entry; those for the rest of the set
	// still apply at exit.
	list_for_each_entry(un, &sma->undo_entries, set_link)
		un->semadj[semnum] = 0;
	struct sem_entry *curr = &sma->sems[semnum];
	curr->semval = val;
	ipc_update_pid(&curr->sempid, task_tgid(current));
	sma->ctime = ktime_get_real_seconds();
	sem_update_after_change(sma, nullptr, 0, 0, &wake);
	sem_unlock_ops(sma, -1);
	rcu_read_unlock();
	deferred_wake_list_run(&wake);
	return 0;
}

// Called with the table write-locked and the set locked set-wide in an RCU read section.
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	// Ends both the set's lock and the RCU section for its caller, which keeps only the table
	// lock. Every waiting call is answered with -EIDRM.
	struct sem_set *sma = sma_of(perm);
	struct sem_undo_entry *un, *tu;
	struct sem_pending_op *q, *tq;
	DEFINE_DEFERRED_WAKE_LIST(wake);

	list_for_each_entry_safe(un, tu, &sma->undo_entries, set_link) {
		list_del(&un->set_link);
		spin_lock(&un->owner->lock);
		// Tells exit_sem, which may have picked this entry already, that there is no set left to
		// adjust. Lookups may still be walking across the entry, so it is freed only after a grace
		// period.
		un->semid = -1;
		list_del_rcu(&un->owner_link);
		spin_unlock(&un->owner->lock);
		kvfree_rcu(un, rcu);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_const, link) {
		sem_unlink_op(sma, q);
		sem_wake_op(q, -EIDRM, &wake);
	}
	list_for_each_entry_safe(q, tq, &sma->pending_alter, link) {
		sem_unlink_op(sma, q);
		sem_wake_op(q, -EIDRM, &wake);
	}
	for (int i = 0; i < sma->nsems; i++) {
		struct sem_entry *sem = &sma->sems[i];
		list_for_each_entry_safe(q, tq, &sem->pending_const, link) {
			sem_unlink_op(sma, q);
			sem_wake_op(q, -EIDRM, &wake);
		}
		list_for_each_entry_safe(q, tq, &sem->pending_alter, link) {
			sem_unlink_op(sma, q);
			sem_wake_op(q, -EIDRM, &wake);
		}
		ipc_update_pid(&sem->sempid, nullptr);
	}
	ipc_remove_object(sem_ids(ns), perm);
	sem_unlock_ops(sma, -1);
	rcu_read_unlock();
	deferred_wake_list_run(&wake);
	// used_sems belongs to the namespace and is covered by the table lock, so it can change after
	// the set is unlocked. The set's memory is still there, as its reference is dropped only on
	// the next line.
	ns->used_sems -= sma->nsems;
	ipc_put_ref(perm, sem_rcu_free);
}

static int semctl_down(struct ipc_namespace *ns, int semid, int cmd, const struct ipc_perm64 *perm_in)
{
	int err = 0;
	down_write(&sem_ids(ns)->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_for_control(ns, sem_ids(ns), semid);
	if (IS_ERR(perm)) {
		err = (int)PTR_ERR(perm);
		rcu_read_unlock();
		goto out;
	}
	{
		struct sem_set *sma = sma_of(perm);
		sem_lock_ops(sma, nullptr, -1);
		if (cmd == IPC_RMID) {
			// freeary has already released the set and the RCU section, so the jump skips both
			// unlocks and leaves only the table lock to drop.
			freeary(ns, perm);
			goto out;
		}
		err = ipc_update_owner_mode(perm_in, perm);
		if (!err)
			sma->ctime = ktime_get_real_seconds();
		sem_unlock_ops(sma, -1);
		rcu_read_unlock();
	}
out:
	up_write(&sem_ids(ns)->rwsem);
	return err;
}

long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg, int layout)
{
	struct ipc_namespace *ns = sem_ns();
	// Most commands take arg as a user pointer, but SETVAL takes the value itself from it, so p
	// must not be used there.
	void __user *p = (void __user *)arg;

	if (semid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_LIMITS:
	case SEM_USAGE:
		return sem_fill_limits(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT_IDX:
	case SEM_STAT_IDX_ANY:
		return sem_stat(ns, semid, cmd, p, layout);
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, p);
	case SETVAL:
		return semctl_setval(ns, semid, semnum, (int)arg);
	case IPC_SET: {
		struct ipc_perm64 in;
		memset(&in, 0, sizeof(in));
		if (layout == IPC_LAYOUT64) {
			struct semid_ds64 ds;
			if (copy_from_user(&ds, p, sizeof(ds)))
				return -EFAULT;
			in = ds.sem_perm;
		} else {
			struct semid_ds ds;
			if (copy_from_user(&ds, p, sizeof(ds)))
				return -EFAULT;
			// Both layouts end up in the same ipc_perm64, so semctl_down need not know which one
			// the caller used.
			in.uid = ds.sem_perm.uid;
			in.gid = ds.sem_perm.gid;
			in.mode = ds.sem_perm.mode;
		}
		return semctl_down(ns, semid, cmd, &in);
	}
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, nullptr);
	}
	return -EINVAL;
}

/* Undo state across fork and exit */

int copy_semundo(u64 clone_flags, struct task_struct *tsk)
{
	// Sharing creates the parent's list if there is none yet, so that both tasks point to the same
	// one. Without the flag the child starts with no list and gets its own on its first SEM_UNDO
	// operation.
	if (clone_flags & DUP_SYSVSEM) {
		struct sem_undo_list *undo_list;
		int error = get_undo_list(&undo_list);
		if (error)
			return error;
		refcount_inc(&undo_list->refcount);
		tsk->sysvsem.undo_list = undo_list;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	// While other tasks share the list, nothing is undone; the adjustments are applied by the last
	// one to leave.
	if (!refcount_dec_and_test(&ulp->refcount))
		return;

	for (;;) {
		cond_resched();
		rcu_read_lock();
		struct sem_undo_entry *un =
			list_empty(&ulp->entries) ? nullptr : list_first_entry(&ulp->entries, struct sem_undo_entry, owner_link);
		if (!un) {
			rcu_read_unlock();
			break;
		}
		int semid = un->semid;
		// freeary has marked this entry and is taking it off the list, so start again from the new
		// head.
		if (semid == -1) {
			rcu_read_unlock();
			continue;
		}
		struct sem_set *sma = sem_find(tsk->nsproxy->ipc_ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			continue;
		}
		sem_lock_ops(sma, nullptr, -1);
		if (sma->perm.deleted) {
			sem_unlock_ops(sma, -1);
			rcu_read_unlock();
			continue;
		}
		un = lookup_undo(ulp, semid);
		if (!un) {
			// Removed and replaced by another set under the same identifier.
			sem_unlock_ops(sma, -1);
			rcu_read_unlock();
			continue;
		}
		// set_link is guarded by the set's lock, already held, and owner_link by the undo list's
		// lock.
		list_del(&un->set_link);
		spin_lock(&ulp->lock);
		list_del_rcu(&un->owner_link);
		spin_unlock(&ulp->lock);

		for (int i = 0; i < sma->nsems; i++) {
			struct sem_entry *semaphore = &sma->sems[i];
			if (!un->semadj[i])
				continue;
			// An exiting task cannot wait, so the result is forced into range. If it had added 3
			// and others have since taken 2, semval is 1 and semadj -3: the sum of -2 is stored as
			// 0.
			semaphore->semval += un->semadj[i];
			semaphore->semval = clamp(semaphore->semval, 0, SEMVMX);
			ipc_update_pid(&semaphore->sempid, task_tgid(tsk));
		}
		DEFINE_DEFERRED_WAKE_LIST(wake);
		// Null sops because any semaphore may have changed, and 1 so that the undo counts as an
		// operation for the set's time.
		sem_update_after_change(sma, nullptr, 0, 1, &wake);
		sem_unlock_ops(sma, -1);
		rcu_read_unlock();
		deferred_wake_list_run(&wake);
		kvfree_rcu(un, rcu);
	}
	kfree(ulp);
}

/* Namespaces and /proc */

void sem_init_ns(struct ipc_namespace *ns)
{
	// The limits belong to the namespace and are read on each call, so a changed value applies to
	// later calls while existing sets keep their size.
	ns->sc_semmsl = 32000;
	ns->sc_semmns = 1024000000;
	ns->sc_semopm = 500;
	ns->sc_semmni = 32000;
	ns->used_sems = 0;
	ipc_init_ids(sem_ids(ns));
}

static void sem_free_one(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	// ipc_free_all hands over the object's lock; the removal wants the set-wide one.
	ipc_unlock_object(perm);
	sem_lock_ops(sma_of(perm), nullptr, -1);
	freeary(ns, perm);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
	// The sets go first, as each removal still works on the table that is destroyed next.
	ipc_free_all(ns, sem_ids(ns), sem_free_one);
	ipc_destroy_ids(sem_ids(ns));
}

const char sem_proc_header[] = "       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n";

int sysvipc_sem_proc_show(struct seq_file *m, void *object)
{
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)object;
	struct sem_set *sma = sma_of(perm);
	struct user_namespace *user_ns = ipc_seq_user_ns(m);

	// The walk holds only the object's lock: agree with running operations first.
	complexmode_enter(sma);
	s64 otime = get_semotime(sma);
	seq_printf(m, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", perm->key, perm->id, perm->mode,
		   (unsigned int)sma->nsems, from_kuid_munged(user_ns, perm->uid), from_kgid_munged(user_ns, perm->gid),
		   from_kuid_munged(user_ns, perm->cuid), from_kgid_munged(user_ns, perm->cgid),
		   (unsigned long long)otime, (unsigned long long)sma->ctime);
	// One step of the countdown that complexmode_enter has just reset. The set's lock stays with
	// the walk that called this.
	complexmode_tryleave(sma);
	return 0;
}
