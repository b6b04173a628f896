// The net_cls controller from user mode, run as /init: a version-1
// "cgroup" mount with net_cls, a group "g" whose fresh "classid" reads its
// parent's 0, is set to 0x100001 and read back in decimal after this
// program has moved itself in. Then it restarts the system.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_REBOOT 88

#define O_RDONLY 0
#define O_WRONLY 1

#define DIR "/net_cls"

static long put(const char *path, const char *text)
{
	long fd = syscall(NR_OPEN, path, O_WRONLY, 0);
	if (fd < 0)
		return fd;
	long n = write((int)fd, text, strlen(text));
	close((int)fd);
	return n;
}

// The file's first line without its newline, or "?".
static const char *first_line(const char *path)
{
	static char buf[64];
	long fd = syscall(NR_OPEN, path, O_RDONLY, 0);
	long n = fd < 0 ? -1 : read((int)fd, buf, sizeof(buf) - 1);

	if (fd >= 0)
		close((int)fd);
	if (n <= 0)
		return "?";
	buf[n] = 0;
	for (char *p = buf; *p; p++)
		if (*p == '\n')
			*p = 0;
	return buf;
}

static void check_text(const char *what, const char *got, const char *want)
{
	if (strcmp(got, want)) {
		printf("net_cls: %s gave \"%s\", not \"%s\"\n", what, got, want);
		check_failed++;
	}
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	syscall(NR_MKDIR, DIR, 0755);
	long ret = syscall(NR_MOUNT, "cgroup", DIR, "cgroup", 0, "net_cls");
	printf("net_cls: mount %ld\n", ret);
	check("mount", ret, 0);
	check("mkdir g", syscall(NR_MKDIR, DIR "/g", 0755), 0);
	check_text("new group's classid", first_line(DIR "/g/net_cls.classid"), "0");

	ret = put(DIR "/g/net_cls.classid", "0x100001");
	check("write classid", ret, 8);
	ret = put(DIR "/g/cgroup.procs", "0");
	printf("net_cls: moved %ld\n", ret);
	check("move", ret, 1);
	const char *classid = first_line(DIR "/g/net_cls.classid");
	printf("net_cls: classid %s\n", classid);
	check_text("classid", classid, "1048577");

	if (check_failed)
		printf("net_cls: FAILED\n");
	else
		printf("net_cls: ok\n");
	ret = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("net_cls: reboot %ld\n", ret);
	return 1;
}
