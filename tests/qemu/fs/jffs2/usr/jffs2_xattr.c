// Extended attributes and ACLs of a JFFS2 partition across a reboot. The
// first boot of a flash (no /mnt/tagged yet) makes a file and a directory,
// sets "user.tag" and an access ACL with a named user on the file and a
// default ACL on the directory, syncs and ends without unmounting, as a
// power-off would. A boot of the flash that run left reads them back, makes
// a directory in the one with the default ACL, checks that it inherited
// it, and prints "jffs2 xattr: user.tag=v1 acl ok". The exit status is the
// number of the first step that failed, 0 when all held.
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define O_RDONLY 0
#define O_WRONLY 1
#define O_CREAT 0100

static long sys_open(const char *path, int flags, int mode) { return syscall(5, path, flags, mode); }
static long sys_mkdir(const char *path, int mode) { return syscall(39, path, mode); }
static long sys_mount(const char *src, const char *dir, const char *type, unsigned long flags, const void *data)
{
	return syscall(21, src, dir, type, flags, data);
}
static long sys_sync(void) { return syscall(36); }
static long sys_setxattr(const char *path, const char *name, const void *value, unsigned long size, int flags)
{
	return syscall(209, path, name, value, size, flags);
}
static long sys_getxattr(const char *path, const char *name, void *value, unsigned long size)
{
	return syscall(212, path, name, value, size);
}

// ACL attribute values as programs pass them: little-endian, version 2, 8-byte entries.
struct acl_entry {
	unsigned short tag, perm;
	unsigned int id;
};
#define UNDEFINED 0xffffffffu

static unsigned long put_le(unsigned char *out, unsigned int v, int bytes)
{
	for (int b = 0; b < bytes; b++)
		out[b] = (unsigned char)(v >> (8 * b));
	return (unsigned long)bytes;
}

static unsigned long acl_value(unsigned char *out, const struct acl_entry *e, int n)
{
	unsigned long at = put_le(out, 2, 4);

	for (int i = 0; i < n; i++) {
		at += put_le(out + at, e[i].tag, 2);
		at += put_le(out + at, e[i].perm, 2);
		at += put_le(out + at, e[i].id, 4);
	}
	return at;
}

static const struct acl_entry access_acl[] = {
	{0x01, 6, UNDEFINED}, {0x02, 4, 1000}, {0x04, 4, UNDEFINED}, {0x10, 4, UNDEFINED}, {0x20, 0, UNDEFINED},
};
static const struct acl_entry default_acl[] = {
	{0x01, 7, UNDEFINED}, {0x02, 5, 1000}, {0x04, 5, UNDEFINED}, {0x10, 5, UNDEFINED}, {0x20, 0, UNDEFINED},
};

static int failed;

static void expect(int step, const char *what, long got, long want)
{
	printf("jffs2_xattr: %s %ld\n", what, got);
	if (got != want && !failed)
		failed = step;
}

// 0 when the attribute holds exactly the len bytes of want.
static long check_value(const char *path, const char *name, const void *want, unsigned long len)
{
	static unsigned char buf[256];
	long n = sys_getxattr(path, name, buf, sizeof(buf));

	if (n < 0)
		return n;
	return (unsigned long)n == len && !memcmp(buf, want, len) ? 0 : -1000 - n;
}

static void first_boot(void)
{
	static unsigned char value[64];
	long fd = sys_open("/mnt/tagged", O_WRONLY | O_CREAT, 0640);

	expect(3, "create", fd >= 0, 1);
	if (fd >= 0)
		close((int)fd);
	expect(4, "mkdir", sys_mkdir("/mnt/shared", 0755), 0);
	expect(5, "set tag", sys_setxattr("/mnt/tagged", "user.tag", "v1", 2, 0), 0);
	unsigned long len = acl_value(value, access_acl, 5);
	expect(6, "set access acl", sys_setxattr("/mnt/tagged", "system.posix_acl_access", value, len, 0), 0);
	len = acl_value(value, default_acl, 5);
	expect(7, "set default acl", sys_setxattr("/mnt/shared", "system.posix_acl_default", value, len, 0), 0);
	expect(8, "sync", sys_sync(), 0);
	if (!failed)
		printf("jffs2 xattr: set ok\n");
}

static void second_boot(void)
{
	static unsigned char value[64];
	unsigned long len;

	expect(3, "tag", check_value("/mnt/tagged", "user.tag", "v1", 2), 0);
	len = acl_value(value, access_acl, 5);
	expect(4, "access acl", check_value("/mnt/tagged", "system.posix_acl_access", value, len), 0);
	len = acl_value(value, default_acl, 5);
	expect(5, "default acl", check_value("/mnt/shared", "system.posix_acl_default", value, len), 0);
	expect(6, "mkdir inside", sys_mkdir("/mnt/shared/sub", 0777), 0);
	expect(7, "inherited", check_value("/mnt/shared/sub", "system.posix_acl_default", value, len), 0);
	if (!failed)
		printf("jffs2 xattr: user.tag=v1 acl ok\n");
}

int main(void)
{
	expect(1, "mkdir", sys_mkdir("/mnt", 0755), 0);
	expect(2, "mount", sys_mount("mtd:data", "/mnt", "jffs2", 0, 0), 0);
	long fd = sys_open("/mnt/tagged", O_RDONLY, 0);
	if (fd >= 0) {
		close((int)fd);
		second_boot();
	} else {
		first_boot();
	}
	printf("jffs2_xattr: %s\n", failed ? "FAIL" : "PASS");
	return failed;
}
