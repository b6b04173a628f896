// System V message queues: typed messages in arrival order, senders that
// sleep while the queue is full, receivers that sleep for a wanted type,
// and direct hand-over from a sender to a receiver already waiting.
#include <zelvo/msg.h>
#include <zelvo/ipc.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/seq_file.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// Decides how testmsg compares a message's type with the type a receiver asked for. convert_mode
// picks the mode from the sign of the requested type and the MSG_NOT_TYPE flag.
enum msg_search_mode {
	SEARCH_ANY = 1,
	SEARCH_EQUAL = 2,
	SEARCH_NOTEQUAL = 3,
	SEARCH_LESSEQUAL = 4,
	SEARCH_NUMBER = 5,
};

// One sleeping ksys_msgrcv call. It lives on that task's stack and is linked into the queue's
// receivers under the queue lock, so it may vanish as soon as the receiver sees a final result.
struct msg_waiting_receiver {
	struct list_head link;
	struct task_struct *task;
	int mode;
	long type;
	// Largest text the receiver accepts; LONG_MAX when MSG_NOERROR allows the text to be cut.
	long max_size;
	// The delivered message, or an error pointer; -11 while still waiting.
	struct ipc_message *result;
};

// One sleeping ksys_msgsnd call, also on the sleeper's stack. It must be off the list before that
// call returns, unless the queue itself has been removed.
struct msg_waiting_sender {
	struct list_head link;
	struct task_struct *task;
	size_t size;
};

// Handing this value to a receiver wakes it without ending its wait: it finds the result
// unchanged, unlinks itself and searches again. msg_set relies on this.
static struct ipc_message *const MSG_STILL_WAITING = (struct ipc_message *)ERR_PTR(-EAGAIN);

static struct ipc_namespace *msg_ns(void) { return current->nsproxy->ipc_ns; }
static struct ipc_ids *msg_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }
static struct msg_queue *msq_of(struct kern_ipc_perm *perm) { return container_of(perm, struct msg_queue, perm); }

// RCU callback that frees the queue after a grace period, so a task that found it inside a read
// section can still lock it and look at its deleted flag.
static void msg_rcu_free(struct callback_head *head)
{
	struct kern_ipc_perm *perm = container_of(head, struct kern_ipc_perm, rcu);
	kfree(msq_of(perm));
}

// Builds an empty queue and returns its id or a negative error. The zeroed allocation leaves the
// byte and message counts at 0 and both pids null.
static int newque(struct ipc_namespace *ns, struct ipc_get_params *params)
{
	struct msg_queue *msq = (struct msg_queue *)kzalloc(sizeof(*msq), GFP_KERNEL_ACCOUNT);
	if (!msq)
		return -ENOMEM;
	spin_lock_init(&msq->perm.lock);
	msq->perm.key = params->key;
	msq->perm.mode = (u16)(params->flags & 0777);
	msq->stime = msq->rtime = 0;
	msq->ctime = ktime_get_real_seconds();
	msq->qbytes = ns->msg_ctlmnb;
	INIT_LIST_HEAD(&msq->messages);
	INIT_LIST_HEAD(&msq->receivers);
	INIT_LIST_HEAD(&msq->senders);

	// Lists, limit and times are set before this call because other tasks can find the queue once
	// it is in the table. On success the object comes back locked and inside an RCU read section,
	// hence the two unlocks below.
	int err = ipc_add_object(msg_ids(ns), &msq->perm, (int)ns->msg_ctlmni);
	if (err < 0) {
		ipc_put_ref(&msq->perm, msg_rcu_free);
		return err;
	}
	ipc_unlock_object(&msq->perm);
	rcu_read_unlock();
	return msq->perm.id;
}

static int msg_associate(struct kern_ipc_perm *perm, int flags) { return 0; }

static const struct ipc_get_ops msg_get_ops = {
	.create = newque,
	.associate = msg_associate,
	.check_existing = nullptr,
};

long ksys_msgget(int key, int msgflg)
{
	struct ipc_namespace *ns = msg_ns();
	struct ipc_get_params params = {};
	params.key = key;
	params.flags = msgflg;
	return ipc_get_object(ns, msg_ids(ns), &msg_get_ops, &params);
}

// Tests both limits against qbytes: the text bytes and the number of messages. The second keeps
// empty messages bounded: with qbytes at 10, an eleventh zero-length message does not fit. The sum
// is done in 64 bits so it cannot wrap.
static bool msg_fits(struct msg_queue *msq, size_t size)
{
	return (u64)size + msq->cbytes <= msq->qbytes && (u64)msq->qnum + 1 <= msq->qbytes;
}

// Wakes the senders whose message now fits; the others go to the back, and
// the walk stops where the first of them went. Removal wakes them all.
static void ss_wakeup(struct msg_queue *msq, struct deferred_wake_list *wake, bool kill)
{
	struct msg_waiting_sender *mss, *t, *stop = nullptr;
	struct list_head *h = &msq->senders;

	list_for_each_entry_safe(mss, t, h, link) {
		if (kill) {
			// A null next pointer marks the entry as no longer on a list, since the queue is going
			// away.
			mss->link.next = nullptr;
		} else if (stop == mss) {
			break;
		} else if (!msg_fits(msq, mss->size)) {
			// Remembers the first sender moved to the back. With senders A, B, C where only B
			// fits, A and C move behind B, B is woken, and the walk ends on meeting A again
			// instead of circling forever.
			if (!stop)
				stop = mss;
			list_move_tail(&mss->link, &msq->senders);
			continue;
		}
		deferred_wake_list_add(wake, mss->task);
	}
}

static void msg_hand_result(struct msg_waiting_receiver *r, struct ipc_message *result,
			    struct deferred_wake_list *wake)
{
	// The entry is on the receiver's stack and may be gone once the result is stored, so the task
	// is read and pinned with a reference before that.
	struct task_struct *task = get_task_struct(r->task);
	// The receiver reads its result without the lock: every other field is final first.
	smp_store_release(&r->result, result);
	deferred_wake_list_add_ref(wake, task);
}

// Gives each waiting receiver the error without unlinking it. With -EIDRM the receivers leave and
// the list dies with the queue; with -EAGAIN each one unlinks itself. The safe iterator fetches
// the next entry first because the current one may vanish.
static void expunge_all(struct msg_queue *msq, int err, struct deferred_wake_list *wake)
{
	struct msg_waiting_receiver *r, *t;
	list_for_each_entry_safe(r, t, &msq->receivers, link)
		msg_hand_result(r, (struct ipc_message *)ERR_PTR(err), wake);
}

// Frees the queued messages and takes them out of the namespace totals. The byte total drops once
// by cbytes, which already holds the sum of the queued sizes.
static void msg_free_messages(struct ipc_namespace *ns, struct msg_queue *msq)
{
	struct ipc_message *msg, *t;
	list_for_each_entry_safe(msg, t, &msq->messages, link) {
		ns->msg_hdrs--;
		ipc_message_free(msg);
	}
	ns->msg_bytes -= msq->cbytes;
}

// Called with the table write-locked and the queue locked in an RCU read section.
static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *perm)
{
	struct msg_queue *msq = msq_of(perm);
	DEFINE_DEFERRED_WAKE_LIST(wake);

	// Sleepers get their result before the object leaves the table and the lock is dropped. A
	// receiver holds no reference while asleep and depends on finding -EIDRM here.
	expunge_all(msq, -EIDRM, &wake);
	ss_wakeup(msq, &wake, true);
	ipc_remove_object(msg_ids(ns), perm);
	ipc_unlock_object(perm);
	rcu_read_unlock();
	deferred_wake_list_run(&wake);

	// Done after unlocking because ipc_message_free can reschedule, which is not allowed under a
	// spinlock. Senders and receivers test the deleted flag under the lock before they touch the
	// message list.
	msg_free_messages(ns, msq);
	ipc_update_pid(&msq->lspid, nullptr);
	ipc_update_pid(&msq->lrpid, nullptr);
	// Sleeping senders may still hold references, so the memory lasts until the last of them has
	// let go.
	ipc_put_ref(perm, msg_rcu_free);
}

// For SEARCH_LESSEQUAL the type argument is an upper bound: with 5, messages of types 1 to 5
// match.
static bool testmsg(const struct ipc_message *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return true;
	case SEARCH_LESSEQUAL:
		return msg->type <= type;
	case SEARCH_EQUAL:
		return msg->type == type;
	case SEARCH_NOTEQUAL:
		return msg->type != type;
	}
	return false;
}

// Hands the message to the first matching receiver that can take it; a
// matching receiver with too small a buffer is failed with -7 on the way.
static bool pipelined_send(struct msg_queue *msq, struct ipc_message *msg, struct deferred_wake_list *wake)
{
	struct msg_waiting_receiver *r, *t;

	list_for_each_entry_safe(r, t, &msq->receivers, link) {
		if (!testmsg(msg, r->type, r->mode))
			continue;
		// Unlinked before any result is handed over, because the receiver returns on a final
		// result without touching the list.
		list_del(&r->link);
		// For a 100-byte message, a matching receiver with room for 50 is woken with -E2BIG and
		// the walk goes on; a later one with room for 200 gets the message.
		if (r->max_size < (long)msg->size) {
			msg_hand_result(r, (struct ipc_message *)ERR_PTR(-E2BIG), wake);
			continue;
		}
		// The receiver's pid and the time are recorded here on its behalf, since it will not take
		// the queue lock again. This must precede the hand-over, which ends the right to read r.
		ipc_update_pid(&msq->lrpid, task_tgid(r->task));
		msq->rtime = ktime_get_real_seconds();
		msg_hand_result(r, msg, wake);
		return true;
	}
	return false;
}

// Copies the message in, waits for room if allowed, then passes it to a waiting receiver or
// appends it to the queue. Returns 0 or a negative error.
long ksys_msgsnd(int msqid, const void __user *msgp, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = msg_ns();
	struct msg_waiting_sender s;
	s32 mtype;
	long err;

	// The user buffer starts with a 4-byte type, and the text follows directly at offset 4.
	if (copy_from_user(&mtype, msgp, sizeof(mtype)))
		return -EFAULT;
	if (msgsz > ns->msg_ctlmax || (long)msgsz < 0 || msqid < 0)
		return -EINVAL;
	if (mtype < 1)
		return -EINVAL;

	// Allocating and copying from user memory can sleep, so the whole message is built before the
	// RCU section and the queue lock.
	struct ipc_message *msg = ipc_message_load((const char __user *)msgp + sizeof(mtype), msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->type = mtype;
	msg->size = msgsz;

	DEFINE_DEFERRED_WAKE_LIST(wake);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_id(msg_ids(ns), msqid);
	if (IS_ERR(perm)) {
		err = PTR_ERR(perm);
		goto out_unlock1;
	}
	struct msg_queue *msq;
	msq = msq_of(perm);
	ipc_lock_object(perm);

	// Each pass repeats the permission, deletion and space checks, because everything may have
	// changed while the lock was dropped.
	for (;;) {
		err = -EACCES;
		if (ipc_check_perms(ns, perm, 0222))
			goto out_unlock0;
		err = -EIDRM;
		if (perm->deleted)
			goto out_unlock0;
		if (msg_fits(msq, msgsz))
			break;
		err = -EAGAIN;
		if (msgflg & IPC_NOWAIT)
			goto out_unlock0;

		s.task = current;
		s.size = msgsz;
		list_add_tail(&s.link, &msq->senders);
		// Set while the lock is still held. A waker needs that lock to find this entry, so a
		// wake-up arriving between the unlock and schedule() makes the task runnable again instead
		// of being lost.
		__set_current_state(TASK_INTERRUPTIBLE);
		// Not zero: the queue is not deleted and its lock is held.
		WARN_ON_ONCE(!ipc_get_ref(perm));
		ipc_unlock_object(perm);
		rcu_read_unlock();
		schedule();

		rcu_read_lock();
		ipc_lock_object(perm);
		// Even if this was the last reference, the RCU read section entered above keeps the memory
		// valid for the deleted check and the unlock.
		ipc_put_ref(perm, msg_rcu_free);
		err = -EIDRM;
		if (perm->deleted)
			goto out_unlock0;
		// ss_wakeup leaves woken senders linked, so the entry is removed here. If the message
		// still does not fit, the next pass queues it again at the tail.
		if (s.link.next)
			list_del(&s.link);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock0;
		}
	}

	ipc_update_pid(&msq->lspid, task_tgid(current));
	msq->stime = ktime_get_real_seconds();
	// Messages handed straight to a receiver bypass the list, so the counters grow only when the
	// message is really queued.
	if (!pipelined_send(msq, msg, &wake)) {
		list_add_tail(&msg->link, &msq->messages);
		msq->cbytes += (u32)msgsz;
		msq->qnum++;
		ns->msg_bytes += msgsz;
		ns->msg_hdrs++;
	}
	err = 0;
	// The queue or the receiver owns the message now, and a receiver may already have freed it.
	// Clearing the pointer keeps the exit path from freeing it again.
	msg = nullptr;

out_unlock0:
	ipc_unlock_object(perm);
	// Wake-ups wait until the lock is dropped, so woken tasks do not run straight into it.
	// Receivers failed with -E2BIG are woken here too.
	deferred_wake_list_run(&wake);
out_unlock1:
	rcu_read_unlock();
	if (msg)
		ipc_message_free(msg);
	return err;
}

// Turns the requested type into a mode and a positive value: 0 means any, 5 means exactly 5 (or
// anything but 5 with MSG_NOT_TYPE), and -5 becomes 5 with SEARCH_LESSEQUAL. LONG_MIN has no
// positive counterpart, so it becomes LONG_MAX.
static long convert_mode(long *msgtyp, int msgflg)
{
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		*msgtyp = *msgtyp == LONG_MIN ? LONG_MAX : -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	return (msgflg & MSG_NOT_TYPE) ? SEARCH_NOTEQUAL : SEARCH_EQUAL;
}

// Returns the message still linked, or -EAGAIN if none matches. With bound 5 and queued types 7,
// 4, 2, 4, 2, it takes the 4 (bound now 3), then the first 2 (bound now 1), and returns that 2.
static struct ipc_message *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
	struct ipc_message *msg, *found = nullptr;

	list_for_each_entry(msg, &msq->messages, link) {
		if (!testmsg(msg, *msgtyp, mode))
			continue;
		if (mode != SEARCH_LESSEQUAL)
			return msg;
		// The oldest of the smallest type: tighten the bound past each candidate.
		found = msg;
		*msgtyp = msg->type - 1;
		// No valid type is below 1, so nothing later can beat this one.
		if (msg->type == 1)
			break;
	}
	return found ? found : (struct ipc_message *)ERR_PTR(-EAGAIN);
}

// Takes a matching message from the queue or sleeps until a sender delivers one, then copies type
// and text to the user. Returns the number of text bytes copied, without the type.
long ksys_msgrcv(int msqid, void __user *buf, size_t bufsz, long msgtyp, int msgflg)
{
	struct ipc_namespace *ns = msg_ns();
	struct msg_waiting_receiver r;
	struct ipc_message *msg;

	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;
	// Flag errors are reported first: a copy request with MSG_NOT_TYPE or without IPC_NOWAIT gets
	// -EINVAL, any other gets -ENOSYS.
	if (msgflg & MSG_COPY_AT) {
		if ((msgflg & MSG_NOT_TYPE) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		return -ENOSYS;
	}
	int mode = (int)convert_mode(&msgtyp, msgflg);

	DEFINE_DEFERRED_WAKE_LIST(wake);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_by_id(msg_ids(ns), msqid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return PTR_ERR(perm);
	}
	struct msg_queue *msq = msq_of(perm);

	for (;;) {
		msg = (struct ipc_message *)ERR_PTR(-EACCES);
		if (ipc_check_perms(ns, perm, 0444))
			goto out_unlock1;
		ipc_lock_object(perm);
		msg = (struct ipc_message *)ERR_PTR(-EIDRM);
		if (perm->deleted)
			goto out_unlock0;

		// find_msg narrows the bound it is given, so it works on a copy and msgtyp keeps the
		// caller's limit for later passes.
		long bound = msgtyp;
		msg = find_msg(msq, &bound, mode);
		if (!IS_ERR(msg)) {
			// A 10-byte message met with a 4-byte buffer stays queued and the call fails with
			// -E2BIG. With MSG_NOERROR it is removed, 4 bytes are delivered and the rest is lost.
			if (bufsz < msg->size && !(msgflg & MSG_NOERROR)) {
				msg = (struct ipc_message *)ERR_PTR(-E2BIG);
				goto out_unlock0;
			}
			list_del(&msg->link);
			msq->qnum--;
			msq->rtime = ktime_get_real_seconds();
			ipc_update_pid(&msq->lrpid, task_tgid(current));
			msq->cbytes -= (u32)msg->size;
			ns->msg_bytes -= msg->size;
			ns->msg_hdrs--;
			// Must follow the updates of qnum and cbytes, since msg_fits decides from them which
			// senders can go on.
			ss_wakeup(msq, &wake, false);
			goto out_unlock0;
		}
		if (msgflg & IPC_NOWAIT) {
			msg = (struct ipc_message *)ERR_PTR(-ENOMSG);
			goto out_unlock0;
		}

		r.task = current;
		r.type = msgtyp;
		r.mode = mode;
		r.max_size = (msgflg & MSG_NOERROR) ? LONG_MAX : (long)bufsz;
		// Everything a sender will read is filled in before the entry is linked and the lock
		// released.
		r.result = MSG_STILL_WAITING;
		list_add_tail(&r.link, &msq->receivers);
		__set_current_state(TASK_INTERRUPTIBLE);
		ipc_unlock_object(perm);
		rcu_read_unlock();
		schedule();

		// A waker writes the result last: anything but -11 is final.
		rcu_read_lock();
		msg = smp_load_acquire(&r.result);
		// A final result means the sender or remover is done with this entry, so the call leaves
		// without the queue lock. On success the message belongs to this task alone.
		if (msg != MSG_STILL_WAITING)
			goto out_unlock1;
		// No reference was held while asleep. A result still unchanged inside this RCU section
		// shows that freeque has not expunged the receivers yet, so the queue memory outlasts the
		// section and can be locked.
		ipc_lock_object(perm);
		// A sender may have delivered between the first look and taking the lock. Without this
		// second look, that message would be lost and an entry already unlinked would be deleted
		// twice.
		msg = r.result;
		if (msg != MSG_STILL_WAITING)
			goto out_unlock0;
		list_del(&r.link);
		if (signal_pending(current)) {
			msg = (struct ipc_message *)ERR_PTR(-ERESTARTNOHAND);
			goto out_unlock0;
		}
		ipc_unlock_object(perm);
	}

out_unlock0:
	ipc_unlock_object(perm);
	deferred_wake_list_run(&wake);
out_unlock1:
	rcu_read_unlock();
	if (IS_ERR(msg))
		return PTR_ERR(msg);

	// The message is off the queue and no lock is held, so copying to user memory may sleep. If
	// the copy fails the message is freed all the same, not put back.
	size_t len = min(bufsz, msg->size);
	s32 mtype = (s32)msg->type;
	long ret = (long)len;
	if (copy_to_user(buf, &mtype, sizeof(mtype)) ||
	    ipc_message_store((char __user *)buf + sizeof(mtype), msg, len))
		ret = -EFAULT;
	ipc_message_free(msg);
	return ret;
}

/* Control */

static void msg_fill_limits(struct ipc_namespace *ns, struct msg_limits *lim, int cmd, int *max_idx)
{
	// The structure goes to user space whole, so unset bytes must not carry old stack contents.
	memset(lim, 0, sizeof(*lim));
	lim->msgmni = (int)ns->msg_ctlmni;
	lim->msgmax = (int)ns->msg_ctlmax;
	lim->msgmnb = (int)ns->msg_ctlmnb;
	lim->msgssz = 16;
	lim->msgseg = 0xffff;
	down_read(&msg_ids(ns)->rwsem);
	if (cmd == MSG_USAGE)
		lim->msgpool = msg_ids(ns)->in_use;
	*max_idx = ipc_max_index(msg_ids(ns));
	up_read(&msg_ids(ns)->rwsem);
	if (cmd == MSG_USAGE) {
		lim->msgmap = (int)(u32)ns->msg_hdrs;
		lim->msgtql = (int)(u32)ns->msg_bytes;
	} else {
		lim->msgmap = 16384;
		lim->msgpool = 512000;
		lim->msgtql = 16384;
	}
}

// Takes a snapshot under the queue lock. IPC_STAT looks up by id and returns 0; the index forms
// look up by table slot and return the id found there.
static int msg_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid_ds64 *out)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	memset(out, 0, sizeof(*out));
	rcu_read_lock();
	struct kern_ipc_perm *perm =
		cmd == IPC_STAT ? ipc_find_by_id(msg_ids(ns), msqid) : ipc_find_by_index(msg_ids(ns), msqid);
	if (IS_ERR(perm)) {
		rcu_read_unlock();
		return (int)PTR_ERR(perm);
	}
	// MSG_STAT_IDX_ANY skips the read permission check that the other two commands need.
	if (cmd != MSG_STAT_IDX_ANY && ipc_check_perms(ns, perm, 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}
	ipc_lock_object(perm);
	if (perm->deleted) {
		ipc_unlock_object(perm);
		rcu_read_unlock();
		return -EIDRM;
	}
	struct msg_queue *msq = msq_of(perm);
	ipc_perm_to_user64(perm, &out->msg_perm);
	// Each 64-bit time is split into two 32-bit halves: 0x100000005 gives low 5 and high 1.
	out->msg_stime = (u32)msq->stime;
	out->msg_stime_high = (u32)((u64)msq->stime >> 32);
	out->msg_rtime = (u32)msq->rtime;
	out->msg_rtime_high = (u32)((u64)msq->rtime >> 32);
	out->msg_ctime = (u32)msq->ctime;
	out->msg_ctime_high = (u32)((u64)msq->ctime >> 32);
	out->msg_cbytes = msq->cbytes;
	out->msg_qnum = msq->qnum;
	out->msg_qbytes = msq->qbytes;
	out->msg_lspid = msq->lspid ? pid_nr_ns(msq->lspid, pid_ns) : 0;
	out->msg_lrpid = msq->lrpid ? pid_nr_ns(msq->lrpid, pid_ns) : 0;
	int id = perm->id;
	ipc_unlock_object(perm);
	rcu_read_unlock();
	return cmd == IPC_STAT ? 0 : id;
}

static unsigned short msg_clamp16(u32 v) { return v > 0xffff ? 0xffff : (unsigned short)v; }

// Copies the snapshot out in the caller's layout. The legacy form also carries byte counts in
// msg_lcbytes and msg_lqbytes, because the 16-bit ones stop at 65535: a count of 100000 shows as
// 65535 there.
static int msg_stat_out(void __user *buf, const struct msqid_ds64 *in, int layout)
{
	if (layout == IPC_LAYOUT64)
		return copy_to_user(buf, in, sizeof(*in)) ? -EFAULT : 0;
	struct msqid_ds out;
	memset(&out, 0, sizeof(out));
	ipc_perm64_to_legacy(&in->msg_perm, &out.msg_perm);
	out.msg_stime = in->msg_stime;
	out.msg_rtime = in->msg_rtime;
	out.msg_ctime = in->msg_ctime;
	out.msg_lcbytes = in->msg_cbytes;
	out.msg_lqbytes = in->msg_qbytes;
	out.msg_cbytes = msg_clamp16(in->msg_cbytes);
	out.msg_qnum = msg_clamp16(in->msg_qnum);
	out.msg_qbytes = msg_clamp16(in->msg_qbytes);
	out.msg_lspid = (unsigned short)in->msg_lspid;
	out.msg_lrpid = (unsigned short)in->msg_lrpid;
	return copy_to_user(buf, &out, sizeof(out)) ? -EFAULT : 0;
}

// Changes owner, mode and byte limit. User memory is read before any lock is taken, as that copy
// can sleep.
static int msg_set(struct ipc_namespace *ns, int msqid, void __user *buf, int layout)
{
	struct ipc_perm64 perm_in;
	u32 qbytes;

	if (layout == IPC_LAYOUT64) {
		struct msqid_ds64 in;
		if (copy_from_user(&in, buf, sizeof(in)))
			return -EFAULT;
		perm_in = in.msg_perm;
		qbytes = in.msg_qbytes;
	} else {
		struct msqid_ds in;
		if (copy_from_user(&in, buf, sizeof(in)))
			return -EFAULT;
		memset(&perm_in, 0, sizeof(perm_in));
		perm_in.uid = in.msg_perm.uid;
		perm_in.gid = in.msg_perm.gid;
		perm_in.mode = in.msg_perm.mode;
		// The wider field counts only when msg_qbytes is 0: 0 with 100000 gives 100000, while 500
		// with 100000 gives 500.
		qbytes = in.msg_qbytes ? in.msg_qbytes : in.msg_lqbytes;
	}

	DEFINE_DEFERRED_WAKE_LIST(wake);
	int err;
	down_write(&msg_ids(ns)->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_for_control(ns, msg_ids(ns), msqid);
	if (IS_ERR(perm)) {
		err = (int)PTR_ERR(perm);
		goto out_unlock1;
	}
	err = -EPERM;
	// Raising the limit above the namespace default needs CAP_SYS_RESOURCE. A limit below the
	// bytes already queued is accepted; new messages then wait until enough have been received.
	if (qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE))
		goto out_unlock1;
	ipc_lock_object(perm);
	err = ipc_update_owner_mode(&perm_in, perm);
	if (!err) {
		struct msg_queue *msq = msq_of(perm);
		msq->qbytes = qbytes;
		msq->ctime = ktime_get_real_seconds();
		// Sleepers look again: the new rights or limit may let them through.
		expunge_all(msq, -EAGAIN, &wake);
		// Only senders whose message fits under the new limit are woken; the others sleep on.
		ss_wakeup(msq, &wake, false);
	}
	ipc_unlock_object(perm);
	deferred_wake_list_run(&wake);
out_unlock1:
	rcu_read_unlock();
	up_write(&msg_ids(ns)->rwsem);
	return err;
}

// Removes a queue under the table write lock. Only the error path leaves the RCU section here,
// because freeque does so itself.
static int msg_rmid(struct ipc_namespace *ns, int msqid)
{
	int err = 0;
	down_write(&msg_ids(ns)->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *perm = ipc_find_for_control(ns, msg_ids(ns), msqid);
	if (IS_ERR(perm)) {
		err = (int)PTR_ERR(perm);
		rcu_read_unlock();
	} else {
		ipc_lock_object(perm);
		freeque(ns, perm);
	}
	up_write(&msg_ids(ns)->rwsem);
	return err;
}

long ksys_msgctl(int msqid, int cmd, void __user *buf, int layout)
{
	struct ipc_namespace *ns = msg_ns();

	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_LIMITS:
	case MSG_USAGE: {
		struct msg_limits lim;
		int max_idx;
		msg_fill_limits(ns, &lim, cmd, &max_idx);
		if (copy_to_user(buf, &lim, sizeof(lim)))
			return -EFAULT;
		// A negative highest index is reported as 0, so that it is not mistaken for an error code.
		return max_idx < 0 ? 0 : max_idx;
	}
	case IPC_STAT:
	case MSG_STAT_IDX:
	case MSG_STAT_IDX_ANY: {
		struct msqid_ds64 ds;
		int err = msg_stat(ns, msqid, cmd, &ds);
		if (err < 0)
			return err;
		int out = msg_stat_out(buf, &ds, layout);
		// A failed copy takes precedence; otherwise the caller gets msg_stat's value, 0 or the
		// queue id.
		return out ? out : err;
	}
	case IPC_SET:
		return msg_set(ns, msqid, buf, layout);
	case IPC_RMID:
		return msg_rmid(ns, msqid);
	}
	return -EINVAL;
}

// The system call entries take their arguments from gpr[3] upwards and narrow each to its declared
// type.
long sys_msgget(struct pt_regs *regs) { return ksys_msgget((int)regs->gpr[3], (int)regs->gpr[4]); }
long sys_msgsnd(struct pt_regs *regs)
{
	return ksys_msgsnd((int)regs->gpr[3], (const void __user *)regs->gpr[4], (size_t)regs->gpr[5],
			   (int)regs->gpr[6]);
}
long sys_msgrcv(struct pt_regs *regs)
{
	return ksys_msgrcv((int)regs->gpr[3], (void __user *)regs->gpr[4], (size_t)regs->gpr[5], (long)regs->gpr[6],
			   (int)regs->gpr[7]);
}
// Callers through this entry get the 64-bit layout without choosing it.
long sys_msgctl(struct pt_regs *regs)
{
	return ksys_msgctl((int)regs->gpr[3], (int)regs->gpr[4], (void __user *)regs->gpr[5], IPC_LAYOUT64);
}

/* Namespaces */

int msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;
	ns->msg_bytes = 0;
	ns->msg_hdrs = 0;
	ipc_init_ids(msg_ids(ns));
	return 0;
}

// The remaining queues go through freeque, which still uses the id table, so the table is
// destroyed last.
void msg_exit_ns(struct ipc_namespace *ns)
{
	ipc_free_all(ns, msg_ids(ns), freeque);
	ipc_destroy_ids(msg_ids(ns));
}

// Column order and widths must stay in step with the format string in sysvipc_msg_proc_show.
const char msg_proc_header[] = "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid"
			       "      stime      rtime      ctime\n";

// Prints one queue per line, with mode in octal. Pids and owners are translated into the
// namespaces obtained from the seq_file, and a pid not yet recorded shows as 0.
int sysvipc_msg_proc_show(struct seq_file *m, void *object)
{
	struct kern_ipc_perm *perm = (struct kern_ipc_perm *)object;
	struct msg_queue *msq = msq_of(perm);
	struct user_namespace *user_ns = ipc_seq_user_ns(m);
	struct pid_namespace *pid_ns = ipc_seq_pid_ns(m);

	seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", perm->key,
		   perm->id, perm->mode, (unsigned long)msq->cbytes, (unsigned long)msq->qnum,
		   msq->lspid ? (unsigned int)pid_nr_ns(msq->lspid, pid_ns) : 0u,
		   msq->lrpid ? (unsigned int)pid_nr_ns(msq->lrpid, pid_ns) : 0u, from_kuid_munged(user_ns, perm->uid),
		   from_kgid_munged(user_ns, perm->gid), from_kuid_munged(user_ns, perm->cuid),
		   from_kgid_munged(user_ns, perm->cgid), (unsigned long long)msq->stime,
		   (unsigned long long)msq->rtime, (unsigned long long)msq->ctime);
	return 0;
}
