// A disk's queue as a user finds it, run as /init: mounts /sys, reads the
// logical block size, the scheduler (the one in brackets), the request
// count and the first hardware queue's tag count of /sys/block/rammq0,
// sets the read-ahead to 512 KiB and reads it back. Then the system
// restarts.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/reboot.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define NR_MOUNT 21
#define NR_REBOOT 88

#define QUEUE "/sys/block/rammq0/queue/"

static void first_line(const char *path, char *out, size_t size) { snprintf(out, size, "%s", file_first_line(path)); }

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	char lbs[16], sched[64], nr[16], tags[16], ra[16];

	long err = syscall(NR_MOUNT, "sysfs", "/sys", "sysfs", 0, 0);
	if (err) {
		printf("queue: no sysfs (%ld)\n", err);
		goto out;
	}
	first_line(QUEUE "logical_block_size", lbs, sizeof(lbs));
	first_line(QUEUE "scheduler", sched, sizeof(sched));
	first_line(QUEUE "nr_requests", nr, sizeof(nr));
	first_line("/sys/block/rammq0/mq/0/nr_tags", tags, sizeof(tags));
	err = file_put(QUEUE "read_ahead_kb", "512");
	if (err != 3)
		printf("queue: read_ahead_kb write gave %ld\n", err);
	first_line(QUEUE "read_ahead_kb", ra, sizeof(ra));

	// The chosen scheduler is the bracketed name.
	char *open = strchr(sched, '['), *close = open ? strchr(open, ']') : 0;
	if (close)
		close[1] = 0;
	printf("queue: lbs %s sched %s nr %s tags %s ra %s\n", lbs, open ? open : sched, nr, tags, ra);
out:
	syscall(NR_REBOOT, REBOOT_GUARD_1, REBOOT_GUARD_2A, REBOOT_CMD_RESTART, 0);
	return 1;
}
