// I/O priorities as a program sees them, run as /init: its own priority
// reads 0 (none set) while its process group (of its own) reads the
// derived best-effort level 4; a set idle class reads back and is
// inherited by a child; then a child that became user 1000 without
// capabilities meets the refusals: real time, class none with a level, an
// undefined class, an unknown selector and a user id that maps to no user.
#include <ulib/check.h>
#include <ulib/print.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_SETUID 23
#define NR_SETPGID 57
#define NR_REBOOT 88
#define NR_IOPRIO_SET 273
#define NR_IOPRIO_GET 274

#define WHO_PROCESS 1
#define WHO_PGRP 2
#define WHO_USER 3

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	// The boot's group holds the kernel's threads: a group of its own.
	check("own group", syscall(NR_SETPGID, 0, 0), 0);
	long self = syscall(NR_IOPRIO_GET, WHO_PROCESS, 0);
	long group = syscall(NR_IOPRIO_GET, WHO_PGRP, 0);
	printf("ioprio: self %ld group %ld\n", self, group);
	check("set idle", syscall(NR_IOPRIO_SET, WHO_PROCESS, 0, 0x6000), 0);
	printf("ioprio: set %ld\n", syscall(NR_IOPRIO_GET, WHO_PROCESS, 0));

	pid_t child = fork();
	if (child == 0) {
		printf("ioprio: child %ld\n", syscall(NR_IOPRIO_GET, WHO_PROCESS, 0));
		exit(0);
	}
	int status = -1;
	check("wait for the child", wait4(child, &status, 0, 0), child);
	check("the child's status", status, 0);

	// The refusals, from a child: user 1000 could not restart the system.
	child = fork();
	if (child == 0) {
		if (syscall(NR_SETUID, 1000))
			exit(1);
		printf("ioprio: rt %ld none1 %ld class4 %ld which7 %ld nosuch %ld\n",
		       syscall(NR_IOPRIO_SET, WHO_PROCESS, 0, 0x2000), syscall(NR_IOPRIO_SET, WHO_PROCESS, 0, 0x0001),
		       syscall(NR_IOPRIO_SET, WHO_PROCESS, 0, 0x8000), syscall(NR_IOPRIO_SET, 7, 0, 0x4000),
		       syscall(NR_IOPRIO_SET, WHO_USER, -1, 0x4000));
		exit(0);
	}
	status = -1;
	check("wait for user 1000", wait4(child, &status, 0, 0), child);
	check("user 1000's status", status, 0);

	if (check_failed)
		printf("ioprio: FAILED\n");
	else
		printf("ioprio: all calls answered\n");
	long err = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("ioprio: reboot %ld\n", err);
	return 1;
}
