// fcntl and ioctl from user mode on a character device: /dev/console is
// opened by name, marked close-on-exec and non-blocking through ioctl, and
// the descriptor and file flags are read back with fcntl; an owner is set
// and read back, and the refusals come back as the expected errors.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/syscalls.h>
#include <ulib/check.h>

#define NR_OPEN 5
#define NR_IOCTL 54
#define NR_FCNTL 55
#define NR_SETPGID 57

#define O_RDWR 0x2
#define O_NONBLOCK 0x800
#define F_GETFD 1
#define F_GETFL 3
#define F_SETFL 4
#define F_SETOWN 8
#define F_GETOWN 9
#define F_SETSIG 10
#define FD_CLOEXEC 1
#define FIOCLEX 0x20006601UL
#define FIONCLEX 0x20006602UL
#define FIONBIO 0x8004667eUL

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;

	long fd = syscall(NR_OPEN, (long)"/dev/console", O_RDWR, 0);
	if (fd < 0) {
		printf("fcntl: open /dev/console gave %ld\n", fd);
		return 1;
	}
	check("FIOCLEX", syscall(NR_IOCTL, fd, FIOCLEX, 0), 0);
	int on = 1;
	check("FIONBIO", syscall(NR_IOCTL, fd, FIONBIO, (long)&on), 0);
	long fdflags = syscall(NR_FCNTL, fd, F_GETFD, 0);
	long flflags = syscall(NR_FCNTL, fd, F_GETFL, 0);
	printf("fcntl: F_GETFD=%ld F_GETFL=0x%lx\n", fdflags, flflags);
	check("F_GETFD", fdflags, FD_CLOEXEC);
	check("F_GETFL", flflags & (O_NONBLOCK | 3), O_NONBLOCK | O_RDWR);

	check("FIONCLEX", syscall(NR_IOCTL, fd, FIONCLEX, 0), 0);
	check("F_GETFD after FIONCLEX", syscall(NR_FCNTL, fd, F_GETFD, 0), 0);
	check("F_SETFL", syscall(NR_FCNTL, fd, F_SETFL, 0), 0);
	check("F_GETFL after F_SETFL", syscall(NR_FCNTL, fd, F_GETFL, 0) & O_NONBLOCK, 0);
	check("F_SETOWN", syscall(NR_FCNTL, fd, F_SETOWN, getpid()), 0);
	check("F_GETOWN", syscall(NR_FCNTL, fd, F_GETOWN, 0), getpid());
	// A group of its own, so that the group owner has a task.
	check("setpgid", syscall(NR_SETPGID, 0, 0), 0);
	check("F_SETOWN of a group", syscall(NR_FCNTL, fd, F_SETOWN, -getpid()), 0);
	check("F_GETOWN of a group", syscall(NR_FCNTL, fd, F_GETOWN, 0), -getpid());
	check("F_SETSIG 65", syscall(NR_FCNTL, fd, F_SETSIG, 65), -22);
	check("an unknown fcntl", syscall(NR_FCNTL, fd, 0x7777, 0), -22);
	check("an ioctl the device lacks", syscall(NR_IOCTL, fd, 0x1234, 0), -25);
	check("FIONBIO past the user limit", syscall(NR_IOCTL, fd, FIONBIO, 0xbffffffdL), -14);
	check("close", close((int)fd), 0);
	check("ioctl on a closed descriptor", syscall(NR_IOCTL, fd, FIOCLEX, 0), -9);

	if (!check_failed)
		printf("fcntl: ok\n");
	return check_failed != 0;
}
