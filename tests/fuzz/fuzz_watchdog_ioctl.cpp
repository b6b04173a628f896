// The watchdog node's commands over any numbers and arguments, on a model
// driver with magic close, keep-alive, settable timeout and pretimeout
// (limits 2 to 600 s) and its own command operation: each step of the
// input picks a command (one of the known numbers, or any 32-bit number),
// the argument value the command reads from user memory, and whether the
// argument points into the simulated user range or at an absent page; or
// it writes bytes to the node (the magic character among them), or closes
// and reopens it.
//
// Input: steps of [selector, value (4 bytes)]. Selector bits 0-3: the
// command (0-9 the known ones, 11: the next 4 bytes are the number, 12: a
// write of the value's low byte as length, that many bytes following; 13:
// close and reopen; else the driver's own command); bit 7: the argument
// points at an absent page.
//
// Invariants: every command answers 0 or a negative error number; the
// timeout stays within the limits and the pretimeout below a known
// timeout; the model is counting exactly while the watchdog is active; a
// magic write then a close stops it, so that every input ends stopped;
// nothing outlives the input.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktask.h"
#include "../fs/proc/proc_env.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/miscdevice.h>
#include <zelvo/watchdog.h>
#include <uapi/fcntl.h>
#include <arch/uaccess.h>

void ktest_vfs_boot();
void ktest_vfs_settle();
int misc_dev_init(void);
int watchdog_core_start(void);

namespace {

const unsigned int commands[] = {
	WATCHDOG_IOC_GET_INFO,	    WATCHDOG_IOC_GET_STATUS,	 WATCHDOG_IOC_GET_BOOT_STATUS,
	WATCHDOG_IOC_SET_OPTIONS,   WATCHDOG_IOC_KEEPALIVE,	 WATCHDOG_IOC_SET_TIMEOUT,
	WATCHDOG_IOC_GET_TIMEOUT,   WATCHDOG_IOC_SET_PRETIMEOUT, WATCHDOG_IOC_GET_PRETIMEOUT,
	WATCHDOG_IOC_GET_TIME_LEFT,
};
constexpr unsigned int nr_commands = sizeof(commands) / sizeof(commands[0]);
constexpr unsigned long BAD = HOST_USER_START + 0x40000;

bool counting;
unsigned int driver_commands;

int model_start(struct watchdog_device *) { return counting = true, 0; }
int model_stop(struct watchdog_device *) { return counting = false, 0; }
int model_ping(struct watchdog_device *) { return 0; }
unsigned int model_timeleft(struct watchdog_device *wdd) { return wdd->timeout; }
// A command of the driver's own: it answers one number and passes the others
// on.
long model_ioctl(struct watchdog_device *, unsigned int cmd, unsigned long)
{
	if (cmd != 0x40045780)
		return -ENOIOCTLCMD;
	driver_commands++;
	return 0;
}

const struct watchdog_info model_info = {
	.options = WATCHDOG_OPT_SET_TIMEOUT | WATCHDOG_OPT_MAGIC_CLOSE | WATCHDOG_OPT_PRETIMEOUT |
		   WATCHDOG_OPT_KEEPALIVE,
	.firmware_version = 1,
	.identity = "fuzz watchdog",
};
const struct watchdog_ops model_ops = {
	.start = model_start,
	.stop = model_stop,
	.ping = model_ping,
	.get_timeleft = model_timeleft,
	.ioctl = model_ioctl,
};
struct watchdog_device wdd = {
	.info = &model_info,
	.ops = &model_ops,
	.timeout = 30,
	.min_timeout = 2,
	.max_timeout = 600,
};
struct file *node;

struct file *open_node()
{
	struct file *f = filp_open("/watchdog", O_WRONLY, 0);
	fuzz_check(!IS_ERR(f), "open: %ld", PTR_ERR(f));
	return f;
}

void close_node()
{
	filp_close(node, nullptr);
	ktest_vfs_settle();
	ktest_run_tasks();
}

// The magic character, a close and a fresh opener: the watchdog was stopped in
// between.
void magic_close_and_reopen()
{
	memcpy((void *)HOST_USER_START, "V", 1);
	loff_t pos = 0;
	fuzz_check(vfs_write(node, (const char __user *)HOST_USER_START, 1, &pos) == 1);
	close_node();
	fuzz_check(!watchdog_is_started(&wdd) && !counting, "still active after a magic close");
	node = open_node();
}

void check_state()
{
	fuzz_check(wdd.timeout >= wdd.min_timeout && wdd.timeout <= wdd.max_timeout, "timeout %u", wdd.timeout);
	fuzz_check(!wdd.pretimeout || wdd.pretimeout < wdd.timeout, "pretimeout %u of %u", wdd.pretimeout, wdd.timeout);
	fuzz_check(counting == watchdog_is_started(&wdd), "counting %d, active %d", counting,
		   watchdog_is_started(&wdd));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	proc_test_boot();
	ktest_workers_boot();
	ktest_time_boot();
	device_model_init();
	host_user_reset();
	if (misc_dev_init() || watchdog_core_start() || watchdog_register_device(&wdd))
		abort();
	fuzz_check(init_mknod("/watchdog", S_IFCHR | 0600, (MISC_MAJOR << 8) | WATCHDOG_MINOR) == 0);
	// What the first open and close set up once is not a leak of later ones.
	node = open_node();
	magic_close_and_reopen();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0x2000)
		return 0;
	fuzz::Input in(data, size);
	size_t left;

	while (in.remaining(&left), left >= 5) {
		uint8_t sel = in.u8();
		uint32_t value = in.u32();
		unsigned int kind = sel & 15;
		unsigned long uarg = (sel & 0x80) ? BAD : HOST_USER_START;

		host_user_set_pages(BAD, 4096, HOST_USER_ABSENT);
		if (kind == 12) {
			std::string bytes;
			for (unsigned int i = 0; i < (value & 0xff); i++)
				bytes.push_back((char)in.u8());
			memcpy((void *)HOST_USER_START, bytes.data(), bytes.size());
			loff_t pos = 0;
			ssize_t r = vfs_write(node, (const char __user *)uarg, bytes.size(), &pos);
			fuzz_check(r == (ssize_t)bytes.size() || r == -EFAULT || (bytes.empty() && r == 0), "write %zd",
				   r);
		} else if (kind == 13) {
			close_node();
			node = open_node();
		} else {
			unsigned int cmd = kind < nr_commands ? commands[kind] : kind == 11 ? in.u32() : 0x40045780;
			memcpy((void *)HOST_USER_START, &value, sizeof(value));
			long r = vfs_ioctl(node, cmd, uarg);
			fuzz_check(r <= 0 && r >= -4095, "command 0x%x answered %ld", cmd, r);
		}
		check_state();
	}

	host_user_set_pages(BAD, 4096, HOST_USER_RW);
	{
		fuzz::NoLeaks leaks;
		magic_close_and_reopen();
	}
	wdd.timeout = 30;
	wdd.pretimeout = 0;
	return 0;
}
