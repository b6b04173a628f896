// Timers and signals as descriptors: a 20 ms periodic timerfd read five
// times in about 100 ms, a one-shot 100 ms timerfd that ends an epoll_wait
// long before its 1000 ms time-out, and a signalfd that reads the SIGUSR1
// a forked child sends, with the child's pid in the record.
#include <ulib/print.h>
#include <ulib/signal.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include <ulib/check.h>
#include <ulib/poll.h>

// Runs three parts in a fixed order, each of which makes and closes its own descriptors. They
// share only the failure count kept by check, which main and the signalfd part compare with an
// earlier copy to decide on their ok lines.
#define TFD_NONBLOCK 0x800
#define SFD_NONBLOCK 0x800
#define EAGAIN 11

// The first fields of the 128-byte record a signalfd read returns.
struct signalfd_siginfo {
	uint32_t ssi_signo;
	int32_t ssi_errno;
	int32_t ssi_code;
	uint32_t ssi_pid;
	uint32_t ssi_uid;
	// Five 4-byte fields take 20 bytes, so 108 fill the record; a signalfd read refuses a buffer
	// shorter than one record.
	uint8_t rest[108];
};
_Static_assert(sizeof(struct signalfd_siginfo) == 128, "signalfd record layout");

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// 32-bit division: the runtime has no 64-bit one.
	return ts.tv_sec * 1000 + (int32_t)ts.tv_nsec / 1000000;
}

static void periodic_part(void)
{
	int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
	// The interval comes first, then the time to the first expiry.
	struct itimerspec every20 = {{0, 20000000}, {0, 20000000}};
	uint64_t sum = 0;

	check("timerfd_create", tfd >= 0, 1);
	int64_t t0 = now_ms();
	check("timerfd_settime64", timerfd_settime64(tfd, 0, &every20, 0), 0);
	for (int i = 0; i < 5; i++) {
		uint64_t v = 0;
		// Blocks until at least one expiry, then takes and clears the count. A late reader gets
		// several ticks at once, so the sum may exceed 5.
		check("read of the periodic timer", read(tfd, &v, sizeof(v)), 8);
		sum += v;
	}
	int64_t took = now_ms() - t0;
	check("ticks summed over five reads, at least 5", sum >= 5, 1);
	check("five reads within 150 ms", took <= 150, 1);
	printf("timer_signal_fds: %u ticks in %d ms\n", (unsigned int)sum, (int)took);

	struct itimerspec cur;
	check("timerfd_gettime64", timerfd_gettime64(tfd, &cur), 0);
	check("its period", (long)cur.it_interval.tv_nsec, 20000000);
	check("still armed", cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0, 1);
	close(tfd);
}

static void oneshot_part(void)
{
	int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
	int ep = epoll_create1(0);
	struct itimerspec once = {{0, 0}, {0, 100000000}};
	struct epoll_event ev = {EPOLLIN, 0, 0x5a5a}, out[2];

	check("epoll_ctl add", epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev), 0);
	// Taken before arming. Rounding down cannot shorten the wait below 100: 5.9 ms to 105.9 ms
	// gives 105 - 5 = 100.
	int64_t t0 = now_ms();
	check("arm once", timerfd_settime64(tfd, 0, &once, 0), 0);
	int n = epoll_wait(ep, out, 2, 1000);
	int64_t waited = now_ms() - t0;
	check("epoll_wait on the timer", n, 1);
	check("its data", out[0].data == 0x5a5a, 1);
	check("no sooner than the timer", waited >= 100, 1);
	check("long before the time-out", waited < 1000, 1);
	uint64_t v = 0;
	check("read of the one-shot timer", read(tfd, &v, sizeof(v)), 8);
	check("one expiry", (long)v, 1);
	// The count was just cleared and no interval is set, so without TFD_NONBLOCK this read would
	// never return.
	check("nothing more", read(tfd, &v, sizeof(v)), -EAGAIN);
	close(ep);
	close(tfd);
}

static void signalfd_part(void)
{
	int was = check_failed;
	uint32_t usr1[2] = {1u << (SIGUSR1 - 1), 0};

	// Must precede the fork: unblocked, SIGUSR1 would by default kill this process instead of
	// staying pending for the descriptor.
	check("block SIGUSR1", rt_sigprocmask(SIG_BLOCK, (const uint64_t *)(void *)usr1, 0, SIGSET_BYTES), 0);
	int sfd = signalfd4(-1, usr1, SIGSET_BYTES, 0);
	check("signalfd4", sfd >= 0, 1);
	struct signalfd_siginfo rec;
	// Given an existing descriptor, the call replaces its mask and returns the same number. Linux
	// applies the flags only on creation, so the read below still waits for the child.
	check("signalfd4 on its own descriptor", signalfd4(sfd, usr1, SIGSET_BYTES, SFD_NONBLOCK), sfd);

	pid_t parent = getpid();
	pid_t pid = fork();
	if (pid == 0)
		exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
	check("fork", pid > 0, 1);
	// A nonzero fill keeps an unwritten ssi_code from passing as the 0 that marks kill.
	memset(&rec, 0xa5, sizeof(rec));
	check("read of the signal", read(sfd, &rec, sizeof(rec)), sizeof(rec));
	check("its number", rec.ssi_signo, SIGUSR1);
	check("its sender", rec.ssi_pid, pid);
	check("sent by kill", rec.ssi_code, 0);
	int status = -1;
	check("waitpid", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);
	close(sfd);
	if (check_failed == was)
		printf("signalfd: ok\n");
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	int was = check_failed;
	periodic_part();
	oneshot_part();
	if (check_failed == was)
		printf("timerfd: ok\n");
	signalfd_part();
	return check_failed != 0;
}
