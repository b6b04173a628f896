// MPTCP sockets from user mode: both families give a stream socket of
// protocol 262, none once /proc/sys/net/mptcp/enabled is 0, and a plain
// TCP socket can't take the "mptcp" upper-layer protocol.
#include <ulib/file.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Opens IPv4 and IPv6 stream sockets with MPTCP switched on and then off, and compares what the
// kernel reports for them. set_enabled() changes a system-wide setting, so main writes "1" back
// before the last check. The exit status is 0 only if no check failed and the upper-layer request
// returned -95 (EOPNOTSUPP).
#define IPPROTO_MPTCP 262
#define SOL_TCP 6
#define TCP_ULP 31
#define SOL_SOCKET_LEVEL 1
#define SO_PROTOCOL_OPT 38

static int protocol_of(int fd)
{
	int v = -1;
	socklen_t len = sizeof(v);
	if (getsockopt(fd, SOL_SOCKET_LEVEL, SO_PROTOCOL_OPT, &v, &len) < 0)
		return -1;
	return v;
}

static long set_enabled(const char *v)
{
	int fd = (int)syscall(5, "/proc/sys/net/mptcp/enabled", 1, 0);
	if (fd < 0)
		return fd;
	long r = write(fd, v, 1);
	close(fd);
	return r;
}

int main(void)
{
	int failures = 0;
	int a = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
	int b = socket(AF_INET6, SOCK_STREAM, IPPROTO_MPTCP);
	// A failed socket keeps its error in place of a protocol, so the failure line shows it.
	int pa = a >= 0 ? protocol_of(a) : a, pb = b >= 0 ? protocol_of(b) : b;
	if (a >= 0 && b >= 0 && pa == IPPROTO_MPTCP && pb == IPPROTO_MPTCP)
		printf("mptcp: socket ok %d\n", pa);
	else
		printf("mptcp: socket %d %d protocol %d %d\n", a, b, pa, pb), failures++;
	if (a >= 0)
		close(a);
	if (b >= 0)
		close(b);

	if (set_enabled("0") != 1)
		failures++;
	a = socket(AF_INET, SOCK_STREAM, IPPROTO_MPTCP);
	b = socket(AF_INET6, SOCK_STREAM, IPPROTO_MPTCP);
	// Two open descriptors can't be equal, so equal values mean both families were refused with
	// the same error.
	if (a == b)
		printf("mptcp: disabled %d\n", a);
	else
		printf("mptcp: disabled %d %d\n", a, b), failures++;
	set_enabled("1");

	int t = socket(AF_INET, SOCK_STREAM, 0);
	long r = setsockopt(t, SOL_TCP, TCP_ULP, "mptcp", 5);
	printf("mptcp: ulp %ld\n", r);
	close(t);
	return failures || r != -95;
}
