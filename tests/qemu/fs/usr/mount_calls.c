// The mount system calls from user mode on the in-memory root: proc on
// /proc, sysfs on /sys and tmpfs on /t, a file of each read by path; a
// bind copy, a read-only flag change, a busy unmount and the errors of
// bad requests. Each step prints its result; the exit status is the
// number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_RDWR 2
#define O_CREAT 0x40

#define MS_RDONLY 0x1
#define MS_NOSUID 0x2
#define MS_REMOUNT 0x20
#define MS_BIND 0x1000
#define MS_SHARED 0x100000
#define MS_SLAVE 0x80000
#define MGC 0xC0ED0000u

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_umount2(const char *dir, int flags) { return syscall(52, dir, flags); }
static long sys_unshare(unsigned long flags) { return syscall(282, flags); }
static long sys_pipe(int fds[2]) { return syscall(42, fds); }
static long sys_pidfd_open(pid_t pid) { return syscall(434, pid, 0); }
static long sys_setns(int fd, int type) { return syscall(350, fd, type); }

#define CLONE_NEWNS 0x20000

static int failed;

static void expect(int step, const char *what, long got, long want)
{
	printf("mount_calls: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

// The first bytes of a file, NUL-ended, or an empty string.
static const char *head(const char *path)
{
	static char buf[64];
	long fd = sys_open(path, O_RDONLY, 0);

	memset(buf, 0, sizeof(buf));
	if (fd >= 0) {
		long n = read((int)fd, buf, sizeof(buf) - 1);
		if (n < 0)
			buf[0] = 0;
		close((int)fd);
	}
	for (char *p = buf; *p; p++)
		if (*p == '\n' || *p == '\t')
			*p = 0;
	return buf;
}

static void expect_text(int step, const char *path, const char *want)
{
	const char *got = head(path);
	printf("mount_calls: %s reads \"%s\"\n", path, got);
	if (strcmp(got, want) && !failed)
		failed = step;
}

// The mount table as the process sees it: its first line, and whether the
// line of the mount on /t is there.
static void show_mounts(int step)
{
	static char buf[2048];
	long fd = sys_open("/proc/self/mounts", O_RDONLY, 0);
	long len = 0, n;

	memset(buf, 0, sizeof(buf));
	while (fd >= 0 && len < (long)sizeof(buf) - 1 && (n = read((int)fd, buf + len, sizeof(buf) - 1 - len)) > 0)
		len += n;
	if (fd >= 0)
		close((int)fd);
	char *nl = strchr(buf, '\n');
	if (nl)
		*nl = 0;
	printf("vfsroot: mounts %s\n", buf);
	if (strncmp(buf, "rootfs / rootfs rw", 18) && !failed)
		failed = step;
	if (nl)
		*nl = '\n';
	int found = 0;
	for (char *line = buf; line && *line; line = strchr(line, '\n') ? strchr(line, '\n') + 1 : 0)
		if (!strncmp(line, "tmpfs /t tmpfs rw", 17))
			found = 1;
	printf("vfsroot: mounts /t %s\n", found ? "found" : "missing");
	if (!found && !failed)
		failed = step;
}

int main(void)
{
	sys_mkdir("/proc", 0555);
	sys_mkdir("/sys", 0555);
	sys_mkdir("/t", 0755);
	sys_mkdir("/b", 0755);

	expect(1, "proc", sys_mount("proc", "/proc", "proc", MS_NOSUID, 0), 0);
	expect_text(2, "/proc/execdomains", "0-0");
	// The old magic number in the top half is dropped.
	expect(3, "sysfs", sys_mount("sysfs", "/sys", "sysfs", MGC | MS_NOSUID, 0), 0);
	expect_text(4, "/sys/kernel/reboot/mode", "cold");
	expect(5, "tmpfs", sys_mount("tmpfs", "/t", "tmpfs", 0, "size=64k,mode=0755"), 0);
	show_mounts(5);

	static const char text[] = "hello";
	long fd = sys_open("/t/a", O_RDWR | O_CREAT, 0644);
	expect(6, "create", fd >= 0 ? write((int)fd, text, 5) : fd, 5);
	expect(7, "umount busy", sys_umount2("/t", 0), -16);
	close((int)fd);
	expect_text(8, "/t/a", "hello");

	// A bind copy shows the same files; read-only on the copy alone.
	expect(9, "bind", sys_mount("/t", "/b", 0, MS_BIND, 0), 0);
	expect_text(10, "/b/a", "hello");
	expect(11, "bind read-only", sys_mount(0, "/b", 0, MS_REMOUNT | MS_BIND | MS_RDONLY, 0), 0);
	expect(12, "create on read-only", sys_open("/b/c", O_RDWR | O_CREAT, 0644), -30);
	fd = sys_open("/t/c", O_RDWR | O_CREAT, 0644);
	expect(13, "create beside it", fd >= 0 ? 0 : fd, 0);
	close((int)fd);

	expect(14, "no such type", sys_mount("x", "/t", "nosuchfs", 0, 0), -19);
	expect(15, "shared and slave", sys_mount(0, "/t", 0, MS_SHARED | MS_SLAVE, 0), -22);
	expect(16, "umount2 bad flag", sys_umount2("/t", 0x10), -22);
	expect(17, "umount bind", sys_umount2("/b", 0), 0);
	expect(18, "umount", sys_umount2("/t", 0), 0);
	expect(19, "umount again", sys_umount2("/t", 0), -22);
	expect(20, "file gone with it", sys_open("/t/a", O_RDONLY, 0), -2);
	expect_text(21, "/proc/sys/fs/mount-max", "100000");

	// A child with a mount namespace of its own: what it mounts there
	// stays out of its parent's tree, until the parent joins the child's
	// namespace through a pidfd.
	int ready[2], go[2];
	char byte = 0;
	sys_pipe(ready);
	sys_pipe(go);
	sys_mkdir("/n", 0755);
	pid_t child = fork();
	if (child == 0) {
		long err = sys_unshare(CLONE_NEWNS);
		if (!err)
			err = sys_mount("tmpfs", "/n", "tmpfs", 0, 0);
		if (!err) {
			fd = sys_open("/n/mine", O_RDWR | O_CREAT, 0644);
			err = fd < 0 ? fd : 0;
		}
		if (!err)
			err = sys_open("/t/a", O_RDONLY, 0) == -2 ? 0 : -1;
		printf("mount_calls: child's own namespace %ld\n", err);
		write(ready[1], &byte, 1);
		read(go[0], &byte, 1);
		exit(err ? 1 : 0);
	}
	read(ready[0], &byte, 1);
	expect(22, "child's mount not here", sys_open("/n/mine", O_RDONLY, 0), -2);
	expect(23, "parent's tree unchanged", sys_umount2("/n", 0), -22);
	long pidfd = sys_pidfd_open(child);
	expect(24, "setns on a pipe", sys_setns(ready[0], CLONE_NEWNS), -22);
	expect(25, "setns into the child's", pidfd >= 0 ? sys_setns((int)pidfd, CLONE_NEWNS) : pidfd, 0);
	fd = sys_open("/n/mine", O_RDONLY, 0);
	expect(26, "child's mount seen there", fd >= 0 ? 0 : fd, 0);
	close((int)fd);
	write(go[1], &byte, 1);
	int status = -1;
	wait4(child, &status, 0, 0);
	expect(27, "child status", status, 0);
	printf(failed ? "mount_calls: FAILED\n" : "mount_calls: PASS\n");
	return failed;
}
