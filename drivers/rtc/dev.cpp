// The node /dev/rtcN of clocks 0 to 15: one opener at a time reads the
// events the clock posted (a 32-bit word: the kinds that happened and how
// many since the last read), polls for them or has them sent as SIGIO,
// and reads and sets the time and alarms through commands.
#include <uapi/poll.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/kdev_t.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rtc.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/uaccess.h>

// The region's first number; 0 while none is reserved.
static dev_t rtc_devt;

// Reserves RTC_NODE_MAX device numbers starting at minor 0, so that a clock's id can serve
// directly as its minor number in rtc_node_prepare.
int rtc_node_region_init(void)
{
	int err = alloc_chrdev_region(&rtc_devt, 0, RTC_NODE_MAX, "rtc");

	if (err) {
		pr_err("rtc_core: failed to allocate char dev region\n");
		// Zero is the value rtc_node_prepare tests for, so after a failure each clock is left
		// without a node number.
		rtc_devt = 0;
	}
	return err;
}

// The open file keeps the clock in private_data, where the other handlers find it. The clock is
// reached from the cdev embedded in it.
static int rtc_node_open(struct inode *inode, struct file *file)
{
	struct rtc_device *rtc = container_of(inode->i_special.i_cdev, struct rtc_device, node_cdev);

	// Test and set are one atomic step, so of two tasks opening at once just one gets in and the
	// other sees -EBUSY. The bit is held until rtc_node_release.
	if (test_and_set_bit(RTC_NODE_OPEN, &rtc->node_flags))
		return -EBUSY;
	file->private_data = rtc;
	// Events posted before this open are dropped, so the new reader's count starts from nothing.
	spin_lock_irq(&rtc->event_lock);
	rtc->event_word = 0;
	spin_unlock_irq(&rtc->event_lock);
	return 0;
}

// Sleeps until the event word is nonzero, then hands it over and starts a new count. A buffer
// under four bytes is refused, and a larger one still receives just four.
static ssize_t rtc_node_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	struct wait_queue_entry wait;
	u32 data = 0;
	ssize_t ret = 0;

	if (count < sizeof(data))
		return -EINVAL;
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&rtc->irq_queue, &wait);
	for (;;) {
		// Sleeping is declared before the word is looked at, so that an
		// event posted in between wakes this task.
		__set_current_state(TASK_INTERRUPTIBLE);
		// Taking the word and zeroing it under one hold of event_lock keeps an event posted in
		// between from being wiped out unseen.
		spin_lock_irq(&rtc->event_lock);
		data = (u32)rtc->event_word;
		rtc->event_word = 0;
		spin_unlock_irq(&rtc->event_lock);
		if (data)
			break;
		// Reached only with an empty word: waiting events are returned even to a non-blocking
		// reader or one with a signal pending.
		if (file->f_flags & O_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		schedule();
	}
	// Every way out of the loop leaves the task marked as sleeping. The wait entry lives on this
	// stack frame, so it must be off the queue before the function returns.
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&rtc->irq_queue, &wait);
	if (ret)
		return ret;
	if (copy_to_user(buf, &data, sizeof(data)))
		return -EFAULT;
	return sizeof(data);
}

static __poll_t rtc_node_poll(struct file *file, struct poll_table_struct *wait)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	// The caller is put on the queue before the word is examined, so an event arriving after the
	// test still wakes it. Polling leaves the word in place for the read that follows.
	poll_wait(file, &rtc->irq_queue, wait);
	return rtc->event_word ? EPOLLIN | EPOLLRDNORM : 0;
}

static int rtc_node_fasync(int fd, struct file *file, int on)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	return fasync_helper(fd, file, on, &rtc->async_list);
}

// A time of day within the next 24 hours, as an alarm left off: today's
// date, or tomorrow's when that time has passed today.
static int rtc_node_set_day_alarm(struct rtc_device *rtc, void __user *uarg)
{
	struct rtc_wake_alarm alarm = {};
	struct rtc_time now;

	if (copy_from_user(&alarm.time, uarg, sizeof(alarm.time)))
		return -EFAULT;
	// The caller's weekday, day of the year and daylight-saving fields are not used; -1 marks them
	// as unknown.
	alarm.time.tm_wday = -1;
	alarm.time.tm_yday = -1;
	alarm.time.tm_isdst = -1;
	int err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	time64_t now_secs = rtc_tm_to_time64(&now);
	alarm.time.tm_mday = now.tm_mday;
	alarm.time.tm_mon = now.tm_mon;
	alarm.time.tm_year = now.tm_year;
	// Checked once today's date is filled in, so what can still fail is the caller's time of day,
	// and the comparison below works on a valid time.
	err = rtc_valid_tm(&alarm.time);
	if (err)
		return err;
	// At 15:00 on 31 December, an alarm for 07:00 lies in the past, so the date is taken from now
	// plus 86400 seconds: 1 January of the next year. This is why month and year are copied along
	// with the day. A time equal to now stays on today's date.
	if (rtc_tm_to_time64(&alarm.time) < now_secs) {
		rtc_time64_to_tm(now_secs + 24 * 60 * 60, &now);
		alarm.time.tm_mday = now.tm_mday;
		alarm.time.tm_mon = now.tm_mon;
		alarm.time.tm_year = now.tm_year;
	}
	return rtc_set_alarm(rtc, &alarm);
}

// The parameter commands, under ops_lock. The correction is read and set
// through calls that take the lock themselves: those paths release it and
// report through *unlocked.
static int rtc_node_param_get(struct rtc_device *rtc, void __user *uarg, bool *unlocked)
{
	struct rtc_param_record param;
	int err;

	if (copy_from_user(&param, uarg, sizeof(param)))
		return -EFAULT;
	switch (param.number) {
	case RTC_PARAM_FEATURE_BITS:
		if (param.index)
			return -EINVAL;
		param.value = (u64)(unsigned long)rtc->features;
		break;
	case RTC_PARAM_CORRECTION: {
		long offset;

		// While the lock is released *unlocked is true, so the early return for a nonzero index
		// tells rtc_node_ioctl not to release it again. Past the call the lock is held once more,
		// and the later returns leave it to rtc_node_ioctl.
		mutex_unlock(&rtc->ops_lock);
		*unlocked = true;
		if (param.index)
			return -EINVAL;
		err = rtc_offset_get(rtc, &offset);
		mutex_lock(&rtc->ops_lock);
		*unlocked = false;
		if (err)
			return err;
		// Widened with its sign: a correction of -5 is stored as 0xfffffffffffffffb.
		param.value = (u64)(s64)offset;
		break;
	}
	default:
		// Unregistering clears ops under ops_lock, so the pointer tested here stays valid through
		// the call.
		if (!rtc->ops || !rtc->ops->param_get)
			return -EINVAL;
		err = rtc->ops->param_get(rtc->dev.parent, &param);
		if (err)
			return err;
		break;
	}
	if (copy_to_user(uarg, &param, sizeof(param)))
		return -EFAULT;
	return 0;
}

static int rtc_node_param_set(struct rtc_device *rtc, void __user *uarg, bool *unlocked)
{
	struct rtc_param_record param;

	if (copy_from_user(&param, uarg, sizeof(param)))
		return -EFAULT;
	switch (param.number) {
	// The feature bits can be read but not set.
	case RTC_PARAM_FEATURE_BITS:
		return -EINVAL;
	case RTC_PARAM_CORRECTION:
		// Unlike in rtc_node_param_get, the lock is not taken again, so *unlocked stays true on
		// both returns.
		mutex_unlock(&rtc->ops_lock);
		*unlocked = true;
		if (param.index)
			return -EINVAL;
		return rtc_offset_set(rtc, (long)(s32)param.value);
	default:
		if (!rtc->ops || !rtc->ops->param_set)
			return -EINVAL;
		return rtc->ops->param_set(rtc->dev.parent, &param);
	}
}

// Commands that call the clock's operations, which take ops_lock themselves.
static long rtc_node_clock_cmd(struct rtc_device *rtc, unsigned int cmd, void __user *uarg)
{
	struct rtc_wake_alarm alarm;
	struct rtc_time tm;
	int err;

	switch (cmd) {
	case RTC_CMD_ALARM_IRQ_ON:
		return rtc_alarm_irq_enable(rtc, 1);
	case RTC_CMD_ALARM_IRQ_OFF:
		return rtc_alarm_irq_enable(rtc, 0);
	case RTC_CMD_UPDATE_IRQ_ON:
		return rtc_update_irq_enable(rtc, 1);
	case RTC_CMD_UPDATE_IRQ_OFF:
		return rtc_update_irq_enable(rtc, 0);
	case RTC_CMD_SET_DAY_ALARM:
		return rtc_node_set_day_alarm(rtc, uarg);
	case RTC_CMD_READ_DAY_ALARM:
		err = rtc_read_alarm(rtc, &alarm);
		if (err)
			return err;
		// Just the time goes out; the enabled and pending fields are left to the wake alarm
		// command.
		return copy_to_user(uarg, &alarm.time, sizeof(alarm.time)) ? -EFAULT : 0;
	case RTC_CMD_READ_TIME:
		err = rtc_read_time(rtc, &tm);
		if (err)
			return err;
		return copy_to_user(uarg, &tm, sizeof(tm)) ? -EFAULT : 0;
	case RTC_CMD_SET_TIME:
		if (copy_from_user(&tm, uarg, sizeof(tm)))
			return -EFAULT;
		return rtc_set_time(rtc, &tm);
	case RTC_CMD_SET_WAKE_ALARM:
		if (copy_from_user(&alarm, uarg, sizeof(alarm)))
			return -EFAULT;
		return rtc_set_alarm(rtc, &alarm);
	// rtc_node_ioctl passes on a fixed list of commands, so this one alone is left for the
	// default.
	default: // RTC_CMD_READ_WAKE_ALARM
		err = rtc_read_alarm(rtc, &alarm);
		if (err)
			return err;
		return copy_to_user(uarg, &alarm, sizeof(alarm)) ? -EFAULT : 0;
	}
}

// Works in two passes under ops_lock: the first checks privileges, the second carries the command
// out.
static long rtc_node_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;
	void __user *uarg = (void __user *)arg;
	bool unlocked = false;
	long err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	switch (cmd) {
	case RTC_CMD_SET_EPOCH:
	case RTC_CMD_SET_TIME:
	case RTC_CMD_PARAM_SET:
		if (!capable(CAP_SYS_TIME))
			err = -EACCES;
		break;
	case RTC_CMD_SET_FREQ:
		// With the initial limit of 64, asking for 64 needs no privilege and 65 does. The
		// comparison is unsigned, so a negative argument counts as a huge rate.
		if (arg > (unsigned long)rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	case RTC_CMD_PERIODIC_ON:
		// The rate may have been set by the driver rather than through the node: the CMOS clock
		// can start at 1024, above the initial limit of 64, so switching it on is checked as well.
		if (rtc->periodic_freq > rtc->max_user_freq && !capable(CAP_SYS_RESOURCE))
			err = -EACCES;
		break;
	default:
		break;
	}
	if (err)
		goto out;

	switch (cmd) {
	case RTC_CMD_ALARM_IRQ_ON:
	case RTC_CMD_ALARM_IRQ_OFF:
	case RTC_CMD_UPDATE_IRQ_ON:
	case RTC_CMD_UPDATE_IRQ_OFF:
	case RTC_CMD_SET_DAY_ALARM:
	case RTC_CMD_READ_DAY_ALARM:
	case RTC_CMD_READ_TIME:
	case RTC_CMD_SET_TIME:
	case RTC_CMD_SET_WAKE_ALARM:
	case RTC_CMD_READ_WAKE_ALARM:
		// The called functions take ops_lock themselves and would deadlock if it were still held.
		// Returning directly skips the unlock at the end.
		mutex_unlock(&rtc->ops_lock);
		return rtc_node_clock_cmd(rtc, cmd, uarg);
	case RTC_CMD_PERIODIC_ON:
		err = rtc_set_periodic_state(rtc, 1);
		break;
	case RTC_CMD_PERIODIC_OFF:
		err = rtc_set_periodic_state(rtc, 0);
		break;
	case RTC_CMD_READ_FREQ: {
		u32 freq = (u32)rtc->periodic_freq;

		err = copy_to_user(uarg, &freq, sizeof(freq)) ? -EFAULT : 0;
		break;
	}
	case RTC_CMD_SET_FREQ:
		err = rtc_set_periodic_freq(rtc, (int)arg);
		break;
	case RTC_CMD_PARAM_GET:
		err = rtc_node_param_get(rtc, uarg, &unlocked);
		break;
	case RTC_CMD_PARAM_SET:
		err = rtc_node_param_set(rtc, uarg, &unlocked);
		break;
	default:
		// The epoch command too: no clock here keeps one.
		if (!rtc->ops || !rtc->ops->ioctl)
			err = -ENOTTY;
		else {
			err = rtc->ops->ioctl(rtc->dev.parent, cmd, arg);
			// A driver's answer for a command it does not know is turned into the error user
			// programs expect.
			if (err == -ENOIOCTLCMD)
				err = -ENOTTY;
		}
		break;
	}
out:
	if (!unlocked)
		mutex_unlock(&rtc->ops_lock);
	return err;
}

static int rtc_node_release(struct inode *inode, struct file *file)
{
	(void)inode;
	struct rtc_device *rtc = (struct rtc_device *)file->private_data;

	// Update and periodic events stop with their reader; the alarm stays.
	rtc_node_ioctl(file, RTC_CMD_UPDATE_IRQ_OFF, 0);
	rtc_update_irq_enable(rtc, 0);
	rtc_set_periodic_state(rtc, 0);
	// Cleared last, so that the next opener cannot get in while the previous one's events are
	// still being switched off.
	clear_bit(RTC_NODE_OPEN, &rtc->node_flags);
	return 0;
}

static const struct file_operations rtc_node_fops = {
	.owner = nullptr,
	.read = rtc_node_read,
	.poll = rtc_node_poll,
	.unlocked_ioctl = rtc_node_ioctl,
	.open = rtc_node_open,
	.release = rtc_node_release,
	.fasync = rtc_node_fasync,
};

// Must run after owner_module is set and before cdev_device_add, which needs the number and the
// cdev filled in here.
void rtc_node_prepare(struct rtc_device *rtc)
{
	// Ids from RTC_NODE_MAX up lie outside the reserved region; such a clock keeps a zero devt.
	if (!rtc_devt || rtc->id >= RTC_NODE_MAX)
		return;
	rtc->dev.devt = MKDEV(MAJOR(rtc_devt), (unsigned int)rtc->id);
	cdev_init(&rtc->node_cdev, &rtc_node_fops);
	// An open node thereby holds the clock driver's module in place.
	rtc->node_cdev.owner = rtc->owner_module;
}
