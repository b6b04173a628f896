// Reads every readable file of /proc and /sys whole (with debugfs,
// cgroup2 and bpffs mounted on their /sys mount points), twice as root and
// then in a child that has taken uid and gid 1000: each regular file
// through a 4096-byte buffer, then again through a 61-byte one (the copies
// then start inside the records they come from), and each link's text
// with readlink. Directories are walked with getdents64 and links are
// never followed, so the walk stays in the tree and meets no loop. Open
// descriptors of many kinds and a sleeping and a zombie child give the
// per-process and network files something to show. A read may fail with
// an error; a read still waiting when its alarm rings, a file without an
// end, a second walk that keeps memory, or a report line ("BUG", "Oops",
// "WARNING", "usercopy") in the kernel log the walks leave is a failure.
// Prints "tree-read: ok" when there was none; argument "-v" names each
// file before it is read, and each read that fails.
#include <ulib/byteorder.h>
#include <ulib/errno.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_SETUID 23
#define NR_ALARM 27
#define NR_SETGID 46
#define NR_SETGROUPS 81
#define NR_SYSLOG 103
#define NR_PIPE 42
#define NR_FSTATAT64 291
#define O_RDONLY 0
#define O_DIRECTORY 0x4000
#define O_NOFOLLOW 0x8000
#define O_LARGEFILE 0x10000
#define AT_SYMLINK_NOFOLLOW 0x100
#define DT_UNKNOWN 0
#define DT_DIR 4
#define DT_REG 8
#define DT_LNK 10
#define S_IFMT 0170000
#define S_IFDIR 0040000
#define S_IFREG 0100000
#define S_IFLNK 0120000
#define SYSLOG_ACTION_READ_ALL 3
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_SIZE_BUFFER 10
// No file of the two trees is this long but the page maps (6 MiB); the cap
// ends a file that never ends.
#define READ_CAP (8L << 20)
#define ALARM_SECONDS 3
// A second walk opens every file twice again, some 18000 opens: a leak of
// 32 bytes an open shows as more than this.
#define LEAK_KB 512

struct dirent64 {
	uint64_t d_ino;
	int64_t d_off;
	unsigned short d_reclen;
	unsigned char d_type;
	char d_name[];
};

// Files whose read waits by design, with why.
static const char *const waits[] = {
	"/proc/kmsg", // waits for the next log record
};

static int verbose, failures, alarm_rang;
static long files, failed_reads, links, dirs;
static char buf[4096];
static char log_text[256 * 1024];

static void on_alarm(int sig)
{
	(void)sig;
	alarm_rang = 1;
}

static int waits_by_design(const char *path)
{
	for (unsigned int i = 0; i < sizeof(waits) / sizeof(waits[0]); i++)
		if (!strcmp(path, waits[i]))
			return 1;
	return 0;
}

// The file's type from a stat: DT_DIR, DT_REG, DT_LNK or DT_UNKNOWN.
static int type_of(const char *path)
{
	uint32_t st[26];

	if (syscall(NR_FSTATAT64, -100, path, st, AT_SYMLINK_NOFOLLOW) < 0)
		return DT_UNKNOWN;
	switch (st[4] & S_IFMT) {
	case S_IFDIR:
		return DT_DIR;
	case S_IFREG:
		return DT_REG;
	case S_IFLNK:
		return DT_LNK;
	}
	return DT_UNKNOWN;
}

// One pass over the file in reads of chunk bytes, up to limit bytes.
static void read_through(const char *path, size_t chunk, long limit)
{
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_LARGEFILE, 0);
	long total = 0;

	if (fd < 0) {
		if (verbose && chunk == sizeof(buf))
			printf("tree-read: %s: open error %ld\n", path, fd);
		return;
	}
	alarm_rang = 0;
	for (;;) {
		// Each read has its own time: a long file is no waiting read.
		syscall(NR_ALARM, ALARM_SECONDS);
		long n = read((int)fd, buf, chunk);
		if (n <= 0) {
			if (n == -EINTR && alarm_rang) {
				printf("tree-read: %s still waits after %d s\n", path, ALARM_SECONDS);
				failures++;
			} else if (n < 0 && chunk == sizeof(buf)) {
				failed_reads++;
				if (verbose)
					printf("tree-read: %s: read error %ld\n", path, n);
			}
			break;
		}
		total += n;
		if (total >= limit) {
			if (limit == READ_CAP) {
				printf("tree-read: %s longer than %ld bytes\n", path, limit);
				failures++;
			}
			break;
		}
	}
	syscall(NR_ALARM, 0);
	close((int)fd);
}

static void read_file(const char *path)
{
	if (waits_by_design(path))
		return;
	if (verbose)
		printf("tree-read: %s\n", path);
	files++;
	read_through(path, sizeof(buf), READ_CAP);
	read_through(path, 61, 2048);
}

static void walk(char *path, size_t len)
{
	unsigned long long dents[1024 / 8];
	long fd = syscall(NR_OPEN, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0), n;

	if (fd < 0)
		return;
	dirs++;
	while ((n = getdents64((int)fd, dents, sizeof(dents))) > 0) {
		for (long at = 0; at < n;) {
			const struct dirent64 *d = (const struct dirent64 *)((const char *)dents + at);
			size_t nlen = strlen(d->d_name);
			int type = d->d_type;

			at += d->d_reclen;
			if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
				continue;
			if (len + 1 + nlen >= 512) {
				printf("tree-read: path too long under %s\n", path);
				continue;
			}
			path[len] = '/';
			memcpy(path + len + 1, d->d_name, nlen + 1);
			if (type == DT_UNKNOWN)
				type = type_of(path);
			if (type == DT_DIR) {
				walk(path, len + 1 + nlen);
			} else if (type == DT_LNK) {
				links++;
				readlink(path, buf, sizeof(buf));
			} else if (type == DT_REG) {
				read_file(path);
			}
			path[len] = 0;
		}
	}
	close((int)fd);
}

static void walk_all(const char *who)
{
	static char path[512];

	files = failed_reads = links = dirs = 0;
	memcpy(path, "/proc", 6);
	walk(path, 5);
	memcpy(path, "/sys", 5);
	walk(path, 4);
	printf("tree-read: %s read %ld files (%ld failed), %ld links, %ld directories\n", who, files, failed_reads,
	       links, dirs);
}

// The kB a line of /proc/meminfo gives, -1 when it cannot be read.
static long meminfo_kb(const char *name)
{
	long fd = syscall(NR_OPEN, "/proc/meminfo", O_RDONLY, 0), n, kb = -1;
	size_t len = strlen(name);

	if (fd < 0)
		return -1;
	n = read((int)fd, log_text, 4000);
	close((int)fd);
	log_text[n > 0 ? n : 0] = 0;
	for (const char *l = log_text; *l;) {
		if (!strncmp(l, name, len) && l[len] == ':') {
			kb = 0;
			for (l += len + 1; *l == ' '; l++)
				;
			for (; *l >= '0' && *l <= '9'; l++)
				kb = kb * 10 + (*l - '0');
			break;
		}
		const char *nl = strchr(l, '\n');
		if (!nl)
			break;
		l = nl + 1;
	}
	return kb;
}

// A line of the log that reports a kernel fault.
static const char *const reports[] = {"BUG", "Oops", "WARNING", "usercopy"};

// Whether the line holds a report word (as a word: "DEBUG" holds no "BUG").
static int reports_fault(const char *line)
{
	for (unsigned int i = 0; i < sizeof(reports) / sizeof(reports[0]); i++) {
		size_t rlen = strlen(reports[i]);
		for (const char *p = line; *p; p++)
			if (!strncmp(p, reports[i], rlen) && !(p > line && p[-1] >= 'A' && p[-1] <= 'Z'))
				return 1;
	}
	return 0;
}

static int log_has_reports(void)
{
	long size = syscall(NR_SYSLOG, SYSLOG_ACTION_SIZE_BUFFER, 0, 0);
	if (size <= 0 || size > (long)sizeof(log_text) - 1)
		size = sizeof(log_text) - 1;
	long n = syscall(NR_SYSLOG, SYSLOG_ACTION_READ_ALL, log_text, size);
	int found = 0;

	if (n < 0) {
		print_error("syslog", n);
		return 1;
	}
	log_text[n] = 0;
	for (char *line = log_text; *line;) {
		char *nl = strchr(line, '\n');
		if (nl)
			*nl = 0;
		if (reports_fault(line)) {
			printf("tree-read: the log reports: %s\n", line);
			found = 1;
		}
		if (!nl)
			break;
		line = nl + 1;
	}
	return found;
}

// Something behind each kind of /proc/<pid>/fdinfo entry and /proc/net
// listing: a connected TCP pair and its listener, UDP, raw, packet,
// netlink and unix sockets, the event, poll, notify, timer, signal and
// pidfd descriptors and a pipe; and a sleeping and a zombie child.
static void populate(void)
{
	struct sockaddr_in a = {AF_INET, htons(5099), {htonl(INADDR_LOOPBACK)}, {0}};
	struct sockaddr_un u = {AF_UNIX, "\0tree-read"};
	struct epoll_event ev = {EPOLLIN, 0, 0};
	uint32_t mask[2] = {1u << (SIGUSR1 - 1), 0};
	int lfd = socket(AF_INET, SOCK_STREAM, 0), cfd = socket(AF_INET, SOCK_STREAM, 0), pair[2], pipefd[2];

	if_up("lo");
	bind(lfd, (struct sockaddr *)&a, sizeof(a));
	listen(lfd, 4);
	// Only a connection that was made is waited for.
	if (connect(cfd, (struct sockaddr *)&a, sizeof(a)) == 0)
		accept(lfd, 0, 0);
	a.sin_port = htons(5098);
	bind(socket(AF_INET, SOCK_DGRAM, 0), (struct sockaddr *)&a, sizeof(a));
	socket(AF_INET6, SOCK_DGRAM, 0);
	socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	socket(AF_PACKET, SOCK_RAW, htons(3));
	socket(AF_NETLINK, SOCK_RAW, 0);
	int ufd = socket(AF_UNIX, SOCK_STREAM, 0);
	bind(ufd, (struct sockaddr *)&u, 2 + 10);
	listen(ufd, 1);
	socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
	int efd = eventfd2(3, 0), epfd = epoll_create1(0);
	epoll_ctl(epfd, EPOLL_CTL_ADD, efd, &ev);
	int ifd = inotify_init1(0);
	inotify_add_watch(ifd, "/tmp", 0xfff);
	timerfd_create(CLOCK_MONOTONIC, 0);
	signalfd4(-1, mask, SIGSET_BYTES, 0);
	pidfd_open(getpid(), 0);
	syscall(NR_PIPE, pipefd);
	if (fork() == 0) {
		struct timespec t = {1000, 0};
		clock_nanosleep(CLOCK_MONOTONIC, 0, &t, 0);
		exit(0);
	}
	if (fork() == 0)
		exit(0);
}

int main(int argc, char **argv)
{
	struct sigaction sa = {(unsigned long)on_alarm, 0, 0, {0, 0}};
	int status = 0;

	verbose = argc > 1 && !strcmp(argv[1], "-v");
	if (rt_sigaction(SIGALRM, &sa, 0, SIGSET_BYTES) < 0)
		return 2;
	populate();
	syscall(NR_MOUNT, "debugfs", "/sys/kernel/debug", "debugfs", 0, 0);
	syscall(NR_MOUNT, "cgroup2", "/sys/fs/cgroup", "cgroup2", 0, 0);
	syscall(NR_MOUNT, "bpf", "/sys/fs/bpf", "bpf", 0, 0);
	// Only what the walks make the kernel write is searched.
	syscall(NR_SYSLOG, SYSLOG_ACTION_CLEAR, 0, 0);
	walk_all("root");
	// The first walk fills the dentry and inode caches; a second one
	// over the same tree gives back what it takes.
	long free_before = meminfo_kb("MemFree");
	walk_all("root");
	long free_after = meminfo_kb("MemFree");
	printf("tree-read: free memory %ld kB before a second walk as root, %ld kB after\n", free_before, free_after);
	if (free_before < 0 || free_after < free_before - LEAK_KB) {
		printf("tree-read: reading keeps memory\n");
		failures++;
	}
	pid_t pid = fork();
	if (pid == 0) {
		if (syscall(NR_SETGROUPS, 0, 0) < 0 || syscall(NR_SETGID, 1000) < 0 || syscall(NR_SETUID, 1000) < 0) {
			printf("tree-read: cannot become uid 1000\n");
			exit(3);
		}
		walk_all("uid 1000");
		exit(failures ? 1 : 0);
	}
	if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
		printf("tree-read: the walk as uid 1000 ended with status %d\n", status);
		failures++;
	}
	if (log_has_reports() || failures) {
		printf("tree-read: FAILED\n");
		return 1;
	}
	printf("tree-read: ok\n");
	return 0;
}
