// /init of the copy-up test: mounts the squashfs image of the board flash's
// "rootfs" partition on /ro, a tmpfs on /rw and the overlay of the two on
// /merged, appends to one lower file and changes the mode of another
// through /merged, then checks that the upper tmpfs holds both copies (the
// appended data after the lower data, the new mode) while the squashfs
// still shows its own content and modes, prints its verdict and restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_CHMOD 15
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_REBOOT 88
#define NR_STATX 383
#define AT_FDCWD (-100)
#define O_WRONLY 0x1
#define O_APPEND 0x400
#define MS_RDONLY 1

struct statx_timestamp {
	int64_t tv_sec;
	uint32_t tv_nsec;
	int32_t reserved;
};

struct statx {
	uint32_t stx_mask;
	uint32_t stx_blksize;
	uint64_t stx_attributes;
	uint32_t stx_nlink;
	uint32_t stx_uid;
	uint32_t stx_gid;
	uint16_t stx_mode;
	uint16_t spare0;
	uint64_t stx_ino;
	uint64_t stx_size;
	uint64_t stx_blocks;
	uint64_t stx_attributes_mask;
	struct statx_timestamp stx_atime, stx_btime, stx_ctime, stx_mtime;
	uint64_t spare[14];
};

static bool ok = true;
static char text[256];

static void step(const char *what, long res)
{
	printf("overlay: %s %ld\n", what, res);
	if (res < 0)
		ok = false;
}

// The permission bits of name, or -1 when it cannot be queried.
static long mode_of(const char *name)
{
	struct statx st;

	memset(&st, 0, sizeof(st));
	if (syscall(NR_STATX, AT_FDCWD, name, 0, 0x7ff, &st))
		return -1;
	return st.stx_mode & 07777;
}

static void expect_text(const char *name, const char *want)
{
	long n = file_read_text(name, text, sizeof(text));

	if (n < 0 || strcmp(text, want) != 0) {
		printf("overlay: %s reads %ld \"%s\"\n", name, n, n < 0 ? "" : text);
		ok = false;
	}
}

static void expect_mode(const char *name, long want)
{
	long mode = mode_of(name);

	if (mode != want) {
		printf("overlay: %s mode %ld, not %ld\n", name, mode, want);
		ok = false;
	}
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	step("mkdir /ro", syscall(NR_MKDIR, "/ro", 0755));
	step("mkdir /rw", syscall(NR_MKDIR, "/rw", 0755));
	step("mkdir /merged", syscall(NR_MKDIR, "/merged", 0755));
	step("squashfs on /ro", syscall(NR_MOUNT, "/dev/mtdblock2", "/ro", "squashfs", MS_RDONLY, 0));
	step("tmpfs on /rw", syscall(NR_MOUNT, "tmpfs", "/rw", "tmpfs", 0, 0));
	step("mkdir /rw/u", syscall(NR_MKDIR, "/rw/u", 0755));
	step("mkdir /rw/w", syscall(NR_MKDIR, "/rw/w", 0755));
	step("overlay on /merged",
	     syscall(NR_MOUNT, "overlay", "/merged", "overlay", 0, "lowerdir=/ro,upperdir=/rw/u,workdir=/rw/w"));

	long fd = syscall(NR_OPEN, "/merged/etc/hello", O_WRONLY | O_APPEND, 0);
	step("open for append", fd < 0 ? fd : 0);
	if (fd >= 0) {
		step("append", (long)write((int)fd, "appended\n", 9));
		close((int)fd);
	}
	step("chmod", syscall(NR_CHMOD, "/merged/etc/motd", 0600));

	expect_text("/rw/u/etc/hello", "hello from the lower layer\nappended\n");
	expect_text("/merged/etc/hello", "hello from the lower layer\nappended\n");
	expect_text("/rw/u/etc/motd", "unchanged data\n");
	expect_mode("/rw/u/etc/motd", 0600);
	expect_mode("/merged/etc/motd", 0600);
	expect_text("/ro/etc/hello", "hello from the lower layer\n");
	expect_mode("/ro/etc/motd", 0644);
	expect_mode("/rw/u/etc", 0755);

	printf("overlay: copy-up %s\n", ok ? "ok" : "FAILED");
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
