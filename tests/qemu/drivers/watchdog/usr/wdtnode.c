// The watchdog nodes from user mode: makes /dev/watchdog (misc minor 130)
// and /dev/watchdog0 (its number from sysfs), reads the identity and the
// default timeout, sets 30 s and reads it back, pings by command and by a
// write, finds a second opener refused, closes without the magic
// character, and tells from /proc/booke_tcr whether the timer still runs:
// it stops unless the command line asks for no-way-out. /dev/watchdog0
// then reaches the same timer. The exit status counts the mismatches.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_WRONLY 1
#define S_IFCHR	 0020000
#define EBUSY	 16

#define WDT_GET_INFO	0x40285700UL
#define WDT_KEEPALIVE	0x40045705UL
#define WDT_SET_TIMEOUT 0xc0045706UL
#define WDT_GET_TIMEOUT 0x40045707UL
// The watchdog's period and interrupt enable in the timer control register.
#define TCR_RUNNING_FIELDS 0xC81E0000UL

struct wdt_info {
	unsigned int options;
	unsigned int firmware_version;
	char identity[32];
};

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_mknod(const char *path, int mode, unsigned int dev) { return syscall(14, path, mode, dev); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static unsigned long hex_number(const char *p)
{
	unsigned long v = 0;

	if (p[0] == '0' && p[1] == 'x')
		p += 2;
	for (;; p++) {
		if (*p >= '0' && *p <= '9')
			v = v * 16 + (unsigned long)(*p - '0');
		else if (*p >= 'a' && *p <= 'f')
			v = v * 16 + (unsigned long)(*p - 'a' + 10);
		else
			return v;
	}
}

// The watchdog fields of the timer control register, as the image's file gives
// them.
static unsigned long tcr_fields(void) { return hex_number(file_first_line("/proc/booke_tcr")); }

static int contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);

	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return 1;
	return 0;
}

int main(void)
{
	struct wdt_info info;
	char cmdline[512];
	unsigned int v;
	long fd, fd0;

	sys_mkdir("/dev", 0755);
	sys_mkdir("/sys", 0555);
	sys_mkdir("/proc", 0555);
	check("mount sysfs", sys_mount("sysfs", "/sys", "sysfs"), 0);
	check("mount proc", sys_mount("proc", "/proc", "proc"), 0);
	int nowayout = file_read_text("/proc/cmdline", cmdline, sizeof(cmdline)) > 0 &&
		       contains(cmdline, "booke_wdt.nowayout=1");

	const char *p = file_first_line("/sys/class/watchdog/watchdog0/dev");
	unsigned int major = (unsigned int)text_number(&p);
	p++;
	unsigned int minor = (unsigned int)text_number(&p);
	printf("watchdog: watchdog0 is %u:%u\n", major, minor);
	check("mknod /dev/watchdog", sys_mknod("/dev/watchdog", S_IFCHR | 0600, (10 << 8) | 130), 0);
	check("mknod /dev/watchdog0", sys_mknod("/dev/watchdog0", S_IFCHR | 0600, (major << 8) | minor), 0);

	fd = sys_open("/dev/watchdog", O_WRONLY);
	check("open /dev/watchdog", fd >= 0, 1);
	memset(&info, 0, sizeof(info));
	check("identity", ioctl((int)fd, WDT_GET_INFO, &info), 0);
	printf("watchdog: %s options 0x%x\n", info.identity, info.options);
	check("timeout", ioctl((int)fd, WDT_GET_TIMEOUT, &v), 0);
	printf("watchdog: default timeout %u\n", v);
	v = 30;
	check("set timeout", ioctl((int)fd, WDT_SET_TIMEOUT, &v), 0);
	printf("watchdog: set 30, timeout %u\n", v);
	check("timeout read back", v, 30);
	check("timer runs", (tcr_fields() & TCR_RUNNING_FIELDS) != 0, 1);
	check("keep-alive", ioctl((int)fd, WDT_KEEPALIVE, 0), 0);
	check("write", write((int)fd, "k", 1), 1);
	fd0 = sys_open("/dev/watchdog0", O_WRONLY);
	printf("watchdog: second open %ld\n", fd0);
	check("second open", fd0, -EBUSY);
	close((int)fd);

	unsigned long tcr = tcr_fields();
	printf("watchdog: %s\n", tcr & TCR_RUNNING_FIELDS ? "still running" : "stopped");
	check(nowayout ? "running after close (no way out)" : "stopped after close", (tcr & TCR_RUNNING_FIELDS) != 0,
	      nowayout);

	fd0 = sys_open("/dev/watchdog0", O_WRONLY);
	check("open /dev/watchdog0", fd0 >= 0, 1);
	v = 0;
	check("watchdog0 timeout", ioctl((int)fd0, WDT_GET_TIMEOUT, &v), 0);
	printf("watchdog: watchdog0 timeout %u\n", v);
	check("the same timer", v, 30);
	close((int)fd0);

	printf("watchdog: %s\n", check_failed ? "FAIL" : "PASS");
	return check_failed;
}
