// Test image: the timer interrupt's hang path taken on purpose, and the
// tick back afterwards. A hard timer whose callback busy-waits past its own
// next expiry keeps the interrupt from catching up: after three tries it
// gives up, programs the device a breath later and says so, again and
// again while the hog runs. Once it stops, jiffies must advance over a
// sleep, a 10 ms nanosleep must return well within a second, and
// /proc/timer_list must show the tick device programmed for the next tick.
// Every wait is bounded by the time base, which runs without the tick, so
// a tick that never came back fails in a second rather than by a time-out.
#include <zelvo/clockchips.h>
#include <zelvo/cred.h>
#include <zelvo/delay.h>
#include <zelvo/err.h>
#include <zelvo/fs.h>
#include <zelvo/hrtimer.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <uapi/fcntl.h>
#include "image_thread.h"

// Each run takes 200 µs and asks to run again 1 µs after it started.
#define HOG_RUNS 300
#define HOG_BUSY_US 200

static int hog_runs;

static enum hrtimer_restart hog_fn(struct hrtimer *t)
{
	if (++hog_runs >= HOG_RUNS)
		return HRTIMER_NORESTART;
	hrtimer_set_expires(t, ktime_add_ns(ktime_get(), 1000));
	udelay(HOG_BUSY_US);
	return HRTIMER_RESTART;
}

// Waits, by the time base alone, until *flag is set or ms have passed.
static bool wait_flag(const int *flag, unsigned int ms)
{
	u64 end = ktime_get_mono_fast_ns() + (u64)ms * NSEC_PER_MSEC;

	while (!READ_ONCE(*flag)) {
		if (ktime_get_mono_fast_ns() > end)
			return false;
		udelay(100);
		// Lets a woken sleeper run without any timer's help.
		yield();
	}
	return true;
}

static struct {
	int done;
	unsigned long jiffies_before, jiffies_after;
	u64 ns;
	long ret;
} sleeper;

static int sleeper_fn(void *arg)
{
	(void)arg;
	sleeper.jiffies_before = jiffies;
	u64 t0 = ktime_get_mono_fast_ns();
	sleeper.ret = nanosleep_hrtimer(ns_to_ktime(10 * NSEC_PER_MSEC), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
	sleeper.ns = ktime_get_mono_fast_ns() - t0;
	msleep(100);
	sleeper.jiffies_after = jiffies;
	WRITE_ONCE(sleeper.done, 1);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static char list[16384];

// The value after "name" in the timer list, or -1 when it is not there.
static long long list_value(const char *from, const char *name)
{
	const char *at = from ? strstr(from, name) : nullptr;
	if (!at)
		return -1;
	at += strlen(name);
	while (*at == ' ' || *at == ':')
		at++;
	long long v = 0;
	bool neg = *at == '-';
	if (neg)
		at++;
	if (*at < '0' || *at > '9')
		return -1;
	while (*at >= '0' && *at <= '9')
		v = v * 10 + (*at++ - '0');
	return neg ? -v : v;
}

static long read_timer_list(void)
{
	struct vfsmount *mnt = kern_mount(&proc_filesystem);
	if (IS_ERR(mnt))
		return PTR_ERR(mnt);
	struct path path;
	long n = vfs_path_lookup(mnt->mnt_root, mnt, "timer_list", WALK_FOLLOW, &path);
	if (!n) {
		struct file *file = dentry_open(&path, O_RDONLY, current_cred());
		path_put(&path);
		n = IS_ERR(file) ? PTR_ERR(file) : 0;
		if (!IS_ERR(file)) {
			loff_t pos = 0;
			long got;
			while ((got = kernel_read(file, list + n, sizeof(list) - 1 - n, &pos)) > 0)
				n += got;
			if (got < 0)
				n = got;
			filp_close(file, nullptr);
		}
	}
	list[n > 0 ? n : 0] = '\0';
	kern_unmount(mnt);
	return n;
}

static int hang_test(void)
{
	static struct hrtimer hog;
	int hog_done = 0;

	hrtimer_init(&hog, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	hog.function = hog_fn;
	hrtimer_start(&hog, ns_to_ktime(NSEC_PER_MSEC), HRTIMER_MODE_REL_HARD);
	// 300 runs of 200 µs: well under a second however the hangs fall.
	u64 end = ktime_get_mono_fast_ns() + NSEC_PER_SEC;
	while (READ_ONCE(hog_runs) < HOG_RUNS && ktime_get_mono_fast_ns() < end)
		udelay(100);
	hog_done = READ_ONCE(hog_runs) >= HOG_RUNS;
	pr_info("test timer hang: hog ran %d of %d times\n", READ_ONCE(hog_runs), HOG_RUNS);
	if (!hog_done)
		hrtimer_cancel(&hog);

	BUG_ON(kernel_thread_fork(sleeper_fn, nullptr, "sleeper", DUP_FS | DUP_FILES) < 0);
	if (!wait_flag(&sleeper.done, 1000)) {
		pr_info("test timer hang: FAILED: the sleeps did not end within a second\n");
		return 0;
	}
	pr_info("test timer hang: 10 ms nanosleep returned %ld after %llu ms: %s\n", sleeper.ret,
		(unsigned long long)(sleeper.ns / NSEC_PER_MSEC),
		sleeper.ret == 0 && sleeper.ns >= 10 * NSEC_PER_MSEC && sleeper.ns < NSEC_PER_SEC ? "within a second"
												    : "out of bounds");
	unsigned long moved = sleeper.jiffies_after - sleeper.jiffies_before;
	pr_info("test timer hang: jiffies moved %lu over 110 ms of sleep: %s\n", moved,
		moved >= 10 && moved <= 30 ? "advancing" : "stuck or racing");

	long n = read_timer_list();
	if (n <= 0) {
		pr_info("test timer hang: FAILED: /proc/timer_list unreadable: %ld\n", n);
		return 0;
	}
	long long now = list_value(list, "now at");
	long long hangs = list_value(list, ".nr_hangs");
	long long next = list_value(list, ".expires_next");
	const char *dev = strstr(list, "Tick Device:");
	long long dev_next = list_value(dev, "next_event");
	long long dev_mode = list_value(dev ? strstr(dev, "Clock Event Device:") : nullptr, " mode");
	pr_info("test timer hang: timer_list: %lld hangs, next expiry in %lld us, device next_event in %lld us, "
		"device mode %lld\n",
		hangs, (next - now) / 1000, (dev_next - now) / 1000, dev_mode);
	// The periodic tick keeps the next expiry within a tick of now (two,
	// should a tick come while the list is made).
	long long limit = now + 2 * (long long)TICK_NSEC;
	bool programmed = now > 0 && next > now && next <= limit && dev_next > now && dev_next <= limit &&
			  dev_mode == CLOCK_EVT_STATE_ONESHOT;
	pr_info("test timer hang: %s\n", hangs >= 2 && programmed ? "the tick came back after the hangs"
								  : "FAILED: the tick is not programmed");
	return 0;
}

static int timer_hang_tests(void)
{
	image_run_in_thread("hang", hang_test);
	pr_info("test timer hang: done\n");
	return 0;
}
late_initcall(timer_hang_tests);
