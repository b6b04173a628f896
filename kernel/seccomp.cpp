// Seccomp: a task restricts its own system calls, either to the four of
// strict mode or through a chain of classic filters that see each call's
// number, architecture, address and arguments and choose an action. A
// filter may hand calls to a supervisor through a listener file.
#include <zelvo/seccomp.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/bitops.h>
#include <zelvo/bpf.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/filter.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/ptrace.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/sysctl.h>
#include <zelvo/timekeeping.h>
#include <zelvo/irqflags.h>
#include <zelvo/uaccess.h>
#include <uapi/fcntl.h>
#include <uapi/poll.h>
#include <arch/ptrace.h>

// ---- Filter lifetime ----

static void seccomp_filter_free(struct seccomp_filter_node *filter)
{
	// A null filter is accepted because seccomp_set_mode_filter passes its pointer here after a
	// successful attach, when the chain has taken the filter and the pointer is null.
	if (filter) {
		bpf_prog_destroy(filter->prog);
		kfree(filter);
	}
}

// Drops one reference and goes on to the older filter just when that was the last one. With B
// attached on top of A and both counts at 1, dropping B frees B and then A; if another task still
// holds A, its count falls to 1 and the walk stops there.
static void seccomp_filter_put(struct seccomp_filter_node *orig)
{
	// Each filter holds a reference on the one before it.
	while (orig && refcount_dec_and_test(&orig->refs)) {
		// The link to the older filter is read before the node that contains it is freed.
		struct seccomp_filter_node *freeme = orig;
		orig = orig->prev;
		seccomp_filter_free(freeme);
	}
}

// No task can run these filters any more: their listeners hang up.
static void seccomp_filter_orphan(struct seccomp_filter_node *orig)
{
	// users counts the tasks that can still run a filter, apart from refs, which also covers a
	// listener file. A filter can therefore have no users left while its listener keeps the memory
	// alive, and that is the state reported as a hang-up.
	while (orig && refcount_dec_and_test(&orig->users)) {
		if (waitqueue_active(&orig->wqh))
			wake_up_poll(&orig->wqh, EPOLLHUP);
		orig = orig->prev;
	}
}

// Takes one reference and one user for tsk on the newest filter. Older filters need no change,
// since the newest one already holds them through prev. Each call must be matched by one
// seccomp_filter_orphan and one seccomp_filter_put.
void seccomp_filter_get(struct task_struct *tsk)
{
	struct seccomp_filter_node *orig = tsk->seccomp.filter;
	if (!orig)
		return;
	refcount_inc(&orig->refs);
	refcount_inc(&orig->users);
}

// Undoes seccomp_filter_get for a task that is going away. A task without filters passes null, on
// which both walks end at once.
void seccomp_filter_drop_task(struct task_struct *tsk)
{
	struct seccomp_filter_node *orig = tsk->seccomp.filter;

	// Threads sharing handlers could still synchronise filters onto it.
	WARN_ON(tsk->sighand != nullptr);
	// The task's pointer is cleared before its counts are dropped, so it does not point at a
	// filter that the put may free.
	tsk->seccomp.filter = nullptr;
	seccomp_filter_orphan(orig);
	seccomp_filter_put(orig);
}

// ---- Call description ----

static int seccomp_syscall_nr(const struct pt_regs *regs)
{
	// Gives -1 when there are no user registers or the trap is not a system call. The same value
	// tells seccomp_eval_filters that a tracer has cancelled the call.
	return regs && trap_is_syscall(regs) ? (int)regs->gpr[0] : -1;
}

// Fills the record that filters read from the current task's registers. Its fields are stored
// big-endian, so code here that looks at nr or arch must convert them back first.
static void seccomp_populate_call_info(struct seccomp_call_info *sd)
{
	const struct pt_regs *regs = current->thread.regs;
	sd->nr = cpu_to_be32((u32)seccomp_syscall_nr(regs));
	sd->arch = cpu_to_be32(SECCOMP_ARCH_NATIVE);
	sd->instruction_pointer = cpu_to_be64(regs ? (u64)regs->nip : 0);
	// The first argument as it was at entry: r3 carries the result by now.
	sd->args[0] = cpu_to_be64(regs ? (u64)regs->orig_gpr3 : 0);
	for (int i = 1; i < 6; i++)
		sd->args[i] = cpu_to_be64(regs ? (u64)regs->gpr[3 + i] : 0);
}

// Sets the result that the task sees for a call that is not run. A non-zero error takes precedence
// over val, and error must already be negative: (-5, 9) returns -5, while (0, 9) returns 9.
static void seccomp_set_return(int error, long val)
{
	struct pt_regs *regs = current->thread.regs;
	if (regs)
		regs->gpr[3] = (unsigned long)(error ? (long)error : val);
}

// The handler of a trap sees the call as made.
static void seccomp_restore_first_arg(void)
{
	struct pt_regs *regs = current->thread.regs;
	if (regs)
		regs->gpr[3] = regs->orig_gpr3;
}

// ---- Checking programs ----

int seccomp_check_insns(struct sock_filter *filter, unsigned int flen)
{
	// Checks and rewrites in one pass. Loads become the internal forms that the runner knows, so
	// this array no longer matches what the user wrote. On an error the array may be partly
	// rewritten and must be discarded.
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];
		u16 code = ftest->code;
		u32 k = ftest->k;

		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			// Loads read the call description: aligned words inside it.
			ftest->code = BPF_LDX_SECCOMP_WORD;
			// An offset of 4 passes, 6 fails the alignment test, and an offset equal to the
			// record's size is already outside it.
			if (k >= sizeof(struct seccomp_call_info) || k & 3)
				return -EINVAL;
			continue;
		// The length of the data is the same for every call, so a load of it turns into a load of
		// a constant.
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_call_info);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_call_info);
			continue;
		// These opcodes pass unchanged. The list is an allowlist: an opcode that is in neither
		// this list nor the cases above makes the whole program fail with -EINVAL.
		case 0x00: case 0x01: case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07:
		case 0x0c: case 0x14: case 0x15: case 0x16: case 0x1c: case 0x1d: case 0x24: case 0x25:
		case 0x2c: case 0x2d: case 0x34: case 0x35: case 0x3c: case 0x3d: case 0x44: case 0x45:
		case 0x4c: case 0x4d: case 0x54: case 0x5c: case 0x60: case 0x61: case 0x64: case 0x6c:
		case 0x74: case 0x7c: case 0x84: case 0x87: case 0xa4: case 0xac:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

// ---- The allow cache ----

// Whether the program as written allows nr whatever the arguments: only
// loads of the number and the architecture, jumps on constants and AND
// are followed; anything else leaves the call to the program.
static bool seccomp_is_const_allow(const struct sock_fprog_kern *fprog, u32 nr)
{
	if (WARN_ON_ONCE(!fprog))
		return false;
	// Simulates the accumulator for one call number. Take a program that loads offset 0, tests for
	// equality with 5 (jt 0, jf 1), returns allow, then returns an error. For nr 5 it reaches the
	// allow and gives true; for nr 6 it skips one instruction, reaches the error and gives false.
	u32 reg_value = 0;
	for (unsigned int pc = 0; pc < fprog->len; pc++) {
		const struct sock_filter *insn = &fprog->filter[pc];
		u16 code = insn->code;
		u32 k = insn->k;
		bool op_res;

		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			// Offsets 0 and 4 are the number and the architecture, both known in advance. Another
			// offset would read the instruction address or an argument, which differ from call to
			// call, so the answer becomes false.
			switch (k) {
			case 0:
				reg_value = nr;
				break;
			case 4:
				reg_value = SECCOMP_ARCH_NATIVE;
				break;
			default:
				return false;
			}
			break;
		case BPF_RET | BPF_K:
			// The whole word is compared, so an allow with data bits set is not cached and the
			// program runs as usual.
			return k == SECCOMP_RET_ALLOW;
		case BPF_JMP | BPF_JA:
			// Offsets count from the next instruction, which the loop's own pc++ supplies. A jump
			// of 0 just goes on to the following line.
			pc += k;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_K:
			switch (code & 0xf0) {
			case BPF_JEQ:
				op_res = reg_value == k;
				break;
			case BPF_JGE:
				op_res = reg_value >= k;
				break;
			case BPF_JGT:
				op_res = reg_value > k;
				break;
			default:
				op_res = !!(reg_value & k);
				break;
			}
			pc += op_res ? insn->jt : insn->jf;
			break;
		case BPF_ALU | 0x50 | BPF_K:
			reg_value &= k;
			break;
		default:
			return false;
		}
	}
	// The checks make every program end in a return.
	WARN_ON(1);
	return false;
}

// Builds the bitmap of calls that the whole chain up to this filter allows without looking at
// arguments. It starts from the older filter's bitmap, or from all ones for the first filter, and
// then only clears bits. One lookup in the newest filter thus answers for every older one.
// sfilter->prev must be set before this runs.
static void seccomp_cache_prepare(struct seccomp_filter_node *sfilter)
{
	struct seccomp_filter_node *prev = sfilter->prev;
	const struct sock_fprog_kern *fprog = sfilter->prog->classic;

	if (prev)
		memcpy(sfilter->allow_cache, prev->allow_cache, sizeof(sfilter->allow_cache));
	else
		memset(sfilter->allow_cache, 0xff, sizeof(sfilter->allow_cache));
	for (u32 nr = 0; nr < SECCOMP_ARCH_NATIVE_NR; nr++) {
		// A call that an older filter may refuse stays uncached whatever this program says, so
		// simulating it would be wasted work.
		if (!test_bit(nr, sfilter->allow_cache))
			continue;
		if (!seccomp_is_const_allow(fprog, nr))
			__clear_bit(nr, sfilter->allow_cache);
	}
}

// ---- Running the chain ----

static u32 seccomp_run_filters(const struct seccomp_call_info *sd, struct seccomp_filter_node **match)
{
	// Starts at allow, with match left untouched. match is set just when a filter returns
	// something lower, so a caller that gets allow must not use it.
	u32 ret = SECCOMP_RET_ALLOW;
	struct seccomp_filter_node *f = READ_ONCE(current->seccomp.filter);

	if (WARN_ON(f == nullptr))
		return SECCOMP_RET_KILL_PROCESS;
	// The range test comes before test_bit because nr may be -1 or beyond the bitmap, and the
	// bitmap holds answers for the native architecture alone.
	int nr = (int)be32_to_cpu(sd->nr);
	if (nr >= 0 && nr < SECCOMP_ARCH_NATIVE_NR && be32_to_cpu(sd->arch) == SECCOMP_ARCH_NATIVE &&
	    test_bit((unsigned int)nr, f->allow_cache))
		return SECCOMP_RET_ALLOW;

	// The lowest action wins; on a tie the newer filter's data stays.
	for (; f; f = f->prev) {
		u32 cur_ret = bpf_prog_run(f->prog, sd);
		// The signed cast ranks an action with the top bit set below all the others. The data bits
		// are masked off first, so a large data value cannot change which action wins. The strict
		// comparison keeps the newer filter's result on a tie, since the walk goes from newest to
		// oldest.
		if ((s32)(cur_ret & SECCOMP_RET_ACTION_FULL) < (s32)(ret & SECCOMP_RET_ACTION_FULL)) {
			ret = cur_ret;
			*match = f;
		}
	}
	return ret;
}

static int seccomp_user_notify(int this_syscall, struct seccomp_filter_node *match,
			       const struct seccomp_call_info *sd);

// True once the supervisor has received the call and the filter asked for killable waits. The
// state can change whenever notify_lock is dropped, so the answer holds only while the lock is
// held.
static bool seccomp_sleep_killable(struct seccomp_filter_node *filter, struct seccomp_pending_call *n)
{
	return filter->wait_killable_recv && n->state == SECCOMP_NOTIFY_SENT;
}

// Runs the chain and carries out the chosen action. Returns 0 if the call may go ahead and -1 if
// it must be skipped, in which case the result register or a signal has been set where the action
// needs one. With sd null the description is built from the registers.
static int seccomp_eval_filters(int this_syscall, const struct seccomp_call_info *sd, bool recheck_after_trace)
{
	struct seccomp_call_info sd_local;
	struct seccomp_filter_node *match = nullptr;

	if (!sd) {
		seccomp_populate_call_info(&sd_local);
		sd = &sd_local;
	}
	u32 filter_ret = seccomp_run_filters(sd, &match);
	int data = (int)(filter_ret & SECCOMP_RET_DATA);
	u32 action = filter_ret & SECCOMP_RET_ACTION_FULL;

	switch (action) {
	case SECCOMP_RET_ERRNO:
		// Keeps the value within the range of error numbers: data 5000 becomes 4095 and the caller
		// sees -4095. Data 0 skips the call and makes it return 0.
		if (data > 4095)
			data = 4095;
		seccomp_set_return(-data, 0);
		return -1;
	case SECCOMP_RET_TRAP:
		seccomp_restore_first_arg();
		force_sig_seccomp(this_syscall, data, false);
		return -1;
	case SECCOMP_RET_TRACE:
		// On the second pass the tracer has already had its say, so a trace result lets the call
		// through. This also limits the recursion to one level.
		if (recheck_after_trace)
			return 0;
		if (!ptrace_event_enabled(current, PTRACE_EVENT_SECCOMP)) {
			seccomp_set_return(-ENOSYS, 0);
			return -1;
		}
		ptrace_notify_trap(SIGTRAP | (PTRACE_EVENT_SECCOMP << 8), (unsigned long)data);
		if (fatal_signal_pending(current))
			return -1;
		// The tracer may have changed the call or cancelled it.
		this_syscall = seccomp_syscall_nr(current->thread.regs);
		if (this_syscall < 0)
			return -1;
		// The chain runs again with a null description, so that it judges the registers as the
		// tracer left them. Without this a tracer could turn an allowed call into one that the
		// filters refuse.
		if (seccomp_eval_filters(this_syscall, nullptr, true))
			return -1;
		return 0;
	case SECCOMP_RET_USER_NOTIF:
		if (seccomp_user_notify(this_syscall, match, sd))
			return -1;
		return 0;
	case SECCOMP_RET_LOG:
	case SECCOMP_RET_ALLOW:
		// Nothing reads the log mask yet: logging is left to the audit trail.
		return 0;
	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_KILL_PROCESS:
	default:
		// The mode changes before the signal or exit, so a further call by this task meets the
		// dead case in seccomp_check_call and not the filters.
		current->seccomp.mode = SECCOMP_MODE_DEAD;
		// With other threads alive only this one exits. The last live thread takes the signal path
		// below, the same as for killing the process.
		if (action == SECCOMP_RET_KILL_THREAD && atomic_read(&current->signal->live_threads) > 1)
			task_exit(SIGSYS);
		seccomp_restore_first_arg();
		force_sig_seccomp(this_syscall, data, true);
		return -1;
	}
}

// Call numbers that strict mode lets through; seccomp_check_call ends the task on any other.
static const short strict_syscalls[] = {3, 4, 1, 172};

// Entry point for each checked call: 0 lets it run, -1 skips it. The number comes from sd when the
// caller supplies one, otherwise from the registers.
int seccomp_check_call(const struct seccomp_call_info *sd)
{
	int mode = current->seccomp.mode;
	int this_syscall = sd ? (int)be32_to_cpu(sd->nr) : seccomp_syscall_nr(current->thread.regs);

	switch (mode) {
	case SECCOMP_MODE_DISABLED:
		return 0;
	case SECCOMP_MODE_STRICT:
		for (short ok : strict_syscalls)
			if (this_syscall == ok)
				return 0;
		current->seccomp.mode = SECCOMP_MODE_DEAD;
		task_exit(SIGKILL);
	case SECCOMP_MODE_FILTER:
		return seccomp_eval_filters(this_syscall, sd, false);
	case SECCOMP_MODE_DEAD:
		WARN_ON_ONCE(1);
		task_exit(SIGKILL);
	default:
		BUG();
	}
}

// ---- The listener ----

static struct seccomp_pending_call *find_notification(struct seccomp_filter_node *filter, u64 id)
{
	// The caller must hold notify_lock. Entries live on the stack of the waiting task, so a
	// pointer found here is good only until the lock is dropped; after that the entry has to be
	// looked up again by id.
	struct seccomp_pending_call *cur;
	list_for_each_entry(cur, &filter->notif->notifications, list)
		if (cur->id == id)
			return cur;
	return nullptr;
}

// The supervisor can ask for synchronous wake-ups through the listener's flags. The key carries
// the poll events, which lets waiters skip wake-ups that do not concern them.
static void seccomp_wake_pollers(struct seccomp_filter_node *filter, unsigned long key)
{
	if (filter->notif && (filter->notif->flags & SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP))
		__wake_up_sync_key(&filter->wqh, TASK_NORMAL, (void *)key);
	else
		wake_up_poll(&filter->wqh, key);
}

// Runs in the task whose call is held, with notify_lock held, because the descriptor has to land
// in that task's own table. Unlinking the request first is what tells an interrupted supervisor
// that its request was taken.
static void seccomp_handle_addfd(struct seccomp_pending_addfd *addfd, struct seccomp_pending_call *n)
{
	int fd;
	list_del_init(&addfd->list);
	if (!addfd->setfd)
		fd = receive_fd(addfd->file, addfd->flags);
	else
		fd = receive_fd_replace(addfd->fd, addfd->file, addfd->flags);
	addfd->ret = fd;
	if (addfd->ioctl_flags & SECCOMP_ADDFD_FLAG_SEND) {
		if (fd < 0) {
			// The call stays with the supervisor, who may answer it otherwise.
			n->state = SECCOMP_NOTIFY_SENT;
		} else {
			// The new descriptor number becomes the result of the held call. The state was already
			// set to replied when the request was queued, so the waiting loop ends after this.
			n->flags = 0;
			n->error = 0;
			n->val = fd;
		}
	}
	complete(&addfd->completion);
}

// Holds the current call until the supervisor answers. Returns 0 if the call should run after all,
// otherwise -1 with the result register set. The record is on this stack and points to the
// caller's sd, which works because the task does not leave before the record is unlinked or the
// listener is gone.
static int seccomp_user_notify(int this_syscall, struct seccomp_filter_node *match,
			       const struct seccomp_call_info *sd)
{
	int err;
	u32 flags = 0;
	long ret = 0;
	struct seccomp_pending_call n = {};
	struct seccomp_pending_addfd *addfd, *tmp;

	mutex_lock(&match->notify_lock);
	err = -ENOSYS;
	// The listener may have been closed since the filter was attached. The call then fails with
	// -ENOSYS.
	if (!match->notif)
		goto out;

	n.task = current;
	n.state = SECCOMP_NOTIFY_INIT;
	n.data = sd;
	n.id = match->notif->next_id++;
	init_completion(&n.ready);
	INIT_LIST_HEAD(&n.addfd);
	list_add_tail(&n.list, &match->notif->notifications);
	atomic_inc(&match->notif->requests);
	seccomp_wake_pollers(match, EPOLLIN | EPOLLRDNORM);

	// A wake-up can mean an answer, a descriptor to install, a closed listener or a failed
	// receive. The loop therefore looks at the state again each time and sleeps on while it is not
	// replied. The kind of sleep is chosen anew on every pass, and the lock is dropped only for
	// the sleep.
	do {
		bool wait_killable = seccomp_sleep_killable(match, &n);
		mutex_unlock(&match->notify_lock);
		if (wait_killable)
			err = wait_for_completion_killable(&n.ready);
		else
			err = wait_for_completion_interruptible(&n.ready);
		mutex_lock(&match->notify_lock);
		if (err != 0) {
			// Received meanwhile: only a fatal signal may end the wait now.
			if (!wait_killable && seccomp_sleep_killable(match, &n))
				continue;
			goto interrupted;
		}
		// At most one request is handled per pass, as each queued request completes ready once. It
		// is handled before the state is tested, since a sending request whose install fails puts
		// the state back to sent and the wait must go on.
		addfd = list_first_entry_or_null(&n.addfd, struct seccomp_pending_addfd, list);
		if (addfd)
			seccomp_handle_addfd(addfd, &n);
	} while (n.state != SECCOMP_NOTIFY_REPLIED);

	ret = n.val;
	err = n.error;
	flags = n.flags;

interrupted:
	// Requests left in the list belong to supervisors asleep in seccomp_notify_addfd. They must be
	// released here, as the record that holds the list goes away with this function.
	list_for_each_entry_safe(addfd, tmp, &n.addfd, list) {
		addfd->ret = -ESRCH;
		list_del_init(&addfd->list);
		complete(&addfd->completion);
	}
	// When the listener was detached, the list head was freed with notif, so unlinking would write
	// to freed memory.
	if (match->notif)
		list_del(&n.list);
out:
	mutex_unlock(&match->notify_lock);
	// The supervisor chose to let the call run, so the result register must stay untouched.
	if (flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE)
		return 0;
	seccomp_set_return(err, ret);
	return -1;
}

// Ends the listener's life: wakes the waiting tasks and frees notif under the lock, so that
// seccomp_user_notify sees either a working listener or null. A null filter comes from a file
// whose filter was not attached.
static void seccomp_listener_detach(struct seccomp_filter_node *filter)
{
	struct seccomp_pending_call *knotif;

	if (!filter)
		return;
	mutex_lock(&filter->notify_lock);
	// Every call still open fails as if the filter had no listener.
	list_for_each_entry(knotif, &filter->notif->notifications, list) {
		if (knotif->state == SECCOMP_NOTIFY_REPLIED)
			continue;
		knotif->state = SECCOMP_NOTIFY_REPLIED;
		knotif->error = -ENOSYS;
		knotif->val = 0;
		complete(&knotif->ready);
	}
	kfree(filter->notif);
	filter->notif = nullptr;
	mutex_unlock(&filter->notify_lock);
}

// Detaches first, then drops the reference that seccomp_listener_init took for the file; that put
// may free the filter. Both steps accept null.
static int seccomp_listener_release(struct inode *inode, struct file *file)
{
	struct seccomp_filter_node *filter = (struct seccomp_filter_node *)file->private_data;
	seccomp_listener_detach(filter);
	seccomp_filter_put(filter);
	return 0;
}

// Receivers wake for new calls and for the end of the filter's users.
static int seccomp_recv_wake(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key)
{
	// A wake-up for writability alone, as sent after a receive, is of no use to receivers.
	// Returning 0 leaves the entry queued. A null key carries no events and wakes the receiver.
	if (key && !((unsigned long)key & (EPOLLIN | EPOLLERR | EPOLLHUP)))
		return 0;
	return autoremove_wake_function(wait, mode, sync, key);
}

static int seccomp_recv_wait_event(struct seccomp_filter_node *filter)
{
	struct wait_queue_entry wait;
	int ret = 0;

	init_wait_entry(&wait, 0);
	wait.wake_fn = seccomp_recv_wake;
	for (;;) {
		prepare_to_wait(&filter->wqh, &wait, TASK_INTERRUPTIBLE);
		// requests works like a semaphore: taking one count entitles the receiver to one call.
		// With a count of 2 the decrement gives 1 and succeeds; at 0 it gives a negative result
		// and the receiver sleeps. If the users are gone, the wait ends without taking a count.
		if (refcount_read(&filter->users) == 0 || atomic_dec_if_positive(&filter->notif->requests) >= 0)
			break;
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	finish_wait(&filter->wqh, &wait);
	return ret;
}

// Hands the oldest call that has not been received to the supervisor and marks it sent. The record
// is built in a local under the lock and copied out afterwards, so a slow or faulting user page
// does not hold up the tasks that need the lock.
static long seccomp_notify_recv(struct seccomp_filter_node *filter, void __user *buf)
{
	struct seccomp_pending_call *knotif = nullptr, *cur;
	struct seccomp_notice unotif;
	long ret;

	// A buffer with anything in it may be a newer, longer record.
	ret = check_zeroed_user(buf, sizeof(unotif));
	if (ret < 0)
		return ret;
	if (!ret)
		return -EINVAL;
	memset(&unotif, 0, sizeof(unotif));

	ret = seccomp_recv_wait_event(filter);
	if (ret < 0)
		return ret;

	mutex_lock(&filter->notify_lock);
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT) {
			knotif = cur;
			break;
		}
	}
	// A count does not guarantee a call: the task may have been interrupted and unlinked its
	// record, or the wait may have ended because the filter has no users left.
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	unotif.id = knotif->id;
	unotif.pid = (u32)task_pid_vnr(knotif->task);
	unotif.data = *knotif->data;
	knotif->state = SECCOMP_NOTIFY_SENT;
	seccomp_wake_pollers(filter, EPOLLOUT | EPOLLWRNORM);
	ret = 0;
out:
	mutex_unlock(&filter->notify_lock);

	if (ret == 0 && copy_to_user(buf, &unotif, sizeof(unotif))) {
		ret = -EFAULT;
		// The call goes back for another receiver.
		mutex_lock(&filter->notify_lock);
		// The lock was dropped for the copy, so the task may have gone and the old pointer may be
		// stale. If the id is no longer found there is nothing to hand back.
		knotif = find_notification(filter, unotif.id);
		if (knotif) {
			// A task in a killable sleep is woken so that it goes round its loop and sleeps
			// interruptibly again. This must be tested before the state is reset, since the test
			// depends on the sent state.
			if (seccomp_sleep_killable(filter, knotif))
				complete(&knotif->ready);
			knotif->state = SECCOMP_NOTIFY_INIT;
			atomic_inc(&filter->notif->requests);
			seccomp_wake_pollers(filter, EPOLLIN | EPOLLRDNORM);
		}
		mutex_unlock(&filter->notify_lock);
	}
	return ret;
}

// Stores the supervisor's answer in the held call and wakes its task. The state must be sent: a
// call that was not received yet, or was already answered, gives -EINPROGRESS, so a second answer
// cannot overwrite the first.
static long seccomp_notify_send(struct seccomp_filter_node *filter, void __user *buf)
{
	struct seccomp_notice_reply resp = {};
	struct seccomp_pending_call *knotif;
	long ret;

	if (copy_from_user(&resp, buf, sizeof(resp)))
		return -EFAULT;
	if (resp.flags & ~SECCOMP_USER_NOTIF_FLAG_CONTINUE)
		return -EINVAL;
	// Letting the call run leaves no room for a made-up result, so continue goes only with zero
	// error and val.
	if ((resp.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE) && (resp.error || resp.val))
		return -EINVAL;
	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	knotif = find_notification(filter, resp.id);
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
		goto out;
	}
	ret = 0;
	knotif->state = SECCOMP_NOTIFY_REPLIED;
	knotif->error = resp.error;
	knotif->val = (long)resp.val;
	knotif->flags = resp.flags;
	complete(&knotif->ready);
out:
	mutex_unlock(&filter->notify_lock);
	return ret;
}

// Tells the supervisor whether a call is still waiting for its answer. An id that was answered,
// interrupted or put back for another receiver gives -ENOENT. The reply describes the moment of
// the check, as the task may be interrupted right after the unlock.
static long seccomp_notify_id_valid(struct seccomp_filter_node *filter, void __user *buf)
{
	u64 id;
	long ret;

	if (copy_from_user(&id, buf, sizeof(id)))
		return -EFAULT;
	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	struct seccomp_pending_call *knotif = find_notification(filter, id);
	ret = (knotif && knotif->state == SECCOMP_NOTIFY_SENT) ? 0 : -ENOENT;
	mutex_unlock(&filter->notify_lock);
	return ret;
}

static long seccomp_notify_set_flags(struct seccomp_filter_node *filter, unsigned long flags)
{
	if (flags & ~(unsigned long)SECCOMP_USER_NOTIF_FD_SYNC_WAKE_UP)
		return -EINVAL;
	long ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	filter->notif->flags = (u32)flags;
	mutex_unlock(&filter->notify_lock);
	return 0;
}

// Asks the task that is held to install one of the supervisor's files, then waits for the outcome.
// The request sits on this stack and is linked into the call's list, so every way out must leave
// it unlinked. The result is the descriptor number or a negative error.
static long seccomp_notify_addfd(struct seccomp_filter_node *filter, void __user *uaddfd, unsigned int size)
{
	struct seccomp_notice_addfd addfd;
	struct seccomp_pending_call *knotif;
	struct seccomp_pending_addfd kaddfd;
	long ret;

	if (size < sizeof(addfd) || size >= 4096)
		return -EINVAL;
	if (copy_from_user(&addfd, uaddfd, sizeof(addfd)))
		return -EFAULT;
	// A newer, longer record is accepted while its extra bytes are zero.
	if (size > sizeof(addfd)) {
		int zero = check_zeroed_user((const u8 __user *)uaddfd + sizeof(addfd), size - sizeof(addfd));
		if (zero < 0)
			return zero;
		if (!zero)
			return -E2BIG;
	}
	if (addfd.newfd_flags & ~(u32)O_CLOEXEC)
		return -EINVAL;
	if (addfd.flags & ~(u32)(SECCOMP_ADDFD_FLAG_SETFD | SECCOMP_ADDFD_FLAG_SEND))
		return -EINVAL;
	// A target number makes sense only with the flag that asks for it. Without the flag the task
	// picks a free descriptor.
	if (addfd.newfd && !(addfd.flags & SECCOMP_ADDFD_FLAG_SETFD))
		return -EINVAL;

	// This reference keeps the file open while the request is pending, even if the supervisor
	// closes srcfd. It is dropped at out on every path from here.
	kaddfd.file = fget(addfd.srcfd);
	if (!kaddfd.file)
		return -EBADF;
	kaddfd.ioctl_flags = addfd.flags;
	kaddfd.flags = addfd.newfd_flags;
	kaddfd.setfd = addfd.flags & SECCOMP_ADDFD_FLAG_SETFD;
	kaddfd.fd = (int)addfd.newfd;
	kaddfd.ret = 0;
	init_completion(&kaddfd.completion);
	INIT_LIST_HEAD(&kaddfd.list);

	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		goto out;
	knotif = find_notification(filter, addfd.id);
	if (!knotif) {
		ret = -ENOENT;
		goto out_unlock;
	}
	if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
		goto out_unlock;
	}
	if (addfd.flags & SECCOMP_ADDFD_FLAG_SEND) {
		// One answer per call: a second sending request waits its turn elsewhere.
		if (!list_empty(&knotif->addfd)) {
			ret = -EBUSY;
			goto out_unlock;
		}
		// Marked as replied while the request is still queued, so that no other answer can slip
		// in. seccomp_handle_addfd puts the state back to sent if the install fails.
		knotif->state = SECCOMP_NOTIFY_REPLIED;
	}
	list_add(&kaddfd.list, &knotif->addfd);
	complete(&knotif->ready);
	mutex_unlock(&filter->notify_lock);

	ret = wait_for_completion_interruptible(&kaddfd.completion);
	if (ret == 0) {
		ret = kaddfd.ret;
		goto out;
	}
	// This lock is not interruptible although a signal has arrived: the request must be off the
	// list before its stack memory goes away.
	mutex_lock(&filter->notify_lock);
	// Taken by the task meanwhile: its result stands.
	if (list_empty(&kaddfd.list))
		ret = kaddfd.ret;
	else
		list_del(&kaddfd.list);
out_unlock:
	mutex_unlock(&filter->notify_lock);
out:
	fput(kaddfd.file);
	return ret;
}

// The size sits in 13 bits from bit 16 up: 0xC0180000 shifted right by 16 is 0xC018, and the mask
// leaves 0x18, a record of 24 bytes.
#define SECCOMP_IOC_SIZE(cmd) (((cmd) >> 16) & 0x1fff)
#define SECCOMP_IOC_NONE_BIT 0x20000000U

static long seccomp_listener_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct seccomp_filter_node *filter = (struct seccomp_filter_node *)file->private_data;
	void __user *buf = (void __user *)arg;

	switch (cmd) {
	case SECCOMP_IOCTL_NOTIF_RECV:
		return seccomp_notify_recv(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SEND:
		return seccomp_notify_send(filter, buf);
	case SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR:
	case SECCOMP_IOCTL_NOTIF_ID_VALID:
		return seccomp_notify_id_valid(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SET_FLAGS:
		return seccomp_notify_set_flags(filter, arg);
	}
	// The add request is extensible: its size field gives the record's length.
	if ((cmd & 0xffff) == (SECCOMP_IOCTL_NOTIF_ADDFD & 0xffff) && !(cmd & SECCOMP_IOC_NONE_BIT))
		return seccomp_notify_addfd(filter, buf, SECCOMP_IOC_SIZE(cmd));
	return -EINVAL;
}

// Readable means a call waits to be received, writable means one waits for an answer. If a signal
// interrupts the wait for the lock, the result is EPOLLERR alone. The hang-up bit matches the
// wake-up sent by seccomp_filter_orphan.
static __poll_t seccomp_listener_poll(struct file *file, struct poll_table_struct *poll_tab)
{
	struct seccomp_filter_node *filter = (struct seccomp_filter_node *)file->private_data;
	__poll_t ret = 0;
	struct seccomp_pending_call *cur;

	poll_wait(file, &filter->wqh, poll_tab);
	if (mutex_lock_interruptible(&filter->notify_lock) < 0)
		return EPOLLERR;
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT)
			ret |= EPOLLIN | EPOLLRDNORM;
		if (cur->state == SECCOMP_NOTIFY_SENT)
			ret |= EPOLLOUT | EPOLLWRNORM;
		if ((ret & EPOLLIN) && (ret & EPOLLOUT))
			break;
	}
	mutex_unlock(&filter->notify_lock);
	if (refcount_read(&filter->users) == 0)
		ret |= EPOLLHUP;
	return ret;
}

static const struct file_operations seccomp_listener_fops = {
	.poll = seccomp_listener_poll,
	.unlocked_ioctl = seccomp_listener_ioctl,
	.release = seccomp_listener_release,
};

// Creates the listener and the file that stands for it. notif must be ready before the file
// exists, as the file's operations use it without a null check. On failure the filter is left as
// it was, with notif null.
static struct file *seccomp_listener_init(struct seccomp_filter_node *filter)
{
	struct file *ret;

	filter->notif = (struct seccomp_listener *)kzalloc(sizeof(*filter->notif), GFP_KERNEL);
	if (!filter->notif)
		return (struct file *)ERR_PTR(-ENOMEM);
	// Ids start at a random value and count up, so calls made through one listener get different
	// ids until the counter wraps.
	filter->notif->next_id = get_random_u64();
	INIT_LIST_HEAD(&filter->notif->notifications);
	ret = anon_inode_getfile("seccomp notify", &seccomp_listener_fops, filter, O_RDWR);
	if (IS_ERR(ret)) {
		kfree(filter->notif);
		filter->notif = nullptr;
		return ret;
	}
	// The file holds its own reference on the filter.
	refcount_inc(&filter->refs);
	return ret;
}

// ---- Attaching ----

static bool seccomp_chain_has_listener(void)
{
	for (struct seccomp_filter_node *cur = current->seccomp.filter; cur; cur = cur->prev)
		if (cur->notif)
			return true;
	return false;
}

// Tells whether parent is part of child's chain; the same filter counts too. For a chain C, B, A a
// thread at A or B can move up to C, while a thread with a filter of its own cannot, as it would
// lose that filter.
static bool seccomp_is_ancestor(struct seccomp_filter_node *parent, struct seccomp_filter_node *child)
{
	if (parent == nullptr)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

// For filter mode the chain must be in place first: seccomp_run_filters answers a null chain with
// a warning and a kill.
static void seccomp_assign_mode(struct task_struct *task, int seccomp_mode, unsigned long flags)
{
	task->seccomp.mode = seccomp_mode;
	// The speculation mitigation has nothing to switch in this build.
	(void)flags;
	set_tsk_thread_flag(task, _TIF_SECCOMP);
}

// The other threads that cannot take the caller's chain: 0, or the first one's id.
static pid_t seccomp_can_sync_threads(void)
{
	struct task_struct *thread;
	struct task_struct *caller = current;

	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED ||
		    (thread->seccomp.mode == SECCOMP_MODE_FILTER &&
		     seccomp_is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		// A thread that has no id in the caller's pid namespace gives 0, which would read as
		// success, so an error is returned instead.
		pid_t failed = task_pid_vnr(thread);
		return failed ? failed : -ESRCH;
	}
	return 0;
}

static void seccomp_sync_threads(unsigned long flags)
{
	struct task_struct *thread;
	struct task_struct *caller = current;

	for_each_thread(caller, thread) {
		if (thread == caller)
			continue;
		// Every sibling takes its own reference and user on the caller's newest filter, then gives
		// up those on its old chain. Nothing here can fail: seccomp_can_sync_threads has to be
		// passed first, under the same siglock.
		seccomp_filter_get(caller);
		seccomp_filter_orphan(thread->seccomp.filter);
		seccomp_filter_put(thread->seccomp.filter);
		thread->seccomp.filter = caller->seccomp.filter;
		atomic_set(&thread->seccomp.filter_count, atomic_read(&caller->seccomp.filter_count));
		// A sibling without the bit could otherwise gain privileges at exec.
		if (test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &caller->atomic_flags))
			set_bit(TASK_ATOMIC_NO_NEW_PRIVS, &thread->atomic_flags);
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_assign_mode(thread, SECCOMP_MODE_FILTER, flags);
	}
}

// The bound counts the instructions as written, not the longer form they run in.
static unsigned long seccomp_filter_len(const struct seccomp_filter_node *f) { return f->prog->classic->len; }

// Puts filter at the head of the current chain; the caller holds siglock. Returns 0, a negative
// error or, for a failed sync, the positive id of the thread in the way. The checks that can fail
// come before the first change, so a refused filter leaves the tasks untouched.
static long seccomp_attach_filter(unsigned int flags, struct seccomp_filter_node *filter)
{
	// The new filter counts without the extra 4. Ten instructions on top of filters of 100 and 50
	// give 10 + 104 + 54 = 168.
	unsigned long total_insns = seccomp_filter_len(filter);
	for (struct seccomp_filter_node *walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += seccomp_filter_len(walker) + 4;
	// Long chains are slow for every call: the bound counts 4 per filter.
	if (total_insns > 8 * BPF_MAXINSNS)
		return -ENOMEM;

	if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
		pid_t ret = seccomp_can_sync_threads();
		if (ret) {
			if (flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH)
				return -ESRCH;
			return ret;
		}
	}
	if (flags & SECCOMP_FILTER_FLAG_LOG)
		filter->log = true;
	if (flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV)
		filter->wait_killable_recv = true;
	// The counts the task held on the old head now belong to the new filter through prev, so
	// neither refs nor users changes.
	filter->prev = current->seccomp.filter;
	// Needs prev for the older bitmap, and must be done before the filter becomes visible in the
	// chain.
	seccomp_cache_prepare(filter);
	current->seccomp.filter = filter;
	atomic_inc(&current->seccomp.filter_count);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_sync_threads(flags);
	return 0;
}

static struct seccomp_filter_node *seccomp_prepare_user_filter(const char __user *user_filter)
{
	struct sock_fprog fprog;
	struct seccomp_filter_node *sfilter;

	if (copy_from_user(&fprog, user_filter, sizeof(fprog)))
		return (struct seccomp_filter_node *)ERR_PTR(-EFAULT);
	if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return (struct seccomp_filter_node *)ERR_PTR(-EINVAL);
	// Without this a filter could make a set-id program fail in ways it
	// does not expect.
	if (!test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &current->atomic_flags) &&
	    !ns_capable_noaudit(current_user_ns(), CAP_SYS_ADMIN))
		return (struct seccomp_filter_node *)ERR_PTR(-EACCES);
	// Zeroed memory gives a filter without prev, listener or flags, which the code further on
	// relies on.
	sfilter = (struct seccomp_filter_node *)kzalloc(sizeof(*sfilter), GFP_KERNEL);
	if (!sfilter)
		return (struct seccomp_filter_node *)ERR_PTR(-ENOMEM);
	mutex_init(&sfilter->notify_lock);
	// The classic form must stay with the program: seccomp_cache_prepare simulates it and
	// seccomp_filter_len takes its length from it.
	int ret = bpf_prog_create_from_user(&sfilter->prog, &fprog, seccomp_check_insns, true);
	if (ret < 0) {
		kfree(sfilter);
		return (struct seccomp_filter_node *)ERR_PTR(ret);
	}
	// One reference and one user stand for the task that will attach the filter.
	refcount_set(&sfilter->refs, 1);
	refcount_set(&sfilter->users, 1);
	init_waitqueue_head(&sfilter->wqh);
	return sfilter;
}

// A mode can be entered from disabled or repeated, but not exchanged: strict and filter mode
// exclude each other, and a dead task cannot get out of its state. The caller holds siglock, so
// the answer stays valid until the mode is set.
static bool seccomp_may_assign_mode(int seccomp_mode)
{
	return current->seccomp.mode == 0 || current->seccomp.mode == seccomp_mode;
}

static long seccomp_set_mode_strict(void)
{
	long ret = -EINVAL;
	spin_lock_irq(&current->sighand->siglock);
	if (seccomp_may_assign_mode(SECCOMP_MODE_STRICT)) {
		seccomp_assign_mode(current, SECCOMP_MODE_STRICT, 0);
		ret = 0;
	}
	spin_unlock_irq(&current->sighand->siglock);
	return ret;
}

// Work that may sleep, such as copying, allocating and opening the listener, is done before the
// spinlock is taken. On success the result is 0 or the listener's descriptor.
static long seccomp_set_mode_filter(unsigned int flags, const char __user *filter)
{
	struct seccomp_filter_node *prepared;
	long ret = -EINVAL;
	int listener = -1;
	struct file *listener_f = nullptr;

	if (flags & ~(unsigned int)SECCOMP_FILTER_FLAG_MASK)
		return -EINVAL;
	// A thread id as the result would be ambiguous with a listener descriptor.
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) &&
	    !(flags & SECCOMP_FILTER_FLAG_TSYNC_ESRCH))
		return -EINVAL;
	if ((flags & SECCOMP_FILTER_FLAG_WAIT_KILLABLE_RECV) && !(flags & SECCOMP_FILTER_FLAG_NEW_LISTENER))
		return -EINVAL;

	prepared = seccomp_prepare_user_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);

	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		// The number is reserved before the filter is attached, because attaching cannot be undone
		// and nothing after it may fail.
		listener = get_unused_fd_flags(O_CLOEXEC);
		if (listener < 0) {
			ret = listener;
			goto out_free;
		}
		listener_f = seccomp_listener_init(prepared);
		if (IS_ERR(listener_f)) {
			put_unused_fd((unsigned int)listener);
			ret = PTR_ERR(listener_f);
			goto out_free;
		}
	}

	// Keeps sibling threads from changing credentials through exec while the chain is spread to
	// them. It is a sleeping lock, so it is taken before siglock and released after it.
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && mutex_lock_killable(&current->signal->cred_guard_mutex)) {
		ret = -EINVAL;
		goto out_put_fd;
	}

	spin_lock_irq(&current->sighand->siglock);
	if (!seccomp_may_assign_mode(SECCOMP_MODE_FILTER)) {
		ret = -EINVAL;
		goto out;
	}
	// A chain can have one listener at most. The test is made under siglock, since a sibling's
	// sync could replace this task's chain before that.
	if (listener_f && seccomp_chain_has_listener()) {
		ret = -EBUSY;
		goto out;
	}
	ret = seccomp_attach_filter(flags, prepared);
	if (ret)
		goto out;
	// The chain owns it now.
	prepared = nullptr;
	// Follows the attach, so the task does not enter filter mode without a filter.
	seccomp_assign_mode(current, SECCOMP_MODE_FILTER, flags);
out:
	spin_unlock_irq(&current->sighand->siglock);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		mutex_unlock(&current->signal->cred_guard_mutex);
out_put_fd:
	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		if (ret) {
			// The file's release must not touch the filter freed below.
			listener_f->private_data = nullptr;
			fput(listener_f);
			put_unused_fd((unsigned int)listener);
			seccomp_listener_detach(prepared);
		} else {
			// Installing comes last: from here on other threads can use or close the descriptor.
			fd_install((unsigned int)listener, listener_f);
			ret = listener;
		}
	}
out_free:
	// Frees directly without looking at the counts. That fits a filter that did not reach a chain:
	// the file's pointer to it was cleared above, and no task has it.
	seccomp_filter_free(prepared);
	return ret;
}

static long seccomp_get_action_avail(const char __user *uaction)
{
	u32 action;
	if (copy_from_user(&action, uaction, sizeof(action)))
		return -EFAULT;
	// The full word is compared, so a known action with data bits added is reported as
	// unsupported.
	switch (action) {
	case SECCOMP_RET_KILL_PROCESS:
	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_TRAP:
	case SECCOMP_RET_ERRNO:
	case SECCOMP_RET_USER_NOTIF:
	case SECCOMP_RET_TRACE:
	case SECCOMP_RET_LOG:
	case SECCOMP_RET_ALLOW:
		return 0;
	default:
		return -EOPNOTSUPP;
	}
}

// Lets a supervisor size its buffers for the records this kernel uses, which may be longer than
// the ones it was built with.
static long seccomp_get_notif_sizes(void __user *usizes)
{
	struct seccomp_notice_sizes sizes = {
		sizeof(struct seccomp_notice),
		sizeof(struct seccomp_notice_reply),
		sizeof(struct seccomp_call_info),
	};
	return copy_to_user(usizes, &sizes, sizeof(sizes)) ? -EFAULT : 0;
}

// Common dispatcher for the system call and for prctl. Operations without flags refuse a non-zero
// value, which keeps those bits free for later use.
long seccomp_do_call(unsigned int op, unsigned int flags, void __user *uargs)
{
	switch (op) {
	case SECCOMP_SET_MODE_STRICT:
		if (flags != 0 || uargs != nullptr)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SECCOMP_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, (const char __user *)uargs);
	case SECCOMP_GET_ACTION_AVAIL:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_action_avail((const char __user *)uargs);
	case SECCOMP_GET_NOTIF_SIZES:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_notif_sizes(uargs);
	default:
		return -EINVAL;
	}
}

long seccomp_syscall(unsigned int op, unsigned int flags, void __user *uargs)
{
	return seccomp_do_call(op, flags, uargs);
}

long sys_seccomp(struct pt_regs *regs)
{
	return seccomp_syscall((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], (void __user *)regs->gpr[5]);
}

long seccomp_prctl_set(unsigned long seccomp_mode, void __user *filter)
{
	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		// The pointer was never looked at for strict mode.
		return seccomp_do_call(SECCOMP_SET_MODE_STRICT, 0, nullptr);
	case SECCOMP_MODE_FILTER:
		return seccomp_do_call(SECCOMP_SET_MODE_FILTER, 0, filter);
	default:
		return -EINVAL;
	}
}

// ---- Sysctls ----

static const struct {
	// The table's order is the order in which names are printed when the mask is read.
	u32 bit;
	const char *name;
} seccomp_log_names[] = {
	{SECCOMP_LOG_KILL_PROCESS, "kill_process"},
	{SECCOMP_LOG_KILL_THREAD, "kill_thread"},
	{SECCOMP_LOG_TRAP, "trap"},
	{SECCOMP_LOG_ERRNO, "errno"},
	{SECCOMP_LOG_USER_NOTIF, "user_notif"},
	{SECCOMP_LOG_TRACE, "trace"},
	{SECCOMP_LOG_LOG, "log"},
	{SECCOMP_LOG_ALLOW, "allow"},
};

// Serves as the text of the read-only entry, and its size is used for the name buffers below. It
// must therefore list every name in the table, separated by single blanks.
static char seccomp_actions_avail[] = "kill_process kill_thread trap errno user_notif trace log allow";
// The names and blanks take 62 characters and the terminator one more. A change to the text fails
// the build until this number is looked at again.
static_assert(sizeof(seccomp_actions_avail) == 63);

u32 seccomp_actions_logged = SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_KILL_THREAD | SECCOMP_LOG_TRAP |
			     SECCOMP_LOG_ERRNO | SECCOMP_LOG_USER_NOTIF | SECCOMP_LOG_TRACE | SECCOMP_LOG_LOG;

// Writes the names of the set bits into names, with sep between them. Returns false if they do not
// fit; the buffer then holds the names that did, still terminated. size must be at least 1 for the
// terminator.
static bool seccomp_names_from_actions_logged(char *names, size_t size, u32 actions_logged, const char *sep)
{
	bool append_sep = false;
	size_t used = 0;
	names[0] = '\0';
	for (const auto &cur : seccomp_log_names) {
		if (!(actions_logged & cur.bit))
			continue;
		size_t need = (append_sep ? strlen(sep) : 0) + strlen(cur.name);
		// The comparison keeps one byte for the terminator. With size 63 and 56 bytes used, a
		// blank and "allow" need 6 more: 62 is below 63, so they just fit.
		if (used + need >= size)
			return false;
		if (append_sep) {
			memcpy(names + used, sep, strlen(sep));
			used += strlen(sep);
		} else {
			append_sep = true;
		}
		memcpy(names + used, cur.name, strlen(cur.name));
		used += strlen(cur.name);
		names[used] = '\0';
	}
	return true;
}

static bool seccomp_action_logged_from_name(u32 *action_logged, const char *name)
{
	for (const auto &cur : seccomp_log_names) {
		if (!strcmp(cur.name, name)) {
			*action_logged = cur.bit;
			return true;
		}
	}
	return false;
}

// Turns a list of names into a mask and cuts up the string in place. "trap log" gives two bits,
// and a blank at the very end is accepted. One unknown name fails the whole list, and so do two
// blanks in a row, since the empty name between them matches nothing.
static bool seccomp_actions_logged_from_names(u32 *actions_logged, char *names)
{
	*actions_logged = 0;
	// Words split at single blanks; the first empty word ends the list.
	while (names && *names) {
		char *name = names;
		char *blank = strchr(names, ' ');
		if (blank) {
			*blank = '\0';
			names = blank + 1;
		} else {
			names = nullptr;
		}
		u32 action_logged = 0;
		if (!seccomp_action_logged_from_name(&action_logged, name))
			return false;
		*actions_logged |= action_logged;
	}
	return true;
}

static int seccomp_actions_logged_read(void *buffer, size_t *lenp, loff_t *ppos)
{
	char names[sizeof(seccomp_actions_avail)];
	struct ctl_table table;

	memset(names, 0, sizeof(names));
	if (!seccomp_names_from_actions_logged(names, sizeof(names), seccomp_actions_logged, " "))
		return -EINVAL;
	// A temporary table lets proc_dostring work on the local text, as the setting itself is kept
	// as a mask and not as a string.
	memset(&table, 0, sizeof(table));
	table.data = names;
	table.maxlen = sizeof(names);
	return proc_dostring(&table, 0, buffer, lenp, ppos);
}

static int seccomp_actions_logged_write(void *buffer, size_t *lenp, loff_t *ppos)
{
	char names[sizeof(seccomp_actions_avail)];
	struct ctl_table table;
	u32 actions_logged;

	// Checked in addition to the file's mode, which would let its owner write without the
	// capability.
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(names, 0, sizeof(names));
	memset(&table, 0, sizeof(table));
	table.data = names;
	table.maxlen = sizeof(names);
	int ret = proc_dostring(&table, 1, buffer, lenp, ppos);
	if (ret)
		return ret;
	if (!seccomp_actions_logged_from_names(&actions_logged, (char *)table.data))
		return -EINVAL;
	// Logging every allowed call would drown everything else.
	if (actions_logged & SECCOMP_LOG_ALLOW)
		return -EINVAL;
	// Stored only after the whole list has been accepted, so a refused write leaves the old mask
	// in force.
	seccomp_actions_logged = actions_logged;
	return 0;
}

static int seccomp_logged_actions_sysctl(const struct ctl_table *ro_table, int write, void *buffer, size_t *lenp,
					 loff_t *ppos)
{
	if (write)
		return seccomp_actions_logged_write(buffer, lenp, ppos);
	return seccomp_actions_logged_read(buffer, lenp, ppos);
}

// The first entry is served straight from its string. The second has no data pointer, because its
// handler builds or parses the text on each access.
struct ctl_table seccomp_sysctl_table[2] = {
	{
		.procname = "actions_avail",
		.data = seccomp_actions_avail,
		.maxlen = sizeof(seccomp_actions_avail),
		.mode = 0444,
		.proc_handler = proc_dostring,
	},
	{
		.procname = "actions_logged",
		.mode = 0644,
		.proc_handler = seccomp_logged_actions_sysctl,
	},
};

int seccomp_sysctl_init(void)
{
	register_sysctl_init("kernel/seccomp", seccomp_sysctl_table, "seccomp_sysctl_table",
			     ARRAY_SIZE(seccomp_sysctl_table));
	return 0;
}
device_initcall(seccomp_sysctl_init);
