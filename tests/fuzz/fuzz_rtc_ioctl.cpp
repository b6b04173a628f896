// The clock node's command dispatcher over any numbers and records, on a
// model chip with an alarm: each step of the input picks a command (one of
// the node's, or any 32-bit number), its argument value and the bytes of
// the user memory the argument points at, and may let time pass so that
// alarms, update and periodic events fire and the timer work runs.
//
// Input: steps of [selector, argument (4 bytes), length n, n bytes of user
// memory]. Selector bits 0-4: the command (31: the next 4 bytes are the
// number itself), bit 5: a read of the event word after the command, bits
// 6-7: seconds that pass after it (0 to 3).
//
// Invariants: every command answers 0 or a negative error number and
// leaves ops_lock free; every timer in the clock's queue is enabled and the
// alarm and update timers are enabled only there; the chip was never given
// an alarm at or before its own time, nor a time before 1970; the periodic
// frequency stays within 1 to 8192 Hz; closing the node stops update and
// periodic events; nothing outlives the input.
#include "fuzz.h"
#include "sim/rtc_chip.h"

#include <zelvo/device.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/rtc.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/uaccess.h>

void ktest_vfs_boot();
void ktest_run_tasks();

// What a close, a device's release or a grace period defers has run.
static void settle()
{
	for (int round = 0; round < 2; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

namespace {

const unsigned int commands[] = {
	RTC_CMD_ALARM_IRQ_ON, RTC_CMD_ALARM_IRQ_OFF,  RTC_CMD_UPDATE_IRQ_ON,   RTC_CMD_UPDATE_IRQ_OFF,
	RTC_CMD_PERIODIC_ON,  RTC_CMD_PERIODIC_OFF,   RTC_CMD_SET_DAY_ALARM,   RTC_CMD_READ_DAY_ALARM,
	RTC_CMD_READ_TIME,    RTC_CMD_SET_TIME,	      RTC_CMD_READ_FREQ,       RTC_CMD_SET_FREQ,
	RTC_CMD_SET_EPOCH,    RTC_CMD_SET_WAKE_ALARM, RTC_CMD_READ_WAKE_ALARM, RTC_CMD_PARAM_GET,
	RTC_CMD_PARAM_SET,
};
constexpr unsigned int nr_commands = sizeof(commands) / sizeof(commands[0]);

// 2026-03-01 12:00:00.
constexpr time64_t START = 1772366400;

void check_queue(struct rtc_device *rtc)
{
	bool alarm_queued = false, update_queued = false;
	for (struct timerqueue_node *n = timerqueue_getnext(&rtc->timer_queue); n; n = timerqueue_iterate_next(n)) {
		struct rtc_timer *t = container_of(n, struct rtc_timer, node);
		fuzz_check(t->enabled, "a queued timer is disabled");
		alarm_queued |= t == &rtc->alarm_timer;
		update_queued |= t == &rtc->update_timer;
	}
	fuzz_check(alarm_queued == (bool)rtc->alarm_timer.enabled, "alarm timer enabled %d, queued %d",
		   rtc->alarm_timer.enabled, alarm_queued);
	fuzz_check(update_queued == (bool)rtc->update_timer.enabled, "update timer enabled %d, queued %d",
		   rtc->update_timer.enabled, update_queued);
}

void check_chip(const rtc_chip &c)
{
	for (size_t i = 0; i < c.alarms_set.size(); i++)
		fuzz_check(c.alarms_set[i] > c.alarms_set_at[i], "alarm %lld written at %lld",
			   (long long)c.alarms_set[i], (long long)c.alarms_set_at[i]);
	for (time64_t t : c.times_set)
		fuzz_check(t >= 0, "time %lld set", (long long)t);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ktest_proc_boot();
	device_model_init();
	ktest_boot_irq();
	fcntl_init();
	if (rtc_class_setup())
		abort();
	// What the first clock makes once (sysfs directories of the class) is not the input's.
	{
		rtc_chip warm(START);
		if (warm.register_clock())
			abort();
	}
	// Workers the pool starts for the timer work stay, and time passes in
	// the inputs: as many idle workers as the pool keeps however long it idles.
	ktest_idle_workers(2);
	settle();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x4000)
		return 0;
	host_user_reset();
	fuzz::Bytes in(data, size);
	const uint8_t *p = in.data(), *end = p + size;
	fuzz::NoLeaks no_leaks;
	{
		rtc_chip chip(START);
		fuzz_check(chip.register_clock() == 0, "register");
		struct rtc_device *rtc = chip.rtc;

		// The node as an opened file: its inode's device is all the open looks at.
		struct inode inode = {};
		inode.i_special.i_cdev = &rtc->node_cdev;
		struct file file = {};
		file.f_inode = &inode;
		file.f_flags = O_RDONLY | O_NONBLOCK;
		file.f_op = rtc->node_cdev.ops;
		fuzz_check(file.f_op->open(&inode, &file) == 0, "open");

		while (end - p >= 6) {
			uint8_t sel = *p++;
			uint32_t arg;
			memcpy(&arg, p, 4);
			p += 4;
			unsigned int cmd;
			if ((sel & 31) == 31) {
				if (end - p < 4)
					break;
				memcpy(&cmd, p, 4);
				p += 4;
			} else {
				cmd = commands[(sel & 31) % nr_commands];
			}
			size_t n = p < end ? *p++ : 0;
			n = std::min(n, (size_t)(end - p));
			memset((void *)HOST_USER_START, 0, 512);
			memcpy((void *)HOST_USER_START, p, n);
			p += n;
			bool by_value = cmd == RTC_CMD_SET_FREQ || cmd == RTC_CMD_SET_EPOCH || !RTC_CMD_SIZE(cmd);
			unsigned long uarg = by_value ? arg : HOST_USER_START + (arg & 0xff);

			long ret = file.f_op->unlocked_ioctl(&file, cmd, uarg);
			fuzz_check(ret <= 0 && ret >= -4095, "command 0x%x answered %ld", cmd, ret);
			fuzz_check(mutex_trylock(&rtc->ops_lock), "command 0x%x left ops_lock held", cmd);
			mutex_unlock(&rtc->ops_lock);
			if (sel & 0x20) {
				loff_t pos = 0;
				ssize_t r = file.f_op->read(&file, (char __user *)(HOST_USER_START + 256), 4, &pos);
				fuzz_check(r == 4 || r == -EAGAIN, "read %zd", r);
			}
			if (sel >> 6)
				ktest_clock_advance_ns((unsigned long long)(sel >> 6) * NSEC_PER_SEC);
			ktest_run_tasks();
			check_queue(rtc);
			check_chip(chip);
			fuzz_check(rtc->periodic_freq >= 1 && rtc->periodic_freq <= RTC_PERIODIC_FREQ_MAX,
				   "frequency %d", rtc->periodic_freq);
		}

		fuzz_check(file.f_op->release(&inode, &file) == 0, "release");
		fuzz_check(!rtc->update_timer.enabled && !rtc->periodic_enabled, "events go on after the close");
		fuzz_check(!hrtimer_is_queued(&rtc->periodic_timer), "the periodic timer runs after the close");
		check_queue(rtc);
	}
	settle();
	return 0;
}
