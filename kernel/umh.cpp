/*
 * User-mode helpers: programs the kernel starts on its own behalf (module
 * loading, uevents, orderly power-off). A request goes to an unbound
 * worker, which starts a user-mode task that execs the program with kernel
 * credentials; the caller waits for nothing, the exec or the exit. Helpers
 * are off until start-up can run programs and again from the start of a
 * restart, halt or power-off.
 */
#include <zelvo/umh.h>
#include <zelvo/binfmts.h>
#include <zelvo/capability.h>
#include <zelvo/completion.h>
#include <zelvo/cred.h>
#include <zelvo/errno.h>
#include <zelvo/fs_struct.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

static kernel_cap_t usermodehelper_bset = CAP_FULL_SET;
static kernel_cap_t usermodehelper_inheritable = CAP_FULL_SET;
static DEFINE_SPINLOCK(umh_sysctl_lock);
static DECLARE_RWSEM(umhelper_sem);

// Off until start-up says programs can run.
static enum umh_disable_depth usermodehelper_disabled = UMH_DISABLED;
static DECLARE_WAIT_QUEUE_HEAD(usermodehelper_disabled_waitq);
static atomic_t running_helpers = ATOMIC_INIT(0);
static DECLARE_WAIT_QUEUE_HEAD(running_helpers_waitq);

// At most this long a transition waits for running helpers.
#define RUNNING_HELPERS_TIMEOUT (5 * HZ)

static void call_usermodehelper_freeinfo(struct usermode_request *req)
{
	if (req->cleanup)
		req->cleanup(req);
	kfree(req);
}

static void umh_complete(struct usermode_request *req)
{
	// Exactly one side frees the request: whoever finds the completion gone.
	struct completion *comp = __atomic_exchange_n(&req->complete, (struct completion *)nullptr, __ATOMIC_ACQ_REL);
	if (comp)
		complete(comp);
	else
		call_usermodehelper_freeinfo(req);
}

static int umh_exec_child(void *data)
{
	struct usermode_request *req = (struct usermode_request *)data;
	struct cred *new_cred;
	int retval;

	signal_flush_handlers(current, true);
	if (current->fs)
		current->fs->umask = 0022;
	set_user_nice(current, 0);

	retval = -ENOMEM;
	new_cred = prepare_kernel_cred(current);
	if (!new_cred)
		goto out;
	spin_lock(&umh_sysctl_lock);
	new_cred->cap_bounding &= usermodehelper_bset;
	new_cred->cap_inheritable &= usermodehelper_inheritable;
	spin_unlock(&umh_sysctl_lock);
	if (req->init) {
		retval = req->init(req, new_cred);
		if (retval) {
			abort_creds(new_cred);
			goto out;
		}
	}
	commit_creds(new_cred);

	wait_for_initramfs();
	retval = kernel_exec_program(req->path, (const char *const *)req->argv, (const char *const *)req->envp);
out:
	req->retval = retval;
	// A caller waiting for the exit is completed by the worker instead.
	if (!(req->wait & UMH_WAIT_PROC))
		umh_complete(req);
	if (!retval)
		return 0;
	task_exit(0);
}

static void umh_exec_work(struct work_struct *work)
{
	struct usermode_request *req = container_of(work, struct usermode_request, work);
	pid_t pid;

	if (req->wait & UMH_WAIT_PROC) {
		// The worker waits for its own child, so it must not ignore SIGCHLD meanwhile.
		kernel_sigaction(SIGCHLD, SIGHANDLER_DEFAULT);
		pid = user_mode_thread_fork(umh_exec_child, req, SIGCHLD);
		if (pid < 0) {
			req->retval = pid;
		} else {
			// A failed exec stored its error; the child's exit status (0) must not hide it.
			int status = 0;
			task_wait_pid(pid, &status);
			if (!req->retval)
				req->retval = status;
		}
		kernel_sigaction(SIGCHLD, SIGHANDLER_IGNORE);
		umh_complete(req);
		return;
	}
	// kthreadd, the worker's parent, ignores SIGCHLD and so reaps the child.
	pid = user_mode_thread_fork(umh_exec_child, req, DUP_PARENT | SIGCHLD);
	if (pid < 0) {
		req->retval = pid;
		umh_complete(req);
	}
}

struct usermode_request *call_usermodehelper_setup(const char *path, char **argv, char **envp, gfp_t gfp_mask,
						    int (*init)(struct usermode_request *info, struct cred *new_cred),
						    void (*cleanup)(struct usermode_request *info), void *data)
{
	struct usermode_request *req = (struct usermode_request *)kzalloc(sizeof(*req), gfp_mask);
	if (!req)
		return nullptr;
	INIT_WORK(&req->work, umh_exec_work);
	req->path = path;
	req->argv = argv;
	req->envp = envp;
	req->init = init;
	req->cleanup = cleanup;
	req->data = data;
	return req;
}

static void helper_lock(void) { atomic_inc(&running_helpers); }

static void helper_unlock(void)
{
	if (atomic_dec_and_test(&running_helpers))
		wake_up(&running_helpers_waitq);
}

int call_usermodehelper_exec(struct usermode_request *req, int wait)
{
	DECLARE_COMPLETION_ONSTACK(done);
	int retval = 0;

	if (!req->path) {
		call_usermodehelper_freeinfo(req);
		return -EINVAL;
	}
	helper_lock();
	if (usermodehelper_disabled) {
		retval = -EBUSY;
		goto out;
	}
	// An empty path means the helper is switched off: nothing runs.
	if (!req->path[0])
		goto out;

	req->complete = (wait == UMH_NO_WAIT) ? nullptr : &done;
	req->wait = wait;
	queue_work(system_unbound_wq, &req->work);
	if (wait == UMH_NO_WAIT) {
		helper_unlock();
		return 0;
	}

	if (wait & UMH_KILLABLE) {
		retval = wait_for_completion_state(&done, TASK_KILLABLE | ((wait & UMH_FREEZABLE) ? TASK_FREEZABLE : 0));
		if (!retval)
			goto wait_done;
		// Killed: leave the request to the helper unless it is completing just now.
		if (__atomic_exchange_n(&req->complete, (struct completion *)nullptr, __ATOMIC_ACQ_REL)) {
			helper_unlock();
			return retval;
		}
	}
	wait_for_completion_state(&done, TASK_UNINTERRUPTIBLE | ((wait & UMH_FREEZABLE) ? TASK_FREEZABLE : 0));
wait_done:
	retval = req->retval;
out:
	call_usermodehelper_freeinfo(req);
	helper_unlock();
	return retval;
}

int call_usermodehelper(const char *path, char **argv, char **envp, int wait)
{
	gfp_t gfp_mask = (wait == UMH_NO_WAIT) ? GFP_ATOMIC : GFP_KERNEL;
	struct usermode_request *req = call_usermodehelper_setup(path, argv, envp, gfp_mask, nullptr, nullptr, nullptr);
	if (!req)
		return -ENOMEM;
	return call_usermodehelper_exec(req, wait);
}

/* ---- enabling and disabling ---- */

int usermodehelper_read_trylock(void)
{
	for (;;) {
		down_read(&umhelper_sem);
		enum umh_disable_depth state = usermodehelper_disabled;
		if (state == UMH_ENABLED)
			return 0;
		up_read(&umhelper_sem);
		if (state == UMH_DISABLED)
			return -EAGAIN;
		// Freezing: wait for the state to change, then look again.
		int err = wait_event_interruptible(usermodehelper_disabled_waitq,
						   READ_ONCE(usermodehelper_disabled) != UMH_FREEZING);
		if (err)
			return err;
	}
}

long usermodehelper_read_lock_wait(long timeout)
{
	if (timeout < 0)
		return -EINVAL;
	for (;;) {
		down_read(&umhelper_sem);
		if (usermodehelper_disabled == UMH_ENABLED)
			return timeout;
		up_read(&umhelper_sem);
		if (!timeout)
			return 0;
		timeout = wait_event_timeout(usermodehelper_disabled_waitq,
					     READ_ONCE(usermodehelper_disabled) == UMH_ENABLED, timeout);
		if (!timeout)
			return 0;
	}
}

void usermodehelper_read_unlock(void) { up_read(&umhelper_sem); }

void usermodehelper_set_state(enum umh_disable_depth depth)
{
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	wake_up(&usermodehelper_disabled_waitq);
	up_write(&umhelper_sem);
}

int usermodehelper_disable_depth(enum umh_disable_depth depth)
{
	if (!depth)
		return -EINVAL;
	down_write(&umhelper_sem);
	usermodehelper_disabled = depth;
	up_write(&umhelper_sem);

	// Helpers started before the switch may still be running: give them a moment.
	long left = wait_event_timeout(running_helpers_waitq, atomic_read(&running_helpers) == 0,
				       RUNNING_HELPERS_TIMEOUT);
	if (left)
		return 0;
	usermodehelper_set_state(UMH_ENABLED);
	return -EAGAIN;
}

int usermodehelper_disable(void) { return usermodehelper_disable_depth(UMH_DISABLED); }

/* ---- kernel/usermodehelper/{bset,inheritable} ---- */

static int umh_cap_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table t;
	unsigned long cap_array[2];
	kernel_cap_t new_cap, *cap;
	int err;

	if (write && (!capable(CAP_SETPCAP) || !capable(CAP_SYS_MODULE)))
		return -EPERM;
	cap = (kernel_cap_t *)table->data;
	spin_lock(&umh_sysctl_lock);
	new_cap = *cap;
	spin_unlock(&umh_sysctl_lock);

	// Two 32-bit halves, the low one first.
	cap_array[0] = (u32)new_cap;
	cap_array[1] = (u32)(new_cap >> 32);
	t = *table;
	t.data = &cap_array;
	t.maxlen = sizeof(cap_array);
	err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	new_cap = ((u64)cap_array[1] << 32) | cap_array[0];
	if (write) {
		// Bits can be taken away, never added.
		spin_lock(&umh_sysctl_lock);
		*cap &= new_cap;
		spin_unlock(&umh_sysctl_lock);
	}
	return 0;
}

static struct ctl_table usermodehelper_table[] = {
	{"bset", &usermodehelper_bset, 2 * sizeof(unsigned long), 0600, 0, umh_cap_sysctl, nullptr, nullptr, nullptr},
	{"inheritable", &usermodehelper_inheritable, 2 * sizeof(unsigned long), 0600, 0, umh_cap_sysctl, nullptr,
	 nullptr, nullptr},
};

int umh_sysctl_register(void)
{
	register_sysctl_sz("kernel/usermodehelper", usermodehelper_table, ARRAY_SIZE(usermodehelper_table));
	return 0;
}
early_initcall(umh_sysctl_register);
