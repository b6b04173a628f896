// Waiting on descriptors from user mode: a forked child writes an eventfd
// after 50 ms of sleep while the parent waits for it in epoll_wait; an
// epoll instance with nothing in it, poll and select time out no sooner
// than asked; a pidfd of the child turns readable when the child exits.
#include <ulib/print.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include <ulib/check.h>
#include <ulib/poll.h>

static int64_t now_ms(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	// 32-bit division: the runtime has no 64-bit one.
	return ts.tv_sec * 1000 + (int32_t)ts.tv_nsec / 1000000;
}

static void sleep_ms(int ms)
{
	struct timespec ts = {0, (int64_t)ms * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

static void epoll_part(void)
{
	int was = check_failed;
	int efd = eventfd2(0, 0);
	int ep = epoll_create1(0);
	struct epoll_event ev = {EPOLLIN, 0, 0x1122334455667788ULL}, out[4];

	check("eventfd2", efd >= 0, 1);
	check("epoll_create1", ep >= 0, 1);
	check("epoll_ctl add", epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev), 0);

	pid_t pid = fork();
	if (pid == 0) {
		uint64_t one = 1;
		sleep_ms(50);
		exit(write(efd, &one, sizeof(one)) == 8 ? 0 : 1);
	}
	check("fork", pid > 0, 1);
	int pidfd = pidfd_open(pid, 0);
	check("pidfd_open", pidfd >= 0, 1);

	int64_t t0 = now_ms();
	memset(out, 0xa5, sizeof(out));
	int n = epoll_wait(ep, out, 4, 1000);
	int64_t waited = now_ms() - t0;
	check("epoll_wait on the child's write", n, 1);
	check("its events", out[0].events, EPOLLIN);
	check("its data", out[0].data == 0x1122334455667788ULL, 1);
	check("the padding left alone", out[0].pad, 0xa5a5a5a5);
	check("woken by the write, not the time-out", waited < 1000, 1);
	uint64_t v = 0;
	check("read", read(efd, &v, sizeof(v)), 8);
	check("the value", (long)v, 1);
	printf("waitfds: epoll_wait returned %d after the child's write\n", n);

	int ep2 = epoll_create1(0);
	t0 = now_ms();
	check("epoll_wait on nothing", epoll_wait(ep2, out, 1, 100), 0);
	waited = now_ms() - t0;
	check("waited the whole 100 ms", waited >= 100, 1);
	close(ep2);
	close(ep);
	if (check_failed == was)
		printf("epoll: ok\n");
	was = check_failed;

	// The child's exit makes its pidfd readable before it is reaped.
	struct pollfd pp = {pidfd, POLLIN, 0};
	check("poll on the pidfd", poll(&pp, 1, 2000), 1);
	check("pidfd readable", pp.revents, POLLIN);
	int status = -1;
	check("waitpid", waitpid(pid, &status, 0), pid);
	check("child status", status, 0);
	close(pidfd);
	close(efd);
	if (check_failed == was)
		printf("pidfd: ok\n");
}

static void poll_part(void)
{
	int was = check_failed;
	int efd = eventfd2(0, 0);
	struct pollfd p[2] = {{efd, POLLIN, 0x55}, {-1, POLLIN, 0x55}};

	int64_t t0 = now_ms();
	check("poll with nothing ready", poll(p, 2, 100), 0);
	check("timed out no sooner", now_ms() - t0 >= 100, 1);
	check("revents of the idle entry", p[0].revents, 0);
	check("revents of the fd -1 entry", p[1].revents, 0);

	uint64_t five = 5;
	check("write", write(efd, &five, sizeof(five)), 8);
	check("poll once written", poll(p, 2, 100), 1);
	check("readable", p[0].revents, POLLIN);

	uint64_t v;
	check("read", read(efd, &v, sizeof(v)), 8);
	uint32_t in = 1u << efd;
	int32_t tv[2] = {0, 50000};
	t0 = now_ms();
	check("select with nothing ready", _newselect(efd + 1, &in, 0, 0, tv), 0);
	check("select waited 50 ms", now_ms() - t0 >= 50, 1);
	check("the set cleared", in, 0);
	check("time left written back", tv[0] == 0 && tv[1] == 0, 1);
	close(efd);
	if (check_failed == was)
		printf("poll: ok\n");
}

int main(int argc, char **argv, char **envp)
{
	(void)argc;
	(void)argv;
	(void)envp;
	epoll_part();
	poll_part();
	return check_failed != 0;
}
