// Reads its own state through /proc: mounts proc on /proc, then reports
// fields of /proc/self/stat, /proc/self/status and /proc/self/statm, the
// "[stack]" line of /proc/self/maps, the descriptors listed in
// /proc/self/fd, the flags of a close-on-exec descriptor from
// /proc/self/fdinfo, and whether the root lists its own pid. Exits with
// the number of the first check that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define O_CLOEXEC 0x80000

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}

static char text[4096];

// The runtime has no reverse search or substring search: these two are enough here.
static char *last_of(const char *s, int c)
{
	const char *last = 0;

	for (; *s; s++)
		if (*s == c)
			last = s;
	return (char *)last;
}

static char *find_text(const char *s, const char *sub)
{
	size_t n = strlen(sub);

	for (; *s; s++)
		if (!strncmp(s, sub, n))
			return (char *)s;
	return 0;
}
static int failed;

static void check(int step, int ok)
{
	if (!ok && !failed)
		failed = step;
}

// The whole file into text, NUL-ended: its length, or a negative error.
static long slurp(const char *path)
{
	long fd = sys_open(path, O_RDONLY, 0);
	long len = 0;

	if (fd < 0)
		return fd;
	for (;;) {
		long n = read((int)fd, text + len, sizeof(text) - 1 - (size_t)len);
		if (n <= 0) {
			if (n < 0)
				len = n;
			break;
		}
		len += n;
	}
	close((int)fd);
	text[len < 0 ? 0 : len] = '\0';
	return len;
}

// The line of text that starts with prefix, up to its newline (cut there), or null.
static char *line_of(const char *prefix)
{
	size_t plen = strlen(prefix);

	for (char *p = text; *p;) {
		char *nl = strchr(p, '\n');
		if (!strncmp(p, prefix, plen)) {
			if (nl)
				*nl = '\0';
			return p;
		}
		if (!nl)
			break;
		p = nl + 1;
	}
	return 0;
}

// The n-th space-separated field (1-based) of a stat line, after the name in parentheses.
static long stat_field(const char *line, int n)
{
	const char *p = last_of(line, ')');
	int field = 2;
	long v = 0, sign = 1;

	if (!p)
		return -999;
	p++;
	while (*p && field < n) {
		if (*p == ' ')
			field++;
		p++;
	}
	if (*p == '-') {
		sign = -1;
		p++;
	}
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return sign * v;
}

// Calls each with the names of the directory, through a small buffer.
static int list_dir(const char *path, void (*each)(const char *name, void *arg), void *arg)
{
	static unsigned long long buf[128 / 8];
	long fd = sys_open(path, O_RDONLY | O_DIRECTORY, 0);

	if (fd < 0)
		return (int)fd;
	for (;;) {
		long n = getdents64((int)fd, buf, sizeof(buf));
		if (n <= 0) {
			close((int)fd);
			return (int)n;
		}
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)buf + at);
			each(d->d_name, arg);
			at += d->d_reclen;
		}
	}
}

static void print_fd(const char *name, void *arg)
{
	int *count = arg;

	if (name[0] != '.') {
		printf("proc: fd %s\n", name);
		(*count)++;
	}
}

static void find_name(const char *name, void *arg)
{
	const char **want = arg;

	if (*want && !strcmp(name, *want))
		*want = 0;
}

int main(void)
{
	char want[16], path[64];
	int pid = getpid();

	sys_mkdir("/proc", 0555);
	long err = sys_mount("proc", "/proc", "proc", 0, 0);
	printf("proc: mount %ld\n", err);
	check(1, err == 0);

	// stat: one line, fields by position.
	long len = slurp("/proc/self/stat");
	snprintf(want, sizeof(want), "%d (", pid);
	check(2, len > 0 && !strncmp(text, want, strlen(want)));
	char *p = last_of(text, ')');
	printf("proc: stat pid %s state %c ppid %ld threads %ld\n", len > 0 && !strncmp(text, want, strlen(want)) ? "self" : "OTHER",
	       p ? p[2] : '?', stat_field(text, 4), stat_field(text, 20));
	check(3, p && p[2] == 'R' && stat_field(text, 4) == getppid() && stat_field(text, 20) == 1);
	int fields = 1;
	for (char *q = p; q && *q; q++)
		fields += *q == ' ';
	printf("proc: stat has %d fields\n", fields + 1);
	check(4, fields + 1 == 52);

	// status: labelled lines.
	slurp("/proc/self/status");
	char *name = line_of("Name:\t");
	printf("proc: %s\n", name ? name : "no Name line");
	check(5, name != 0);
	slurp("/proc/self/status");
	char *pidl = line_of("Pid:\t");
	snprintf(want, sizeof(want), "Pid:\t%d", pid);
	printf("proc: status Pid line %s\n", pidl && !strcmp(pidl, want) ? "matches getpid" : "WRONG");
	check(6, pidl && !strcmp(pidl, want));
	slurp("/proc/self/status");
	char *kt = line_of("Kthread:\t");
	printf("proc: %s\n", kt ? kt : "no Kthread line");
	check(7, kt && !strcmp(kt, "Kthread:\t0"));
	slurp("/proc/self/status");
	char *vm = line_of("VmSize:\t");
	printf("proc: status has %s\n", vm ? "VmSize" : "no VmSize");
	check(8, vm != 0);

	// statm: seven counts, the size first.
	len = slurp("/proc/self/statm");
	int counts = len > 0;
	for (char *q = text; *q; q++)
		counts += *q == ' ';
	printf("proc: statm has %d counts, size %s\n", counts, text[0] > '0' ? "above 0" : "0");
	check(9, counts == 7 && text[0] > '0');

	// maps: the stack's line names it after the padding.
	slurp("/proc/self/maps");
	char *stack = 0;
	for (char *q = text; *q;) {
		char *nl = strchr(q, '\n');
		if (nl)
			*nl = '\0';
		if (find_text(q, "[stack]"))
			stack = q;
		if (!nl)
			break;
		q = nl + 1;
	}
	printf("proc: maps [stack] at column %d\n", stack ? (int)(find_text(stack, "[stack]") - stack) + 1 : 0);
	check(10, stack && find_text(stack, "[stack]") - stack == 49);

	// fd and fdinfo: a close-on-exec descriptor shows the flag.
	long cfd = sys_open("/proc/self/status", O_RDONLY | O_CLOEXEC, 0);
	int count = 0;
	printf("proc: list fd %d\n", list_dir("/proc/self/fd", print_fd, &count));
	snprintf(path, sizeof(path), "/proc/self/fdinfo/%ld", cfd);
	slurp(path);
	char *flags = line_of("flags:\t");
	printf("proc: fdinfo of %ld %s\n", cfd, flags ? flags : "no flags line");
	long octal = 0;
	for (const char *q = flags ? flags + 7 : ""; *q >= '0' && *q <= '7'; q++)
		octal = octal * 8 + (*q - '0');
	check(11, cfd >= 0 && flags && (octal & 02000000));
	check(12, count >= 2);
	close((int)cfd);

	// The root lists this process.
	snprintf(want, sizeof(want), "%d", pid);
	const char *missing = want;
	list_dir("/proc", find_name, &missing);
	printf("proc: /proc lists own pid: %s\n", missing ? "no" : "yes");
	check(13, !missing);

	printf("proc: %s %d\n", failed ? "FAILED at" : "PASS", failed);
	return failed;
}
