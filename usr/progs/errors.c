// Calls the kernel must refuse without harm: bad pointers give -EFAULT,
// numbers with no system call behind them -ENOSYS. Each result is printed;
// the exit status is 0 only when every one was as expected.
#include <ulib/errno.h>
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

// Nothing is mapped in the first page, and user space ends at 0xc0000000.
#define UNMAPPED ((void *)0x1000)
#define KERNEL_ADDRESS ((void *)0xc0000000)

static int failures;

static void expect(const char *what, long got, long want)
{
	printf("usr: %s -> %ld\n", what, got);
	if (got != want) {
		print_error(what, got);
		failures++;
	}
}

int main(void)
{
	expect("write from an unmapped page", write(1, UNMAPPED, 4), -EFAULT);
	expect("write from a kernel address", write(1, KERNEL_ADDRESS, 4), -EFAULT);
	expect("clock_gettime into an unmapped page", clock_gettime(CLOCK_MONOTONIC, UNMAPPED), -EFAULT);
	expect("rt_sigaction from an unmapped page", rt_sigaction(SIGUSR1, UNMAPPED, NULL, SIGSET_BYTES), -EFAULT);

	expect("system call 453", syscall(453), -ENOSYS);
	expect("system call 17", syscall(17), -ENOSYS);
	expect("system call -1", syscall(-1), -ENOSYS);

	// The same calls still work with good arguments afterwards.
	struct timespec ts = {-1, -1};
	long r = clock_gettime(CLOCK_MONOTONIC, &ts);
	expect("clock_gettime", r == 0 && ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < 1000000000 ? 0 : -1, 0);
	struct sigaction old = {1, 1, 1, {1, 1}};
	expect("rt_sigaction reading SIGUSR1", rt_sigaction(SIGUSR1, NULL, &old, SIGSET_BYTES), 0);
	expect("SIGUSR1 action is the default", (long)old.sa_handler, (long)SIG_DFL);
	// An error line as a program reports one.
	print_error("write", write(5, "x", 1));

	printf("usr: errors %s\n", failures ? "FAILED" : "all as expected");
	return failures ? 1 : 0;
}
