// Says whether the eTSEC driver is registered with the platform bus: one
// "gianfar: driver <name>" line for the entry of /sys/bus/platform/drivers
// that names it, then "gianfar: bound <n>", the devices it drives (none on
// a board without the controller). Exit status 1 when it is missing.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long open_dir(const char *path) { return syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0); }

// Calls fn for every entry of the directory but "." and ".."; the entry count, or a negative error.
static long each_entry(const char *path, void (*fn)(const char *name, int *found), int *found)
{
	static unsigned long long buf[1024 / 8];
	long fd = open_dir(path), n, count = 0;

	if (fd < 0)
		return fd;
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			count++;
			if (fn)
				fn(d->d_name, found);
		}
	}
	close((int)fd);
	return n < 0 ? n : count;
}

static void look_for_driver(const char *name, int *found)
{
	if (!strcmp(name, "fsl-gianfar")) {
		printf("gianfar: driver %s\n", name);
		*found = 1;
	}
}

// Devices bound to a driver appear in its directory as links named like devices.
static void count_bound(const char *name, int *found)
{
	if (strcmp(name, "bind") && strcmp(name, "unbind") && strcmp(name, "uevent") && strcmp(name, "module"))
		(*found)++;
}

int main(void)
{
	int found = 0, bound = 0;
	long n = each_entry("/sys/bus/platform/drivers", look_for_driver, &found);

	if (n < 0) {
		print_error("/sys/bus/platform/drivers", n);
		return 1;
	}
	if (!found) {
		printf("gianfar: driver fsl-gianfar missing\n");
		return 1;
	}
	n = each_entry("/sys/bus/platform/drivers/fsl-gianfar", count_bound, &bound);
	if (n < 0) {
		print_error("/sys/bus/platform/drivers/fsl-gianfar", n);
		return 1;
	}
	printf("gianfar: bound %d\n", bound);
	return 0;
}
