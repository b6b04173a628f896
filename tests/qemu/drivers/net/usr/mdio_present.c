// Says whether the MDIO bus class is there and which drivers the MDIO bus
// type holds: "mdio: class mdio_bus present" (or "missing <error>"), one
// "mdio: driver <name>" per entry of /sys/bus/mdio_bus/drivers in name
// order (the directory's own order follows name hashes), then
// "mdio: <n> drivers". Exit status 1 when either directory is missing.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define MAX_DRIVERS 64

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long open_dir(const char *path) { return syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY, 0); }

int main(void)
{
	static unsigned long long buf[1024 / 8];
	static char names[MAX_DRIVERS][64];
	int count = 0;
	long fd, n;

	fd = open_dir("/sys/class/mdio_bus");
	if (fd < 0) {
		printf("mdio: class mdio_bus missing %ld\n", fd);
		return 1;
	}
	close((int)fd);
	printf("mdio: class mdio_bus present\n");

	fd = open_dir("/sys/bus/mdio_bus/drivers");
	if (fd < 0) {
		printf("mdio: drivers missing %ld\n", fd);
		return 1;
	}
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || count == MAX_DRIVERS)
				continue;
			snprintf(names[count], sizeof(names[count]), "%s", d->d_name);
			count++;
		}
	}
	close((int)fd);
	if (n < 0) {
		print_error("getdents64", n);
		return 1;
	}
	for (int i = 1; i < count; i++)
		for (int j = i; j > 0 && strcmp(names[j - 1], names[j]) > 0; j--) {
			char name[64];

			memcpy(name, names[j], sizeof(name));
			memcpy(names[j], names[j - 1], sizeof(name));
			memcpy(names[j - 1], name, sizeof(name));
		}
	for (int i = 0; i < count; i++)
		printf("mdio: driver %s\n", names[i]);
	printf("mdio: %d drivers\n", count);
	return 0;
}
