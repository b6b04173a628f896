// POSIX message queues from user mode: priorities 5, 1, 5 come back as
// 5, 5, 1; a forked child sleeps in mq_timedreceive until its parent
// sends; the queue file read through a mount of "mqueue" shows its status
// line; the namespace's msg_max setting reads 10.
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_mkdir 39
#define NR_mount 21
#define NR_mq_open 262
#define NR_mq_unlink 263
#define NR_mq_timedsend 264
#define NR_mq_timedreceive 265

#define O_RDWR 2
#define O_CREAT 0x40

static long mq_send(long fd, const char *text, unsigned int prio)
{
	return syscall(NR_mq_timedsend, fd, (long)text, (long)strlen(text), prio, 0);
}

int main(void)
{
	static char buf[8192];
	unsigned int prio = 0;
	int status;

	syscall(NR_mkdir, "/proc", 0555);
	syscall(NR_mount, "proc", "/proc", "proc", 0, 0);
	// The C library's mq_open("/q") hands the name over without its slash.
	long fd = syscall(NR_mq_open, "q", O_RDWR | O_CREAT, 0600, 0);
	check("mq_open", fd >= 0, 1);
	check("send 5", mq_send(fd, "five", 5), 0);
	check("send 1", mq_send(fd, "one", 1), 0);
	check("send 5 again", mq_send(fd, "five again", 5), 0);
	unsigned int got[3];
	for (int i = 0; i < 3; i++) {
		long n = syscall(NR_mq_timedreceive, fd, (long)buf, sizeof(buf), (long)&prio, 0);
		check("receive", n > 0, 1);
		got[i] = prio;
	}
	printf("mq: %u %u %u\n", got[0], got[1], got[2]);

	pid_t child = fork();
	if (child == 0) {
		long n = syscall(NR_mq_timedreceive, fd, (long)buf, sizeof(buf), (long)&prio, 0);
		printf("mq: child received %ld bytes at priority %u\n", n, prio);
		exit(n == 5 && prio == 7 ? 0 : 1);
	}
	struct timespec pause = {0, 50000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, 0);
	check("send to the sleeping child", mq_send(fd, "hello", 7), 0);
	check("child reaped", waitpid(child, &status, 0), child);
	check("child status", status, 0);

	check("status queued", mq_send(fd, "abc", 3), 0);
	syscall(NR_mkdir, "/dev", 0755);
	syscall(NR_mkdir, "/dev/mqueue", 0755);
	check("mount mqueue", syscall(NR_mount, "mqueue", "/dev/mqueue", "mqueue", 0, 0), 0);
	printf("mq: status %s\n", file_first_line("/dev/mqueue/q"));
	printf("mq: msg_max %s\n", file_first_line("/proc/sys/fs/mqueue/msg_max"));
	check_text("msg_max", file_first_line("/proc/sys/fs/mqueue/msg_max"), "10");
	check("mq_unlink", syscall(NR_mq_unlink, "q"), 0);
	check("mq_unlink again", syscall(NR_mq_unlink, "q"), -2);
	if (check_failed)
		return 1;
	printf("mq: ok\n");
	return 0;
}
