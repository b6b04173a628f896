// Shows the MTD devices as user space finds them: /proc/mtd line by line
// ("mtd_list: proc <line>"), then each entry of /sys/class/mtd
// ("mtd_list: class <name>") and their count ("mtd_list: <n> devices").
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Two independent passes report the same devices, one parsing a text table, the other walking
// directory records. Main runs the second even when the first fails, so one run covers both, and
// either failure gives exit status 1.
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

static int show_proc(void)
{
	static char text[4096];
	long fd = syscall(NR_OPEN, "/proc/mtd", O_RDONLY, 0);
	long len = 0, n;

	if (fd < 0) {
		printf("mtd_list: open /proc/mtd %ld\n", fd);
		return -1;
	}
	// A read may return part of the table, so the loop appends until end, error or 4095 bytes,
	// keeping one byte for the terminator.
	while (len < (long)sizeof(text) - 1 && (n = read((int)fd, text + len, sizeof(text) - 1 - (size_t)len)) > 0)
		len += n;
	close((int)fd);
	text[len] = '\0';
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		printf("mtd_list: proc %s\n", line);
		// A last line without a newline stays on the terminator, which ends the loop.
		line = saved ? end + 1 : end;
	}
	return 0;
}

static int show_class(void)
{
	// The 8-byte element type gives the 512-byte buffer the alignment that the records' 64-bit
	// fields need.
	static unsigned long long buf[512 / 8];
	long fd = syscall(NR_OPEN, "/sys/class/mtd", O_RDONLY | O_DIRECTORY, 0), n;
	int devices = 0;

	if (fd < 0) {
		printf("mtd_list: open /sys/class/mtd %ld\n", fd);
		return -1;
	}
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			printf("mtd_list: class %s\n", d->d_name);
			devices++;
		}
	}
	close((int)fd);
	if (n < 0) {
		print_error("getdents64", n);
		return -1;
	}
	printf("mtd_list: %d devices\n", devices);
	return 0;
}

int main(void)
{
	int err = show_proc();

	if (show_class())
		err = -1;
	return err ? 1 : 0;
}
