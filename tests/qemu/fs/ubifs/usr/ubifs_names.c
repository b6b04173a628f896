// Names on a writable UBIFS volume from user mode: it mounts "ubi0:data"
// read-write at /mnt (formatting it) and makes directories, files, a FIFO,
// a symbolic link and a hard link; renames with RENAME_WHITEOUT and with
// RENAME_EXCHANGE; sets, lists and removes "user." attributes; unmounts,
// switches the whole-file-system check on through debugfs, mounts again
// (the mount runs the check), lists the tree and prints "ubifs-names: ok"
// when every step held. Run as init (pid 1) it then restarts the board.
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_WRITE 4
#define NR_OPEN 5
#define NR_CLOSE 6
#define NR_LINK 9
#define NR_MKNOD 14
#define NR_GETPID 20
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_UMOUNT2 52
#define NR_SYMLINK 83
#define NR_REBOOT 88
#define NR_GETDENTS64 202
#define NR_SETXATTR 209
#define NR_GETXATTR 212
#define NR_LISTXATTR 215
#define NR_REMOVEXATTR 218
#define NR_RENAMEAT2 357
#define AT_FDCWD (-100)
#define O_WRONLY 01
#define O_RDONLY 0
#define O_CREAT 0100
#define O_DIRECTORY 040000
#define S_IFIFO 0010000
#define RENAME_EXCHANGE 2
#define RENAME_WHITEOUT 4

static int failed;

static void step(const char *what, long ret)
{
	if (ret < 0) {
		printf("ubifs-names: %s: %ld\n", what, ret);
		failed = 1;
	}
}

static void create(const char *path)
{
	long fd = syscall(NR_OPEN, path, O_WRONLY | O_CREAT, 0644);
	step(path, fd);
	if (fd >= 0)
		syscall(NR_CLOSE, fd);
}

// Prints every name of dir but "." and ".." in one line; the count of them.
// The line goes out in one write: a kernel message (a file system's
// background thread starting) may come between two writes.
static int list(const char *dir)
{
	char buf[1024], line[512];
	size_t used;
	int n = 0;
	long fd = syscall(NR_OPEN, dir, O_RDONLY | O_DIRECTORY, 0);

	step(dir, fd);
	if (fd < 0)
		return -1;
	used = (size_t)snprintf(line, sizeof(line), "ubifs-names: %s:", dir);
	for (;;) {
		long len = syscall(NR_GETDENTS64, fd, buf, sizeof(buf));
		if (len <= 0) {
			step("getdents64", len);
			break;
		}
		for (long at = 0; at < len;) {
			unsigned short reclen = *(unsigned short *)(buf + at + 16);
			const char *name = buf + at + 19;
			if (strcmp(name, ".") && strcmp(name, "..")) {
				if (used < sizeof(line))
					used += (size_t)snprintf(line + used, sizeof(line) - used, " %s", name);
				n++;
			}
			at += reclen;
		}
	}
	printf("%s\n", line);
	syscall(NR_CLOSE, fd);
	return n;
}

int main(int argc, char **argv, char **envp)
{
	char names[64], value[8];
	(void)argc;
	(void)argv;
	(void)envp;
	syscall(NR_MKDIR, "/mnt", 0755);
	step("mount rw", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
	step("mkdir a", syscall(NR_MKDIR, "/mnt/a", 0755));
	step("mkdir b", syscall(NR_MKDIR, "/mnt/b", 0755));
	step("mkdir a/dir", syscall(NR_MKDIR, "/mnt/a/dir", 0755));
	create("/mnt/a/file");
	create("/mnt/b/other");
	step("mkfifo", syscall(NR_MKNOD, "/mnt/b/fifo", S_IFIFO | 0600, 0));
	step("symlink", syscall(NR_SYMLINK, "../a/file", "/mnt/b/link"));
	step("link", syscall(NR_LINK, "/mnt/a/file", "/mnt/b/hard"));
	step("rename whiteout",
	     syscall(NR_RENAMEAT2, AT_FDCWD, "/mnt/a/file", AT_FDCWD, "/mnt/b/moved", RENAME_WHITEOUT));
	step("rename exchange",
	     syscall(NR_RENAMEAT2, AT_FDCWD, "/mnt/a/dir", AT_FDCWD, "/mnt/b/other", RENAME_EXCHANGE));
	step("setxattr one", syscall(NR_SETXATTR, "/mnt/b/moved", "user.one", "1", 1, 0));
	step("setxattr two", syscall(NR_SETXATTR, "/mnt/b/moved", "user.two", "22", 2, 0));
	long len = syscall(NR_LISTXATTR, "/mnt/b/moved", names, sizeof(names));
	step("listxattr", len);
	if (len != (long)sizeof("user.one") + (long)sizeof("user.two")) {
		printf("ubifs-names: listxattr gave %ld bytes\n", len);
		failed = 1;
	}
	step("removexattr", syscall(NR_REMOVEXATTR, "/mnt/b/moved", "user.one"));
	step("umount", syscall(NR_UMOUNT2, "/mnt", 0));

	syscall(NR_MKDIR, "/dbg", 0755);
	step("mount debugfs", syscall(NR_MOUNT, "debugfs", "/dbg", "debugfs", 0, 0));
	long fd = syscall(NR_OPEN, "/dbg/ubifs/chk_fs", O_WRONLY, 0);
	step("chk_fs", fd);
	if (fd >= 0) {
		step("chk_fs write", syscall(NR_WRITE, fd, "1", 1));
		syscall(NR_CLOSE, fd);
	}
	step("mount again", syscall(NR_MOUNT, "ubi0:data", "/mnt", "ubifs", 0, 0));
	int in_a = list("/mnt/a"), in_b = list("/mnt/b");
	// a: the whiteout "file" and "dir" (now the file); b: "other" (now the directory), fifo, link, hard, moved.
	if (in_a != 2 || in_b != 5) {
		printf("ubifs-names: %d and %d names\n", in_a, in_b);
		failed = 1;
	}
	len = syscall(NR_GETXATTR, "/mnt/b/moved", "user.two", value, sizeof(value));
	if (len != 2 || memcmp(value, "22", 2)) {
		printf("ubifs-names: getxattr gave %ld\n", len);
		failed = 1;
	}
	if (syscall(NR_GETXATTR, "/mnt/b/moved", "user.one", value, sizeof(value)) != -61) {
		printf("ubifs-names: the removed attribute is still there\n");
		failed = 1;
	}
	step("umount again", syscall(NR_UMOUNT2, "/mnt", 0));
	printf("ubifs-names: %s\n", failed ? "FAILED" : "ok");
	if (syscall(NR_GETPID) == 1)
		syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return failed;
}
