// A memory controller's sysfs files from user mode: lists mc0, names a
// DIMM, has the test driver report one corrected error at (1, 0) and finds
// it counted at the controller and the DIMM, then resets the counters.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

// Mounts sysfs, then compares what each file returns with a fixed expectation; the accumulated
// check_failed becomes the exit status that the kernel thread judges. The order matters: the
// counters must be zero before the injection and hold exactly one error before the reset.
#define O_RDONLY 0
#define MC0 "/sys/devices/system/edac/mc/mc0/"

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type) { return syscall(21, src, dir, type, 0, 0); }

static void sleep_ms(long ms)
{
	// ms must stay below 1000, because tv_sec is fixed at 0 and the nanoseconds must be less than
	// a full second.
	struct timespec ts = {0, ms * 1000000L};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static void list(const char *path)
{
	char buf[1024];
	long n, fd = sys_open(path, O_RDONLY);

	check("open mc0", fd >= 0, 1);
	if (fd < 0)
		return;
	// One call can return several records, and 0 marks the end of the directory. Records vary in
	// length, so d_reclen gives the step to the next one.
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0)
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)(buf + at);
			at += d->d_reclen;
			if (strcmp(d->d_name, ".") && strcmp(d->d_name, ".."))
				printf("edac: mc0/%s\n", d->d_name);
		}
	close((int)fd);
}

int main(void)
{
	sys_mkdir("/sys", 0555);
	check("mount sysfs", sys_mount("sysfs", "/sys", "sysfs"), 0);
	list(MC0);
	check_text("mc_name", file_first_line(MC0 "mc_name"), "test_mc");
	check_text("size_mb", file_first_line(MC0 "size_mb"), "4");
	// Positions count from 0, so four rows and one channel end at 3 and 0. The trailing space is
	// part of the expected text.
	check_text("max_location", file_first_line(MC0 "max_location"), "csrow 3 channel 0 ");

	// The 8 accepted bytes include the newline, which the label read back does not show.
	check("write label", file_put(MC0 "rank1/dimm_label", "DIMM-B1\n"), 8);
	printf("edac: label %s\n", file_first_line(MC0 "rank1/dimm_label"));
	check_text("label", file_first_line(MC0 "rank1/dimm_label"), "DIMM-B1");
	// These 34 characters exceed the label limit, and -22 is -EINVAL.
	check("label too long", file_put(MC0 "rank1/dimm_label", "0123456789012345678901234567890123"), -22);

	check_text("ce_count before", file_first_line(MC0 "ce_count"), "0");
	// The write only records the position, so its 3 bytes are accepted before anything is counted.
	// The loop below waits at most 40 times 100 ms, about 4 seconds, and stops as soon as the
	// count leaves 0.
	check("inject", file_put(MC0 "inject_ce", "1 0"), 3);
	// The poll runs once a second.
	for (int i = 0; i < 40 && strcmp(file_first_line(MC0 "ce_count"), "0") == 0; i++)
		sleep_ms(100);
	printf("edac: ce_count %s\n", file_first_line(MC0 "ce_count"));
	check_text("ce_count", file_first_line(MC0 "ce_count"), "1");
	printf("edac: dimm_ce_count %s\n", file_first_line(MC0 "rank1/dimm_ce_count"));
	check_text("dimm_ce_count", file_first_line(MC0 "rank1/dimm_ce_count"), "1");
	// A zero here shows that the error was charged to row 1 alone and not to its neighbour.
	check_text("rank0 dimm_ce_count", file_first_line(MC0 "rank0/dimm_ce_count"), "0");
	check_text("csrow1 ce_count", file_first_line(MC0 "csrow1/ce_count"), "1");

	check("reset", file_put(MC0 "reset_counters", "1"), 1);
	printf("edac: after reset %s %s\n", file_first_line(MC0 "ce_count"), file_first_line(MC0 "rank1/dimm_ce_count"));
	check_text("ce_count reset", file_first_line(MC0 "ce_count"), "0");
	check_text("dimm_ce_count reset", file_first_line(MC0 "rank1/dimm_ce_count"), "0");
	// Holds only while less than a second has passed since the reset, so slow steps must not come
	// between the two.
	check_text("seconds_since_reset", file_first_line(MC0 "seconds_since_reset"), "0");

	printf("edac: %s\n", check_failed ? "FAIL" : "ok");
	return check_failed;
}
