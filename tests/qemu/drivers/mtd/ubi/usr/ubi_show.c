// Shows a UBI device and one of its volumes as user space finds them in
// sysfs: "ubi_show: <file> <first line>" for each file named on the
// command line (relative to /sys/class/ubi), then "ubi_show: ok" when
// every file could be read.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0

static int show(const char *file)
{
	static const char dir[] = "/sys/class/ubi/";
	char path[128];
	char text[256];
	size_t len = strlen(file);
	long fd, n;

	if (sizeof(dir) + len > sizeof(path)) {
		printf("ubi_show: %s: name too long\n", file);
		return -1;
	}
	memcpy(path, dir, sizeof(dir) - 1);
	memcpy(path + sizeof(dir) - 1, file, len + 1);
	fd = syscall(NR_OPEN, path, O_RDONLY, 0);
	if (fd < 0) {
		printf("ubi_show: open %s %ld\n", path, fd);
		return -1;
	}
	n = read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	if (n < 0) {
		printf("ubi_show: read %s %ld\n", path, n);
		return -1;
	}
	text[n] = '\0';
	for (long i = 0; i < n; i++)
		if (text[i] == '\n')
			text[i] = '\0';
	printf("ubi_show: %s %s\n", file, text);
	return 0;
}

int main(int argc, char **argv)
{
	int err = 0;

	for (int i = 1; i < argc; i++)
		if (show(argv[i]))
			err = -1;
	if (!err)
		printf("ubi_show: ok\n");
	return err ? 1 : 0;
}
