// Lists /sys/class/net, each device as "sysnet: <name>" followed by its
// uevent lines as "sysnet: <name> <line>", then "sysnet: <n> devices".
// With the argument "unshare" it then takes a network namespace of its
// own, mounts sysfs again and lists that: a new namespace's own devices.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define CLONE_NEWNET 0x40000000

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
static long sys_unshare(unsigned long flags) { return syscall(282, flags); }

static void print_uevent(const char *root, const char *name)
{
	static char path[128], text[1024];
	long fd, n;

	snprintf(path, sizeof(path), "%s/class/net/%s/uevent", root, name);
	fd = sys_open(path, O_RDONLY);
	if (fd < 0) {
		printf("sysnet: %s uevent open %ld\n", name, fd);
		return;
	}
	n = read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	if (n < 0)
		n = 0;
	text[n] = '\0';
	for (char *line = text; *line;) {
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		printf("sysnet: %s %s\n", name, line);
		*end = saved;
		line = *end ? end + 1 : end;
	}
}

// A device's interface index from its "ifindex" file, or 0.
static int ifindex_of(const char *root, const char *name)
{
	static char path[128], text[16];
	long fd, n;
	int index = 0;

	snprintf(path, sizeof(path), "%s/class/net/%s/ifindex", root, name);
	fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return 0;
	n = read((int)fd, text, sizeof(text) - 1);
	close((int)fd);
	for (long i = 0; i < n && text[i] >= '0' && text[i] <= '9'; i++)
		index = index * 10 + (text[i] - '0');
	return index;
}

// The number of devices listed, or -1. Directory order follows name
// hashes, which depend on where the namespace lies in memory: the devices
// are listed by interface index instead.
static int list(const char *root)
{
	static unsigned long long buf[512 / 8];
	static char path[64];
	static char names[16][16];
	static int indexes[16];
	int devices = 0;
	long fd, n;

	snprintf(path, sizeof(path), "%s/class/net", root);
	fd = sys_open(path, O_RDONLY);
	if (fd < 0) {
		printf("sysnet: open %s %ld\n", path, fd);
		return -1;
	}
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, "..") || devices == 16)
				continue;
			snprintf(names[devices], sizeof(names[devices]), "%s", d->d_name);
			indexes[devices] = ifindex_of(root, d->d_name);
			devices++;
		}
	}
	close((int)fd);
	if (n < 0) {
		print_error("getdents64", n);
		return -1;
	}
	for (int i = 1; i < devices; i++)
		for (int j = i; j > 0 && indexes[j - 1] > indexes[j]; j--) {
			char name[16];
			int index = indexes[j];

			memcpy(name, names[j], sizeof(name));
			memcpy(names[j], names[j - 1], sizeof(name));
			memcpy(names[j - 1], name, sizeof(name));
			indexes[j] = indexes[j - 1];
			indexes[j - 1] = index;
		}
	for (int i = 0; i < devices; i++) {
		printf("sysnet: %s\n", names[i]);
		print_uevent(root, names[i]);
	}
	printf("sysnet: %d devices\n", devices);
	return devices;
}

int main(int argc, char **argv)
{
	long err;

	sys_mkdir("/sys", 0555);
	err = sys_mount("sysfs", "/sys", "sysfs");
	if (err) {
		printf("sysnet: mount %ld\n", err);
		return 1;
	}
	if (list("/sys") < 1)
		return 1;
	if (argc < 2 || strcmp(argv[1], "unshare"))
		return 0;
	err = sys_unshare(CLONE_NEWNET);
	if (err) {
		printf("sysnet: unshare %ld\n", err);
		return 1;
	}
	sys_mkdir("/sys-own", 0555);
	err = sys_mount("sysfs", "/sys-own", "sysfs");
	if (err) {
		printf("sysnet: mount in the new namespace %ld\n", err);
		return 1;
	}
	printf("sysnet: in a new namespace\n");
	return list("/sys-own") < 0 ? 1 : 0;
}
