// timerfd: one timer behind a file, read as a count of expiries. The
// expiry callback only counts and wakes; a periodic timer stays stopped
// until the next read or query forwards it past now, counting the periods
// that passed unobserved. Wall-clock timers that asked to hear of clock
// sets sit on a list the clock-set path walks under RCU.
#include <zelvo/timerfd.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/capability.h>
#include <zelvo/timekeeping.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/workqueue.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

static LIST_HEAD(cancel_list);
static DEFINE_SPINLOCK(cancel_list_lock);

static bool timerfd_is_alarm(const struct timerfd_context *ctx)
{
	return ctx->clockid == CLOCK_REALTIME_ALARM || ctx->clockid == CLOCK_BOOTTIME_ALARM;
}

static ktime_t timerfd_mono_to_real_offset(void) { return ktime_mono_to_real(0); }

// Counts an expiry and wakes readers; the timer stays stopped.
static void timerfd_triggered(struct timerfd_context *ctx)
{
	unsigned long flags;

	spin_lock_irqsave(&ctx->wqh.lock, flags);
	ctx->expired = 1;
	ctx->ticks++;
	wake_up_locked_poll(&ctx->wqh, EPOLLIN);
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
}

static enum hrtimer_restart timerfd_tmrproc(struct hrtimer *htmr)
{
	timerfd_triggered(container_of(htmr, struct timerfd_context, timer.hr));
	return HRTIMER_NORESTART;
}

static enum alarmtimer_restart timerfd_alarmproc(struct alarm *alarm, ktime_t now)
{
	(void)now;
	timerfd_triggered(container_of(alarm, struct timerfd_context, timer.alarm));
	return ALARMTIMER_NORESTART;
}

void timerfd_clock_changed(void)
{
	struct timerfd_context *ctx;
	unsigned long flags;
	ktime_t moffs = timerfd_mono_to_real_offset();

	rcu_read_lock();
	list_for_each_entry_rcu(ctx, &cancel_list, cancel_link) {
		if (!ctx->on_cancel_list)
			continue;
		spin_lock_irqsave(&ctx->wqh.lock, flags);
		if (ctx->real_offset != moffs) {
			ctx->real_offset = KTIME_MAX;
			ctx->ticks++;
			wake_up_locked_poll(&ctx->wqh, EPOLLIN);
		}
		spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	}
	rcu_read_unlock();
}

static void timerfd_recheck_work(struct work_struct *work)
{
	(void)work;
	timerfd_clock_changed();
}

static DECLARE_WORK(timerfd_recheck_item, timerfd_recheck_work);

void timerfd_schedule_recheck(void) { schedule_work(&timerfd_recheck_item); }

static void timerfd_remove_cancel(struct timerfd_context *ctx)
{
	spin_lock(&ctx->cancel_lock);
	if (ctx->on_cancel_list) {
		ctx->on_cancel_list = false;
		spin_lock(&cancel_list_lock);
		list_del_rcu(&ctx->cancel_link);
		spin_unlock(&cancel_list_lock);
	}
	spin_unlock(&ctx->cancel_lock);
}

static bool timerfd_canceled(struct timerfd_context *ctx)
{
	if (!ctx->on_cancel_list || ctx->real_offset != KTIME_MAX)
		return false;
	ctx->real_offset = timerfd_mono_to_real_offset();
	return true;
}

static void timerfd_setup_cancel(struct timerfd_context *ctx, int flags)
{
	spin_lock(&ctx->cancel_lock);
	if ((ctx->clockid == CLOCK_REALTIME || ctx->clockid == CLOCK_REALTIME_ALARM) &&
	    (flags & TFD_TIMER_ABSTIME) && (flags & TFD_TIMER_CANCEL_ON_SET)) {
		if (!ctx->on_cancel_list) {
			ctx->on_cancel_list = true;
			spin_lock(&cancel_list_lock);
			list_add_rcu(&ctx->cancel_link, &cancel_list);
			spin_unlock(&cancel_list_lock);
		}
	} else if (ctx->on_cancel_list) {
		ctx->on_cancel_list = false;
		spin_lock(&cancel_list_lock);
		list_del_rcu(&ctx->cancel_link);
		spin_unlock(&cancel_list_lock);
	}
	spin_unlock(&ctx->cancel_lock);
}

// The time left on the timer by its own clock, never below 0.
static ktime_t timerfd_get_remaining(struct timerfd_context *ctx)
{
	ktime_t remaining;

	if (timerfd_is_alarm(ctx))
		remaining = alarm_expires_remaining(&ctx->timer.alarm);
	else
		remaining = hrtimer_get_remaining(&ctx->timer.hr);
	return remaining < 0 ? 0 : remaining;
}

// Moves a fired periodic timer past now by whole periods: their number.
static u64 timerfd_forward(struct timerfd_context *ctx)
{
	if (timerfd_is_alarm(ctx))
		return alarm_forward_now(&ctx->timer.alarm, ctx->interval);
	return hrtimer_forward(&ctx->timer.hr, hrtimer_cb_get_time(&ctx->timer.hr), ctx->interval);
}

static void timerfd_restart(struct timerfd_context *ctx)
{
	if (timerfd_is_alarm(ctx))
		alarm_restart(&ctx->timer.alarm);
	else
		hrtimer_start_expires(&ctx->timer.hr, HRTIMER_MODE_ABS);
}

// With the lock held: a fired periodic timer forwarded and restarted,
// the periods it missed after the one already counted added.
static void timerfd_catch_up(struct timerfd_context *ctx)
{
	if (ctx->expired && ctx->interval) {
		ctx->ticks += timerfd_forward(ctx) - 1;
		timerfd_restart(ctx);
	}
	ctx->expired = 0;
}

static int timerfd_setup(struct timerfd_context *ctx, int flags, const struct itimerspec64 *ktmr)
{
	bool abs = flags & TFD_TIMER_ABSTIME;
	enum hrtimer_mode htmode = abs ? HRTIMER_MODE_ABS : HRTIMER_MODE_REL;
	ktime_t texp = timespec64_to_ktime(ktmr->it_value);

	ctx->expired = 0;
	ctx->ticks = 0;
	ctx->interval = timespec64_to_ktime(ktmr->it_interval);

	if (timerfd_is_alarm(ctx)) {
		alarm_init(&ctx->timer.alarm, ctx->clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
		ctx->timer.alarm.node.expires = 0;
	} else {
		hrtimer_init(&ctx->timer.hr, ctx->clockid, htmode);
		hrtimer_set_expires(&ctx->timer.hr, texp);
		ctx->timer.hr.function = timerfd_tmrproc;
	}

	if (texp != 0) {
		if (timerfd_is_alarm(ctx)) {
			if (abs)
				alarm_start(&ctx->timer.alarm, texp);
			else
				alarm_start_relative(&ctx->timer.alarm, texp);
		} else {
			hrtimer_start(&ctx->timer.hr, texp, htmode);
		}
		// The clock was set since the last report: the new setting stands,
		// but the caller hears of the set.
		if (timerfd_canceled(ctx))
			return -ECANCELED;
	}
	ctx->settime_flags = (u16)(flags & TFD_SETTIME_FLAGS);
	return 0;
}

static int timerfd_try_cancel(struct timerfd_context *ctx)
{
	if (timerfd_is_alarm(ctx))
		return alarm_try_to_cancel(&ctx->timer.alarm);
	return hrtimer_try_to_cancel(&ctx->timer.hr);
}

static int timerfd_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct timerfd_context *ctx = (struct timerfd_context *)file->private_data;

	timerfd_remove_cancel(ctx);
	if (timerfd_is_alarm(ctx))
		alarm_cancel(&ctx->timer.alarm);
	else
		hrtimer_cancel(&ctx->timer.hr);
	// The clock-set walk may still be looking at it.
	kfree_rcu(ctx, rcu);
	return 0;
}

static __poll_t timerfd_poll(struct file *file, poll_table *wait)
{
	struct timerfd_context *ctx = (struct timerfd_context *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;

	poll_wait(file, &ctx->wqh, wait);
	spin_lock_irqsave(&ctx->wqh.lock, flags);
	if (ctx->ticks)
		events |= EPOLLIN;
	spin_unlock_irqrestore(&ctx->wqh.lock, flags);
	return events;
}

static ssize_t timerfd_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	struct timerfd_context *ctx = (struct timerfd_context *)file->private_data;
	struct wait_queue_entry wait;
	ssize_t res = 0;
	u64 ticks = 0;

	if (count < sizeof(ticks))
		return -EINVAL;
	spin_lock_irq(&ctx->wqh.lock);
	if (file->f_flags & O_NONBLOCK) {
		res = -EAGAIN;
	} else {
		init_waitqueue_entry(&wait, current);
		while (!ctx->ticks) {
			res = do_wait_intr_irq(&ctx->wqh, &wait);
			if (res)
				break;
		}
		__set_current_state(TASK_RUNNING);
		if (!list_empty(&wait.link))
			list_del_init(&wait.link);
	}

	// A clock set discards what was counted and is reported once.
	if (timerfd_canceled(ctx)) {
		ctx->ticks = 0;
		ctx->expired = 0;
		res = -ECANCELED;
	}

	if (ctx->ticks) {
		timerfd_catch_up(ctx);
		ticks = ctx->ticks;
		ctx->ticks = 0;
	}
	spin_unlock_irq(&ctx->wqh.lock);
	if (ticks) {
		__be64 v = cpu_to_be64(ticks);
		res = copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : (ssize_t)sizeof(v);
	}
	return res;
}

static void timerfd_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct timerfd_context *ctx = (struct timerfd_context *)file->private_data;
	struct timespec64 value, interval;

	spin_lock_irq(&ctx->wqh.lock);
	value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	interval = ktime_to_timespec64(ctx->interval);
	spin_unlock_irq(&ctx->wqh.lock);

	seq_printf(m,
		   "clockid: %d\nticks: %llu\nsettime flags: 0%o\nit_value: (%llu, %llu)\nit_interval: (%llu, %llu)\n",
		   ctx->clockid, (unsigned long long)ctx->ticks, ctx->settime_flags,
		   (unsigned long long)value.tv_sec, (unsigned long long)value.tv_nsec,
		   (unsigned long long)interval.tv_sec, (unsigned long long)interval.tv_nsec);
}

static const struct file_operations timerfd_fops = {
	.llseek = noop_llseek,
	.read = timerfd_read,
	.poll = timerfd_poll,
	.release = timerfd_release,
	.show_fdinfo = timerfd_show_fdinfo,
};

static int timerfd_fget(int fd, struct fd *f)
{
	*f = fdget((unsigned int)fd);
	if (fd_empty(*f))
		return -EBADF;
	if (fd_file(*f)->f_op != &timerfd_fops) {
		fdput(*f);
		return -EINVAL;
	}
	return 0;
}

static bool timerfd_clock_valid(int clockid)
{
	switch (clockid) {
	case CLOCK_REALTIME:
	case CLOCK_MONOTONIC:
	case CLOCK_BOOTTIME:
	case CLOCK_REALTIME_ALARM:
	case CLOCK_BOOTTIME_ALARM:
		return true;
	default:
		return false;
	}
}

static long do_timerfd_create(int clockid, int flags)
{
	struct timerfd_context *ctx;
	int ufd;

	if ((unsigned int)flags & ~(unsigned int)TFD_CREATE_FLAGS)
		return -EINVAL;
	if (!timerfd_clock_valid(clockid))
		return -EINVAL;
	if ((clockid == CLOCK_REALTIME_ALARM || clockid == CLOCK_BOOTTIME_ALARM) && !capable(CAP_WAKE_ALARM))
		return -EPERM;

	ctx = (struct timerfd_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	__init_waitqueue_head(&ctx->wqh, "&ctx->wqh", nullptr);
	spin_lock_init(&ctx->cancel_lock);
	INIT_LIST_HEAD(&ctx->cancel_link);
	ctx->clockid = clockid;
	if (timerfd_is_alarm(ctx)) {
		alarm_init(&ctx->timer.alarm, clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME,
			   timerfd_alarmproc);
	} else {
		hrtimer_init(&ctx->timer.hr, clockid, HRTIMER_MODE_ABS);
		ctx->timer.hr.function = timerfd_tmrproc;
	}
	ctx->real_offset = timerfd_mono_to_real_offset();

	ufd = anon_inode_getfd("[timerfd]", &timerfd_fops, ctx, O_RDWR | (flags & TFD_CREATE_FLAGS));
	if (ufd < 0)
		kfree(ctx);
	return ufd;
}

static int timerfd_set(int ufd, int flags, const struct itimerspec64 *new_value, struct itimerspec64 *old_value)
{
	struct timerfd_context *ctx;
	struct fd f;
	int ret;

	if ((unsigned int)flags & ~(unsigned int)TFD_SETTIME_FLAGS || !timespec64_valid(&new_value->it_value) ||
	    !timespec64_valid(&new_value->it_interval))
		return -EINVAL;
	ret = timerfd_fget(ufd, &f);
	if (ret)
		return ret;
	ctx = (struct timerfd_context *)fd_file(f)->private_data;
	if (timerfd_is_alarm(ctx) && !capable(CAP_WAKE_ALARM)) {
		fdput(f);
		return -EPERM;
	}

	timerfd_setup_cancel(ctx, flags);

	// A callback under way takes the lock itself: let it finish.
	for (;;) {
		spin_lock_irq(&ctx->wqh.lock);
		if (timerfd_try_cancel(ctx) >= 0)
			break;
		spin_unlock_irq(&ctx->wqh.lock);
		cpu_relax();
	}

	// The old setting as the caller would have read it: a fired periodic
	// timer is due one period on (its ticks are not counted here).
	if (ctx->expired && ctx->interval)
		timerfd_forward(ctx);
	old_value->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	old_value->it_interval = ktime_to_timespec64(ctx->interval);

	ret = timerfd_setup(ctx, flags, new_value);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return ret;
}

static int timerfd_get(int ufd, struct itimerspec64 *t)
{
	struct timerfd_context *ctx;
	struct fd f;
	int ret = timerfd_fget(ufd, &f);

	if (ret)
		return ret;
	ctx = (struct timerfd_context *)fd_file(f)->private_data;
	spin_lock_irq(&ctx->wqh.lock);
	timerfd_catch_up(ctx);
	t->it_value = ktime_to_timespec64(timerfd_get_remaining(ctx));
	t->it_interval = ktime_to_timespec64(ctx->interval);
	spin_unlock_irq(&ctx->wqh.lock);
	fdput(f);
	return 0;
}

long sys_timerfd_create(struct pt_regs *regs) { return do_timerfd_create((int)regs->gpr[3], (int)regs->gpr[4]); }

long sys_timerfd_settime(struct pt_regs *regs)
{
	struct itimerspec64 new_value, old_value;
	void __user *uold = (void __user *)regs->gpr[6];

	if (get_old_itimerspec32(&new_value, (const struct old_itimerspec32 __user *)regs->gpr[5]))
		return -EFAULT;
	int ret = timerfd_set((int)regs->gpr[3], (int)regs->gpr[4], &new_value, &old_value);
	if (!ret && uold && put_old_itimerspec32(&old_value, (struct old_itimerspec32 __user *)uold))
		return -EFAULT;
	return ret;
}

long sys_timerfd_settime64(struct pt_regs *regs)
{
	struct itimerspec64 new_value, old_value;
	void __user *uold = (void __user *)regs->gpr[6];

	if (get_itimerspec64(&new_value, (const struct __kernel_itimerspec __user *)regs->gpr[5]))
		return -EFAULT;
	int ret = timerfd_set((int)regs->gpr[3], (int)regs->gpr[4], &new_value, &old_value);
	if (!ret && uold && put_itimerspec64(&old_value, (struct __kernel_itimerspec __user *)uold))
		return -EFAULT;
	return ret;
}

long sys_timerfd_gettime(struct pt_regs *regs)
{
	struct itimerspec64 cur;
	int ret = timerfd_get((int)regs->gpr[3], &cur);

	if (!ret && put_old_itimerspec32(&cur, (struct old_itimerspec32 __user *)regs->gpr[4]))
		return -EFAULT;
	return ret;
}

long sys_timerfd_gettime64(struct pt_regs *regs)
{
	struct itimerspec64 cur;
	int ret = timerfd_get((int)regs->gpr[3], &cur);

	if (!ret && put_itimerspec64(&cur, (struct __kernel_itimerspec __user *)regs->gpr[4]))
		return -EFAULT;
	return ret;
}
