// The I2C bus as user space finds it: each driver registered on the bus
// ("i2c_bus: driver <name>"), the placeholder driver "dummy" among them,
// and each device of the bus ("i2c_bus: device <name>"). Exit status 1
// when the bus or its placeholder driver is missing.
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

// Prints each entry of path with the label; whether one is named want, or -1 when the directory cannot be read.
static int list(const char *path, const char *label, const char *want)
{
	static unsigned long long buf[512 / 8];
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0), n;
	int found = 0;

	if (fd < 0) {
		printf("i2c_bus: open %s %ld\n", path, fd);
		return -1;
	}
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			printf("i2c_bus: %s %s\n", label, d->d_name);
			if (want && !strcmp(d->d_name, want))
				found = 1;
		}
	}
	close((int)fd);
	if (n < 0) {
		print_error("getdents64", n);
		return -1;
	}
	return found;
}

int main(void)
{
	int dummy = list("/sys/bus/i2c/drivers", "driver", "dummy");
	int devices = list("/sys/bus/i2c/devices", "device", 0);

	if (dummy != 1 || devices < 0)
		return 1;
	printf("i2c: bus ok\n");
	return 0;
}
