// The character devices every system has, from user mode: it makes the
// nodes of major 1, reads random bytes from /dev/urandom (also spliced
// into a pipe) and getrandom,
// sinks and sources bytes through null, zero and full, reads /proc/misc
// and the random sysctls, and runs a SysRq action through
// /proc/sysrq-trigger. Each step prints its result; the exit status is the
// number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2
#define S_IFCHR 0020000
#define ENOSPC 28
#define EINVAL 22

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }
static long sys_mknod(const char *path, int mode, unsigned int dev) { return syscall(14, path, mode, dev); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type)
{
	return syscall(21, src, dir, type, 0, 0);
}
static long sys_getrandom(void *buf, unsigned long len, unsigned int flags) { return syscall(359, buf, len, flags); }

static int failed;
static int step;

static void expect(const char *what, long got, long want)
{
	step++;
	printf("chardevs: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

static void expect_true(const char *what, int ok)
{
	step++;
	printf("chardevs: %s %s\n", what, ok ? "yes" : "no");
	if (!ok && !failed)
		failed = step;
}

// Whether the bytes are not all zero and not all one value.
static int looks_random(const unsigned char *p, int n)
{
	int same = 1, zero = 1;
	for (int i = 0; i < n; i++) {
		zero &= p[i] == 0;
		same &= p[i] == p[0];
	}
	return !zero && !same;
}

static int contains(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!memcmp(hay, needle, n))
			return 1;
	return 0;
}

static long read_file(const char *path, char *buf, long size)
{
	long fd = sys_open(path, O_RDONLY);
	long n;

	if (fd < 0)
		return fd;
	n = read((int)fd, buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	close((int)fd);
	return n;
}

int main(void)
{
	static const struct {
		const char *path;
		unsigned int minor;
	} nodes[] = {{"/dev/null", 3}, {"/dev/zero", 5}, {"/dev/full", 7}, {"/dev/urandom", 9}};
	unsigned char a[32], b[32];
	char text[512];
	long fd, n;

	sys_mkdir("/dev", 0755);
	sys_mkdir("/proc", 0555);
	for (unsigned int i = 0; i < sizeof(nodes) / sizeof(nodes[0]); i++)
		expect(nodes[i].path, sys_mknod(nodes[i].path, S_IFCHR | 0666, (1 << 8) | nodes[i].minor), 0);
	expect("mount proc", sys_mount("proc", "/proc", "proc"), 0);

	fd = sys_open("/dev/urandom", O_RDONLY);
	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	expect("urandom read", read((int)fd, a, sizeof(a)), 32);
	expect("urandom read again", read((int)fd, b, sizeof(b)), 32);
	expect_true("urandom bytes differ", looks_random(a, 32) && memcmp(a, b, 32) != 0);
	// Spliced into a pipe, the bytes come through the read iterator too.
	int p[2];
	memset(a, 0, sizeof(a));
	if (syscall(42, p) == 0) {
		expect("urandom splice", syscall(283, fd, 0, p[1], 0, 32, 0), 32);
		expect("pipe read", read(p[0], a, sizeof(a)), 32);
		expect_true("spliced bytes look random", looks_random(a, 32) && memcmp(a, b, 32) != 0);
		close(p[0]);
		close(p[1]);
	} else {
		failed++;
	}
	close((int)fd);

	memset(a, 0, sizeof(a));
	memset(b, 0, sizeof(b));
	expect("getrandom", sys_getrandom(a, sizeof(a), 0), 32);
	expect("getrandom again", sys_getrandom(b, sizeof(b), 1), 32);
	expect_true("getrandom bytes differ", looks_random(a, 32) && memcmp(a, b, 32) != 0);
	expect("getrandom bad flags", sys_getrandom(a, sizeof(a), 8), -EINVAL);

	fd = sys_open("/dev/null", O_RDWR);
	expect("null write", write((int)fd, a, sizeof(a)), 32);
	expect("null read", read((int)fd, a, sizeof(a)), 0);
	close((int)fd);

	fd = sys_open("/dev/zero", O_RDONLY);
	memset(text, 'x', sizeof(text));
	expect("zero read", read((int)fd, text, sizeof(text)), (long)sizeof(text));
	n = 0;
	for (unsigned int i = 0; i < sizeof(text); i++)
		n += text[i] != 0;
	expect("zero nonzero bytes", n, 0);
	close((int)fd);

	fd = sys_open("/dev/full", O_WRONLY);
	expect("full write", write((int)fd, "x", 1), -ENOSPC);
	close((int)fd);

	n = read_file("/proc/misc", text, sizeof(text));
	expect_true("/proc/misc lists hw_random", n > 0 && contains(text, "183 hw_random\n"));
	printf("chardevs: /proc/misc: %s", text);

	char id1[64], id2[64];
	read_file("/proc/sys/kernel/random/boot_id", id1, sizeof(id1));
	read_file("/proc/sys/kernel/random/boot_id", id2, sizeof(id2));
	expect_true("boot_id stable", strlen(id1) == 37 && strcmp(id1, id2) == 0);
	read_file("/proc/sys/kernel/random/uuid", id1, sizeof(id1));
	read_file("/proc/sys/kernel/random/uuid", id2, sizeof(id2));
	expect_true("uuid fresh", strlen(id1) == 37 && id1[14] == '4' && strcmp(id1, id2) != 0);

	fd = sys_open("/proc/sysrq-trigger", O_WRONLY);
	expect("sysrq-trigger write", write((int)fd, "s\n", 2), 2);
	close((int)fd);

	printf("chardevs: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
