// The memory controller on a legacy hierarchy, run as /init: a version-1
// "cgroup" mount with the memory controller, a group in it whose
// memory.limit_in_bytes reads the unlimited value and whose
// memory.use_hierarchy reads 1; its swappiness refuses 201; an eventfd is
// tied to the group's usage through cgroup.event_control, and the group is
// removed with the registration still there. Then it restarts the system.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include <ulib/reboot.h>

#define NR_OPEN 5
#define NR_MOUNT 21
#define NR_MKDIR 39
#define NR_RMDIR 40
#define NR_REBOOT 88

#define O_RDONLY 0
#define O_WRONLY 1

#define DIR "/memcg_v1"

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	syscall(NR_MKDIR, DIR, 0755);
	long ret = syscall(NR_MOUNT, "cgroup", DIR, "cgroup", 0, "memory");
	printf("memcg_v1: mount %ld\n", ret);
	check("mount", ret, 0);
	check("mkdir g", syscall(NR_MKDIR, DIR "/g", 0755), 0);

	const char *limit = file_first_line(DIR "/g/memory.limit_in_bytes");
	printf("memcg_v1: memory.limit_in_bytes %s\n", limit);
	check_text("memory.limit_in_bytes", limit, "8796093018112");
	const char *hierarchy = file_first_line(DIR "/g/memory.use_hierarchy");
	printf("memcg_v1: memory.use_hierarchy %s\n", hierarchy);
	check_text("memory.use_hierarchy", hierarchy, "1");
	ret = file_put(DIR "/g/memory.swappiness", "201");
	printf("memcg_v1: swappiness 201 -> %ld\n", ret);
	check("swappiness 201", ret, -22);

	// A usage threshold of one page, registered and left for the removal to end.
	int efd = eventfd2(0, 0);
	long cfd = syscall(NR_OPEN, DIR "/g/memory.usage_in_bytes", O_RDONLY, 0);
	char text[32];
	snprintf(text, sizeof(text), "%d %ld 4096", efd, cfd);
	ret = file_put(DIR "/g/cgroup.event_control", text);
	printf("memcg_v1: event_control %s\n", ret == (long)strlen(text) ? "registered" : "refused");
	check("event_control", ret, (long)strlen(text));
	close((int)cfd);
	check("rmdir g", syscall(NR_RMDIR, DIR "/g"), 0);
	close(efd);

	if (check_failed)
		printf("memcg_v1: FAILED\n");
	else
		printf("memcg_v1: version-1 memory files ok\n");
	ret = syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	printf("memcg_v1: reboot %ld\n", ret);
	return 1;
}
