// The last release of a file whose descriptor goes away without close:
// replaced by dup2 or dup3, or closed at exec. A pipe's reader gets end of
// file as soon as the writer's child dup2s over its write end, though the
// child lives on; a listening socket replaced by dup3 frees its port at
// once (/proc/net/tcp no longer lists it, a new socket binds and listens
// there); a write end marked close-on-exec is gone when the
// child has exec'd, while the program it runs still waits. "fd_release
// hold" is that program. Prints "fd_release: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/check.h>
#include <ulib/file.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/start.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define NR_execve 11
#define NR_dup3 316
#define NR_pipe2 317
#define O_CLOEXEC 0x80000
#define PORT 5077

static long pipe2(int fds[2], int flags) { return syscall(NR_pipe2, (long)fds, flags); }

static void sleep_ms(long ms)
{
	struct timespec t = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &t, 0);
}

// What the reader sees within two seconds: 0 at end of file, -11 when nothing came.
static long read_within(int fd, char *buf, size_t size)
{
	struct pollfd p = {fd, POLLIN, 0};
	if (poll(&p, 1, 2000) <= 0)
		return -11;
	return read(fd, buf, size);
}

// A child writes one byte, dup2s another pipe over its write end and waits
// until told to go: the reader's end of file must not wait for it.
static void pipe_replaced_by_dup2(void)
{
	int data[2], other[2], go[2];
	char c;

	if (pipe2(data, 0) || pipe2(other, 0) || pipe2(go, 0)) {
		check("pipe2", -1, 0);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		close(data[0]);
		close(go[1]);
		write(data[1], "x", 1);
		dup2(other[1], data[1]);
		read(go[0], &c, 1);
		exit(0);
	}
	close(data[1]);
	close(go[0]);
	long first = read_within(data[0], &c, 1);
	long then = read_within(data[0], &c, 1);
	check("the byte written before dup2", first, 1);
	check("the read after dup2 (0: end of file)", then, 0);
	if (first == 1 && then == 0)
		printf("fd_release: pipe reader got end of file after dup2\n");
	close(go[1]);
	int status = -1;
	waitpid(pid, &status, 0);
	close(data[0]);
}

static struct sockaddr_in local_port(void)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(PORT);
	sin.sin_addr.s_addr = htonl(0x7f000001);
	return sin;
}

static long listener(void)
{
	struct sockaddr_in sin = local_port();
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return fd;
	long err = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (!err)
		err = listen(fd, 4);
	if (err) {
		close(fd);
		return err;
	}
	return fd;
}

static char text[4096 + 1];

// Whether /proc/net/tcp has a listener (state 0A) on the port.
static int port_listed(void)
{
	if (file_read_text("/proc/net/tcp", text, sizeof(text)) < 0)
		return -1;
	// "   0: 7F000001:13D5 00000000:0000 0A ...": the port, a listener's peer and state.
	char want[32];
	snprintf(want, sizeof(want), ":%04X 00000000:0000 0A", PORT);
	for (char *p = text; *p; p++)
		if (!strncmp(p, want, strlen(want)))
			return 1;
	return 0;
}

static void listener_replaced_by_dup3(void)
{
	int spare[2];
	long lfd = listener();

	if (lfd < 0 || pipe2(spare, 0)) {
		check("listener", lfd < 0 ? lfd : -1, 0);
		return;
	}
	check("the listener in /proc/net/tcp", port_listed(), 1);
	check("dup3 over the listener", syscall(NR_dup3, spare[0], lfd, O_CLOEXEC), lfd);
	int listed = port_listed();
	long again = listener();
	check("the replaced listener in /proc/net/tcp", listed, 0);
	check("a new listener on its port (0 and up: its descriptor)", again < 0 ? again : 0, 0);
	if (listed == 0 && again >= 0)
		printf("fd_release: port %d free at once after dup3\n", PORT);
	if (again >= 0)
		close((int)again);
	close((int)lfd);
	close(spare[1]);
}

// The child marks its write end close-on-exec and runs "fd_release hold",
// which waits three seconds: the reader's end of file comes first.
static void write_end_closed_at_exec(void)
{
	int data[2];
	char c;

	if (pipe2(data, O_CLOEXEC)) {
		check("pipe2", -1, 0);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		char *argv[] = {(char *)"fd_release", (char *)"hold", 0};
		close(data[0]);
		long err = syscall(NR_execve, "/bin/fd_release", argv, environ);
		printf("fd_release: exec %ld\n", err);
		exit(127);
	}
	close(data[1]);
	long r = read_within(data[0], &c, 1);
	int status = -1;
	int exited = waitpid(pid, &status, 1 /* WNOHANG */);
	check("the read after exec (0: end of file)", r, 0);
	check("the exec'd program still running (0)", exited, 0);
	if (r == 0 && exited == 0)
		printf("fd_release: pipe reader got end of file after exec\n");
	waitpid(pid, &status, 0);
	close(data[0]);
}

int main(int argc, char **argv)
{
	if (argc > 1 && !strcmp(argv[1], "hold")) {
		sleep_ms(3000);
		return 0;
	}
	check("lo up", if_up("lo"), 0);

	pipe_replaced_by_dup2();
	listener_replaced_by_dup3();
	write_end_closed_at_exec();
	if (!check_failed)
		printf("fd_release: ok\n");
	return check_failed ? 1 : 0;
}
