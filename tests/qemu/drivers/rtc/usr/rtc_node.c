// The clocks' nodes, /proc/driver/rtc and /sys/class/rtc on a boot with
// the CMOS clock as rtc0 (no interrupt, so no alarm) and the test clock as
// rtc1: the time read and set through rtc0's node, its files, a refused
// update interrupt and a refused second open; then update and alarm
// events read from rtc1's node. Each step prints its result; the exit
// status is the number of the first step that failed, 0 when all held.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/rtc.h"

#define O_RDONLY 0
#define S_IFCHR 0020000
#define EINVAL 22
#define EBUSY 16

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_mknod(const char *path, int mode, unsigned int dev) { return syscall(14, path, mode, dev); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static int failed;
static int step;

static void check(int ok)
{
	step++;
	if (!ok && !failed)
		failed = step;
}

// The node of /sys/class/rtc/<name>/dev, made as /dev/<name> and opened: the descriptor or the error.
static long open_clock(const char *name)
{
	char path[64], node[32];
	const char *p;
	snprintf(path, sizeof(path), "/sys/class/rtc/%s/dev", name);
	p = file_first_line(path);
	unsigned long major = text_number(&p);
	p++;
	unsigned long minor = text_number(&p);
	snprintf(node, sizeof(node), "/dev/%s", name);
	sys_mknod(node, S_IFCHR | 0600, (unsigned int)((minor & 0xff) | (major << 8) | ((minor & ~0xffUL) << 12)));
	return sys_open(node, O_RDONLY);
}

static void print_date(const char *who, const struct rtc_time *tm)
{
	printf("%s: date %04d-%02d-%02d\n", who, tm->tm_year + 1900, tm->tm_mon + 1, tm->tm_mday);
}

int main(void)
{
	struct rtc_time tm;
	char text[1024];
	long fd, fd2, err;
	unsigned int word;

	sys_mkdir("/dev", 0755);
	sys_mkdir("/proc", 0555);
	sys_mkdir("/sys", 0555);
	check(sys_mount("proc", "/proc", "proc") == 0);
	check(sys_mount("sysfs", "/sys", "sysfs") == 0);

	fd = open_clock("rtc0");
	check(fd >= 0);
	err = ioctl((int)fd, RTC_CMD_READ_TIME, &tm);
	check(err == 0);
	print_date("rtc", &tm);
	check(tm.tm_year == 130 && tm.tm_mon == 0 && tm.tm_mday == 2);

	memset(&tm, 0, sizeof(tm));
	tm.tm_year = 131;
	tm.tm_mon = 4;
	tm.tm_mday = 6;
	tm.tm_hour = 7;
	tm.tm_min = 8;
	tm.tm_sec = 9;
	check(ioctl((int)fd, RTC_CMD_SET_TIME, &tm) == 0);
	memset(&tm, 0, sizeof(tm));
	check(ioctl((int)fd, RTC_CMD_READ_TIME, &tm) == 0);
	print_date("rtc", &tm);
	check(tm.tm_year == 131 && tm.tm_mon == 4 && tm.tm_mday == 6 && tm.tm_hour == 7 && tm.tm_min == 8);

	long n = file_read_text("/proc/driver/rtc", text, sizeof(text));
	check(n > 0);
	for (char *line = text, *nl; n > 0 && *line; line = nl + 1) {
		nl = strchr(line, '\n');
		if (!nl)
			break;
		*nl = 0;
		for (char *c = line; *c; c++)
			if (*c == '\t')
				*c = ' ';
		printf("rtc: proc %s\n", line);
	}
	printf("rtc: name %s\n", file_first_line("/sys/class/rtc/rtc0/name"));
	printf("rtc: hctosys %s\n", file_first_line("/sys/class/rtc/rtc0/hctosys"));

	err = ioctl((int)fd, RTC_CMD_UPDATE_IRQ_ON, 0);
	printf("rtc: update irq %ld\n", err);
	check(err == -EINVAL);
	fd2 = open_clock("rtc0");
	printf("rtc: second open %ld\n", fd2);
	check(fd2 == -EBUSY);
	close((int)fd);

	// The test clock: one update event about a second after they are on.
	fd = open_clock("rtc1");
	check(fd >= 0);
	check(ioctl((int)fd, RTC_CMD_UPDATE_IRQ_ON, 0) == 0);
	word = 0;
	err = read((int)fd, &word, sizeof(word));
	check(err == 4);
	printf("rtc1: update 0x%x\n", word);
	check(word == 0x190);
	check(ioctl((int)fd, RTC_CMD_UPDATE_IRQ_OFF, 0) == 0);

	// Then the wake alarm two seconds ahead.
	struct rtc_wake_alarm alarm;
	memset(&alarm, 0, sizeof(alarm));
	check(ioctl((int)fd, RTC_CMD_READ_TIME, &alarm.time) == 0);
	alarm.time.tm_sec += 2;
	if (alarm.time.tm_sec >= 60) {
		alarm.time.tm_sec -= 60;
		alarm.time.tm_min++;
	}
	alarm.enabled = 1;
	check(ioctl((int)fd, RTC_CMD_SET_WAKE_ALARM, &alarm) == 0);
	word = 0;
	err = read((int)fd, &word, sizeof(word));
	check(err == 4);
	printf("rtc1: alarm 0x%x\n", word);
	check(word == 0x1a0);
	close((int)fd);
	printf("rtc: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
