// The net_cls controller from user mode, run as /init: a version-1
// "cgroup" mount with net_cls, a group "g" whose fresh "classid" reads its
// parent's 0, is set to 0x100001 and read back in decimal after this
// program has moved itself in. Then it restarts the system.
#include <ulib/check.h>
#include <ulib/file.h>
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
	check_text("new group's classid", file_first_line(DIR "/g/net_cls.classid"), "0");

	ret = file_put(DIR "/g/net_cls.classid", "0x100001");
	check("write classid", ret, 8);
	ret = file_put(DIR "/g/cgroup.procs", "0");
	printf("net_cls: moved %ld\n", ret);
	check("move", ret, 1);
	const char *classid = file_first_line(DIR "/g/net_cls.classid");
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
