// /init of the appliance-root test, run on two boots of one flash. It
// mounts the squashfs image of the board flash's "rootfs" partition on /ro,
// the JFFS2 "data" partition on /data and the overlay of the two (upper and
// work directories on JFFS2) on /root. The first boot (no /data/u yet)
// removes a lower file, renames another, tries to move a lower directory
// into another directory, creates a file and a directory, syncs and
// restarts. The second boot finds every change again through the overlay,
// the squashfs partition still byte for byte the image in this archive,
// and says so.
//
// The first boot also shows, on an overlay with a tmpfs upper layer over
// the same squashfs, what needs private attributes on the upper layer: a
// lower directory renamed with a relative redirect, and a lower file opened
// again by its overlay file handle.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_OPEN 5
#define NR_UNLINK 10
#define NR_MOUNT 21
#define NR_SYNC 36
#define NR_RENAME 38
#define NR_MKDIR 39
#define NR_REBOOT 88
#define NR_GETXATTR 212
#define NR_NAME_TO_HANDLE_AT 345
#define NR_OPEN_BY_HANDLE_AT 346
#define NR_STATX 383
#define AT_FDCWD (-100)
#define O_RDONLY 0x0
#define O_WRONLY 0x1
#define O_CREAT 0x40
#define O_TRUNC 0x200
#define O_DIRECTORY 0x4000
#define MS_RDONLY 1
#define EXDEV 18

static bool ok = true;
static char text[256];
static char a[4096], b[4096];

static long step(const char *what, long res)
{
	printf("overlay root: %s %ld\n", what, res);
	if (res < 0)
		ok = false;
	return res;
}

// 0 when name exists, else the error of the query.
static long lookup(const char *name)
{
	static char st[256];

	return syscall(NR_STATX, AT_FDCWD, name, 0x100 /* no follow */, 0x7ff, st);
}

static void expect_text(const char *name, const char *want)
{
	long n = file_read_text(name, text, sizeof(text));

	if (n < 0 || strcmp(text, want) != 0) {
		printf("overlay root: %s reads %ld \"%s\"\n", name, n, n < 0 ? "" : text);
		ok = false;
	}
}

static void expect_absent(const char *name)
{
	long err = lookup(name);

	if (err != -2) {
		printf("overlay root: %s still there (%ld)\n", name, err);
		ok = false;
	}
}

static long put(const char *name, const char *data)
{
	long fd = syscall(NR_OPEN, name, O_WRONLY | O_CREAT | O_TRUNC, 0644);

	if (fd < 0)
		return fd;
	long n = write((int)fd, data, strlen(data));
	close((int)fd);
	return n < 0 ? n : 0;
}

static void mounts(void)
{
	syscall(NR_MKDIR, "/ro", 0755);
	syscall(NR_MKDIR, "/data", 0755);
	syscall(NR_MKDIR, "/root", 0755);
	step("squashfs on /ro", syscall(NR_MOUNT, "/dev/mtdblock2", "/ro", "squashfs", MS_RDONLY, 0));
	step("jffs2 on /data", syscall(NR_MOUNT, "mtd:data", "/data", "jffs2", 0, 0));
}

static void mount_root(void)
{
	step("overlay on /root", syscall(NR_MOUNT, "overlay", "/root", "overlay", 0,
					"lowerdir=/ro,upperdir=/data/u,workdir=/data/w,redirect_dir=on"));
}

static void first_boot(void)
{
	step("mkdir /data/u", syscall(NR_MKDIR, "/data/u", 0755));
	step("mkdir /data/w", syscall(NR_MKDIR, "/data/w", 0755));
	mount_root();
	step("unlink /root/etc/motd", syscall(NR_UNLINK, "/root/etc/motd"));
	expect_absent("/root/etc/motd");
	step("rename /root/etc/hello", syscall(NR_RENAME, "/root/etc/hello", "/root/etc/greeting"));
	expect_absent("/root/etc/hello");
	// A lower directory moves by redirect: JFFS2 keeps the overlay's private
	// attribute.
	step("rename /root/srv", syscall(NR_RENAME, "/root/srv", "/root/var/srv"));
	step("create /root/etc/new", put("/root/etc/new", "created on the first boot\n"));
	step("mkdir /root/home", syscall(NR_MKDIR, "/root/home", 0700));
	step("create /root/home/note", put("/root/home/note", "kept\n"));
	expect_text("/ro/etc/motd", "message of the day\n");
	expect_text("/ro/etc/hello", "hello from the lower layer\n");
	step("sync", syscall(NR_SYNC));
}

// Redirects and file handles need private attributes: a tmpfs upper layer has them.
static void tmpfs_overlay(void)
{
	struct {
		uint32_t handle_bytes;
		int handle_type;
		unsigned char f_handle[128];
	} fh;
	int mount_id;

	syscall(NR_MKDIR, "/t", 0755);
	step("tmpfs on /t", syscall(NR_MOUNT, "tmpfs", "/t", "tmpfs", 0, 0));
	syscall(NR_MKDIR, "/t/u", 0755);
	syscall(NR_MKDIR, "/t/w", 0755);
	syscall(NR_MKDIR, "/t/m", 0755);
	step("overlay on /t/m", syscall(NR_MOUNT, "overlay", "/t/m", "overlay", 0,
					"lowerdir=/ro,upperdir=/t/u,workdir=/t/w,redirect_dir=on,index=on,nfs_export=on"));
	step("rename /t/m/srv", syscall(NR_RENAME, "/t/m/srv", "/t/m/srv2"));
	long n = syscall(NR_GETXATTR, "/t/u/srv2", "trusted.overlay.redirect", text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	printf("overlay root: /t/u/srv2 redirect %ld \"%s\"\n", n, text);
	if (n != 3 || strcmp(text, "srv"))
		ok = false;
	expect_text("/t/m/srv2/index", "served\n");

	fh.handle_bytes = sizeof(fh.f_handle);
	step("name_to_handle_at", syscall(NR_NAME_TO_HANDLE_AT, AT_FDCWD, "/t/m/etc/hello", &fh, &mount_id, 0));
	printf("overlay root: handle type 0x%x\n", fh.handle_type);
	long mfd = syscall(NR_OPEN, "/t/m", O_RDONLY | O_DIRECTORY, 0);
	long fd = step("open_by_handle_at", syscall(NR_OPEN_BY_HANDLE_AT, mfd, &fh, O_RDONLY));
	if (fd >= 0) {
		long got = read((int)fd, text, sizeof(text) - 1);
		text[got > 0 ? got : 0] = 0;
		if (strcmp(text, "hello from the lower layer\n")) {
			printf("overlay root: by handle reads \"%s\"\n", text);
			ok = false;
		}
		close((int)fd);
	}
	close((int)mfd);
}

// The squashfs partition still begins with exactly the image.
static bool image_intact(void)
{
	long img = syscall(NR_OPEN, "/root.sqfs", O_RDONLY, 0);
	long dev = syscall(NR_OPEN, "/dev/mtdblock2", O_RDONLY, 0);
	long total = 0;
	bool same = img >= 0 && dev >= 0;

	while (same) {
		long n = read((int)img, a, sizeof(a));
		if (n <= 0) {
			same = n == 0 && total > 0;
			break;
		}
		long m = 0;
		while (m < n) {
			long r = read((int)dev, b + m, (size_t)(n - m));
			if (r <= 0)
				break;
			m += r;
		}
		same = m == n && !memcmp(a, b, (size_t)n);
		total += n;
	}
	printf("overlay root: squashfs partition %s the image (%ld bytes)\n", same ? "equals" : "differs from",
	       total);
	close((int)img);
	close((int)dev);
	return same;
}

static void second_boot(void)
{
	mount_root();
	expect_absent("/root/etc/motd");
	expect_absent("/root/etc/hello");
	expect_text("/root/etc/greeting", "hello from the lower layer\n");
	expect_absent("/root/srv");
	expect_text("/root/var/srv/index", "served\n");
	expect_text("/root/etc/new", "created on the first boot\n");
	expect_text("/root/home/note", "kept\n");
	expect_text("/ro/etc/motd", "message of the day\n");
	expect_text("/ro/etc/hello", "hello from the lower layer\n");
	if (!image_intact())
		ok = false;
	printf("overlay root: persisted %s\n", ok ? "ok" : "FAILED");
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	mounts();
	if (lookup("/data/u") == 0) {
		second_boot();
	} else {
		first_boot();
		tmpfs_overlay();
		printf("overlay root: first boot %s\n", ok ? "ok" : "FAILED");
	}
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
