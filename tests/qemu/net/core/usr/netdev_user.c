// Network devices as a program sees them: lo's attribute files under
// /sys/class/net, a write to its flags, the /proc/net device files and a
// refused net.core write, the default queueing discipline; then, in a network namespace of its own with a
// fresh sysfs mount, only that namespace's lo and its two core settings.
// Prints "netdev-user: ok" when every step gave what it should.
#include <ulib/file.h>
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

static int failed;

static void append(char *dst, const char *src) { memcpy(dst + strlen(dst), src, strlen(src) + 1); }

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("netdev-user: FAILED %s\n", what);
		failed = 1;
	}
}

// The first line of a file, copied so that the next read keeps it.
static const char *attr(char *out, const char *dir, const char *name)
{
	static char path[128];

	snprintf(path, sizeof(path), "%s/%s", dir, name);
	out[0] = 0;
	append(out, file_first_line(path));
	return out;
}

// A whole text file into buf: its length, or the error.
static long slurp(const char *path, char *buf, long size)
{
	long fd = sys_open(path, O_RDONLY), n, total = 0;

	if (fd < 0)
		return fd;
	while (total < size - 1 && (n = read((int)fd, buf + total, (size_t)(size - 1 - total))) > 0)
		total += n;
	close((int)fd);
	buf[total] = 0;
	return total;
}

// The names of a directory, space-separated and in directory order.
static const char *names(const char *path)
{
	static unsigned long long buf[512 / 8];
	static char out[256];
	long fd = sys_open(path, O_RDONLY), n;

	out[0] = 0;
	if (fd < 0)
		return "?";
	while ((n = getdents64((int)fd, buf, sizeof(buf))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			if (out[0])
				append(out, " ");
			append(out, d->d_name);
		}
	}
	close((int)fd);
	return out;
}

static const char dev_header[] = "Inter-|   Receive                                                |  Transmit\n"
				 " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
				 "drop fifo colls carrier compressed\n";

int main(void)
{
	static char a[64], b[64], c[64], text[4096];
	const char *lo = "/sys/class/net/lo";
	long n;

	printf("lo: ifindex %s mtu %s type %s\n", attr(a, lo, "ifindex"), attr(b, lo, "mtu"), attr(c, lo, "type"));
	printf("lo: address %s flags %s\n", attr(a, lo, "address"), attr(b, lo, "flags"));
	n = file_put("/sys/class/net/lo/flags", "0x9");
	printf("lo: flags 0x9 written %ld, now %s, operstate %s\n", n, attr(a, lo, "flags"),
	       attr(b, lo, "operstate"));
	check(n == 3, "flags write");
	check(!strcmp(attr(a, lo, "operstate"), "unknown"), "operstate");
	check(!strcmp(attr(a, lo, "statistics/rx_nohandler"), "0"), "statistics");
	check(!strcmp(names("/sys/class/net/lo/queues"), "tx-0"), "queues");

	n = slurp("/proc/net/dev", text, sizeof(text));
	check(n > 0 && !strncmp(text, dev_header, sizeof(dev_header) - 1), "/proc/net/dev header");
	// One line per device: its name right-aligned before the colon.
	for (char *line = text + sizeof(dev_header) - 1; n > 0 && *line;) {
		char *end = strchr(line, '\n'), *colon = strchr(line, ':');
		if (!end || !colon || colon > end)
			break;
		*colon = 0;
		while (*line == ' ')
			line++;
		printf("netdev-user: /proc/net/dev %s\n", line);
		line = end + 1;
	}
	n = slurp("/proc/net/softnet_stat", text, sizeof(text));
	check(n == 15 * 9, "softnet_stat is one line of 15 fields");
	const char *qdisc = file_first_line("/proc/sys/net/core/default_qdisc");
	printf("default_qdisc: %s\n", qdisc);
	check(!strcmp(qdisc, "fq_codel"), "default_qdisc");
	n = file_put("/proc/sys/net/core/dev_weight", "0");
	printf("netdev-user: dev_weight 0: %ld\n", n);
	check(n == -22, "dev_weight 0");

	n = sys_unshare(CLONE_NEWNET);
	check(n == 0, "unshare");
	sys_mkdir("/sys-own", 0555);
	n = sys_mount("sysfs", "/sys-own", "sysfs");
	check(n == 0, "sysfs mount in the new namespace");
	static char devs[256];
	memcpy(devs, names("/sys-own/class/net"), sizeof(devs));
	printf("netdev-user: new namespace: class/net %s; net/core %s\n", devs, names("/proc/sys/net/core"));
	check(!strcmp(names("/sys-own/class/net"), "lo"), "new namespace devices");
	check(!strcmp(attr(a, "/sys-own/class/net/lo", "ifindex"), "1"), "new lo index");

	if (failed)
		return 1;
	printf("netdev-user: ok\n");
	return 0;
}
