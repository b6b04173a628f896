// LED class devices from user mode: lists /sys/class/leds, reads the test
// LED's maximum and its trigger list (none active), writes a brightness
// and reads back what the test driver recorded. The exit status counts the
// mismatches.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY    0
#define O_DIRECTORY 0200000

#define LED "/sys/class/leds/green:lan/"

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

// Prints every entry of the folder; whether one is named want.
static int list_folder(const char *path, const char *want)
{
	static char buf[2048];
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY);
	int found = 0;
	long n;

	if (fd < 0)
		return 0;
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long off = 0; off < n;) {
			struct dirent64 *d = (struct dirent64 *)(buf + off);

			if (d->d_name[0] != '.') {
				printf("leds: %s\n", d->d_name);
				found |= !strcmp(d->d_name, want);
			}
			off += d->d_reclen;
		}
	}
	close((int)fd);
	return found;
}

int main(void)
{
	sys_mkdir("/sys", 0555);
	check("mount sysfs", sys_mount("sysfs", "/sys", "sysfs"), 0);
	check("green:lan listed", list_folder("/sys/class/leds", "green:lan"), 1);
	check_text("max_brightness", file_first_line(LED "max_brightness"), "255");
	const char *line = file_first_line(LED "trigger");
	char first[16];
	printf("leds: trigger %s\n", line);
	text_word(&line, first, sizeof(first));
	check_text("active trigger", first, "[none]");
	check("brightness write", file_put(LED "brightness", "128\n"), 4);
	check_text("brightness", file_first_line(LED "brightness"), "128");
	const char *recorded = file_first_line(LED "recorded");
	printf("leds: recorded %s\n", recorded);
	int ok = !strcmp(recorded, "128");
	check("recorded", ok, 1);
	if (ok)
		printf("leds: brightness ok\n");
	printf("leds: %s\n", check_failed ? "FAIL" : "PASS");
	return check_failed;
}
