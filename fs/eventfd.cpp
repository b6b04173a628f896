// eventfd: a counter writers add to and readers take (all of it, or one
// at a time in semaphore mode). Every change is made under the wait
// queue's lock with interrupts disabled, so kernel code may signal from
// interrupts.
#include <zelvo/eventfd.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/idr.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/uio.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

// Lets user programs and kernel code signal each other through a 64-bit counter behind a file
// descriptor. Creation hangs a reference-counted context on an anonymous file; writes and kernel
// signals add to the count, reads take from it, and each side wakes the other through the one wait
// queue in the context. That queue's lock also guards the count, so testing it and going to sleep
// form one step. The file holds one reference and kernel users take more, so the context can
// outlive the file.
#define EVENTFD_MAX (~(u64)0)

static DEFINE_IDA(eventfd_ida);

// Runs on the last kref_put, and directly from eventfd_create when creation fails and nothing else
// can hold a reference. A negative id means none could be allocated, which creation tolerates, so
// there is nothing to hand back.
static void eventfd_free(struct kref *kref)
{
	struct eventfd_ctx *ctx = container_of(kref, struct eventfd_ctx, refcount);
	if (ctx->id >= 0)
		ida_free(&eventfd_ida, (unsigned int)ctx->id);
	kfree(ctx);
}

void eventfd_ctx_put(struct eventfd_ctx *ctx) { kref_put(&ctx->refcount, eventfd_free); }

// A wake-up with the lock held, marked so that a waiter's callback that
// signals an eventfd again on this stack is refused.
static void eventfd_wake_locked(struct eventfd_ctx *ctx, __poll_t key)
{
	current->in_eventfd_signal = true;
	wake_up_locked_poll(&ctx->wqh, key);
	current->in_eventfd_signal = false;
}

// Never waits for room as a write does: the sum is cut off at EVENTFD_MAX and the amount really
// added is returned. With the count 3 below the maximum, a signal of 5 adds 3. A nested call from
// a waiter's callback adds nothing and returns 0, since it could deadlock on a queue lock this
// stack already holds.
u64 eventfd_signal_masked(struct eventfd_ctx *ctx, u64 n, __poll_t mask)
{
	unsigned long flags;

	if (WARN_ON_ONCE(current->in_eventfd_signal))
		return 0;
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	current->in_eventfd_signal = true;
	if (EVENTFD_MAX - ctx->count < n)
		n = EVENTFD_MAX - ctx->count;
	ctx->count += n;
	if (waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLIN | mask);
	current->in_eventfd_signal = false;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return n;
}

u64 eventfd_signal(struct eventfd_ctx *ctx, u64 n) { return eventfd_signal_masked(ctx, n, 0); }

// The caller must hold the queue lock. A count of 5 gives 5 and leaves 0, or in semaphore mode
// gives 1 and leaves 4; a zero count gives 0 in both modes.
void eventfd_ctx_do_read(struct eventfd_ctx *ctx, u64 *cnt)
{
	*cnt = ((ctx->flags & EFD_SEMAPHORE) && ctx->count) ? 1 : ctx->count;
	ctx->count -= *cnt;
}

// Takes the count and unhooks a kernel waiter in one locked step, so no signal can slip in
// between. The entry is removed even when the count was zero and -EAGAIN is returned.
int eventfd_ctx_remove_wait_queue(struct eventfd_ctx *ctx, struct wait_queue_entry *wait, u64 *cnt)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	eventfd_ctx_do_read(ctx, cnt);
	list_del_init(&wait->link);
	if (*cnt != 0 && waitqueue_active(&ctx->wqh))
		wake_up_locked_poll(&ctx->wqh, EPOLLOUT);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return *cnt != 0 ? 0 : -EAGAIN;
}

static int eventfd_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	// Waiters in the kernel may hold references past the close; the hang-up event tells them the
	// file is going.
	wake_up_poll(&ctx->wqh, EPOLLHUP);
	eventfd_ctx_put(ctx);
	return 0;
}

static __poll_t eventfd_poll(struct file *file, poll_table *wait)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	__poll_t events = 0;

	poll_wait(file, &ctx->wqh, wait);
	// One read without the lock: a poller that will sleep registered
	// under the lock above, so a later change wakes it.
	u64 count = READ_ONCE(ctx->count);
	if (count > 0)
		events |= EPOLLIN;
	if (count == EVENTFD_MAX)
		events |= EPOLLERR;
	// Writable means that a write of 1 would not block. At EVENTFD_MAX - 1 it would, since writes
	// must stay below the maximum; the file is then readable only. A kernel signal can still reach
	// the maximum, which shows as EPOLLERR.
	if (EVENTFD_MAX - 1 > count)
		events |= EPOLLOUT;
	return events;
}

// Sleeps with the lock held around the test until cond holds: 0, or
// -ERESTARTSYS on a signal.
template <typename Cond> static int eventfd_wait_locked(struct eventfd_ctx *ctx, Cond cond)
{
	struct wait_queue_entry wait;
	int ret = 0;

	init_waitqueue_entry(&wait, current);
	while (!cond()) {
		ret = do_wait_intr_irq(&ctx->wqh, &wait);
		if (ret)
			break;
	}
	__set_current_state(TASK_RUNNING);
	// The entry can still be queued when the condition came true or a signal ended the wait. It
	// lives on this stack, so it must leave the queue before the return.
	if (!list_empty(&wait.link))
		list_del_init(&wait.link);
	return ret;
}

static ssize_t eventfd_read(struct kiocb *iocb, struct iov_iter *to)
{
	struct file *file = iocb->ki_filp;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	u64 ucnt = 0;

	if (iov_iter_count(to) < sizeof(ucnt))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (!ctx->count) {
		if ((file->f_flags & O_NONBLOCK) || (iocb->ki_flags & IOCB_NOWAIT)) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (eventfd_wait_locked(ctx, [&] { return ctx->count != 0; })) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -ERESTARTSYS;
		}
	}
	eventfd_ctx_do_read(ctx, &ucnt);
	if (waitqueue_active(&ctx->wqh))
		eventfd_wake_locked(ctx, EPOLLOUT);
	spin_unlock_irq(&ctx->wqh.lock);
	// Copying to user memory may fault and sleep, so it waits until the spinlock is dropped.
	__be64 v = cpu_to_be64(ucnt);
	if (_copy_to_iter(&v, sizeof(v), to) != sizeof(v))
		return -EFAULT;
	return sizeof(v);
}

static ssize_t eventfd_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	__be64 raw;

	if (count < sizeof(raw))
		return -EINVAL;
	if (copy_from_user(&raw, buf, sizeof(raw)))
		return -EFAULT;
	u64 ucnt = be64_to_cpu(raw);
	if (ucnt == EVENTFD_MAX)
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	// The strict comparison keeps written sums below EVENTFD_MAX: with room for 5, a write of 4
	// passes and one of 5 waits.
	if (!(EVENTFD_MAX - ctx->count > ucnt)) {
		if (file->f_flags & O_NONBLOCK) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -EAGAIN;
		}
		if (eventfd_wait_locked(ctx, [&] { return EVENTFD_MAX - ctx->count > ucnt; })) {
			spin_unlock_irq(&ctx->wqh.lock);
			return -ERESTARTSYS;
		}
	}
	ctx->count += ucnt;
	if (waitqueue_active(&ctx->wqh))
		eventfd_wake_locked(ctx, EPOLLIN);
	spin_unlock_irq(&ctx->wqh.lock);
	return sizeof(raw);
}

void eventfd_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)f->private_data;
	u64 cnt;

	spin_lock_irq(&ctx->wqh.lock);
	cnt = ctx->count;
	spin_unlock_irq(&ctx->wqh.lock);
	seq_printf(m, "eventfd-count: %16llx\n", (unsigned long long)cnt);
	seq_printf(m, "eventfd-id: %d\n", ctx->id);
	seq_printf(m, "eventfd-semaphore: %d\n", !!(ctx->flags & EFD_SEMAPHORE));
}

static const struct file_operations eventfd_fops = {
	.llseek = noop_llseek,
	.write = eventfd_write,
	.read_iter = eventfd_read,
	.poll = eventfd_poll,
	.release = eventfd_release,
	.show_fdinfo = eventfd_show_fdinfo,
};

struct file *eventfd_fget(int fd)
{
	struct file *file = fget((unsigned int)fd);
	if (!file)
		return (struct file *)ERR_PTR(-EBADF);
	// The operations table is what identifies an eventfd; private_data may be read as a context
	// only after this test.
	if (file->f_op != &eventfd_fops) {
		fput(file);
		return (struct file *)ERR_PTR(-EINVAL);
	}
	return file;
}

struct eventfd_ctx *eventfd_ctx_fileget(struct file *file)
{
	if (file->f_op != &eventfd_fops)
		return (struct eventfd_ctx *)ERR_PTR(-EINVAL);
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)file->private_data;
	kref_get(&ctx->refcount);
	return ctx;
}

struct eventfd_ctx *eventfd_ctx_fdget(int fd)
{
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return (struct eventfd_ctx *)ERR_PTR(-EBADF);
	struct eventfd_ctx *ctx = eventfd_ctx_fileget(fd_file(f));
	fdput(f);
	return ctx;
}

int eventfd_create(unsigned int count, int flags)
{
	if ((unsigned int)flags & ~(unsigned int)EFD_FLAGS_SET)
		return -EINVAL;
	struct eventfd_ctx *ctx = (struct eventfd_ctx *)kmalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	kref_init(&ctx->refcount);
	__init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
	ctx->count = count;
	ctx->flags = (unsigned int)flags;
	ctx->id = ida_alloc(&eventfd_ida, GFP_KERNEL);

	int fd = get_unused_fd_flags((unsigned int)(O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS)));
	if (fd < 0)
		goto err;
	{
		struct file *file =
			anon_inode_getfile("[eventfd]", &eventfd_fops, ctx, O_RDWR | (flags & EFD_SHARED_FCNTL_FLAGS));
		if (IS_ERR(file)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(file);
			goto err;
		}
		file->f_mode |= FMODE_NOWAIT;
		// Installing comes last: from here another thread can use or close the descriptor, so
		// neither file nor ctx is touched afterwards.
		fd_install((unsigned int)fd, file);
	}
	return fd;
err:
	eventfd_free(&ctx->refcount);
	return fd;
}

long sys_eventfd2(struct pt_regs *regs) { return eventfd_create((unsigned int)regs->gpr[3], (int)regs->gpr[4]); }

long sys_eventfd(struct pt_regs *regs) { return eventfd_create((unsigned int)regs->gpr[3], 0); }
