// TCP sockets from user mode: a stream socket is made and closed, the
// congestion-control algorithms are listed, a socket binds 127.0.0.1:5000
// and a second one binding the same address is refused, a bind to port 0
// gets an ephemeral port of the namespace's range, and /proc/net/tcp
// shows its header and the bound sockets. Prints "tcp: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("tcp: FAILED %s\n", what);
		failures++;
	}
}

static struct sockaddr_in loopback(int port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	return sin;
}

static char file_buf[4096 + 1];

// The whole file (a sequence file may hand out one line a read); its length or -1.
static long file_read(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(file_buf) - 1 && (got = read(fd, file_buf + n, sizeof(file_buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	file_buf[n < 0 ? 0 : n] = 0;
	return n;
}

// Cuts the text at its first newline; returns the rest.
static char *cut_line(char *p)
{
	while (*p && *p != '\n')
		p++;
	if (*p)
		*p++ = 0;
	return p;
}

int main(void)
{
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	check(fd >= 0, "socket");
	if (fd >= 0 && close(fd) == 0)
		printf("tcp: socket ok\n");

	if (file_read("/proc/sys/net/ipv4/tcp_available_congestion_control") > 0) {
		cut_line(file_buf);
		printf("tcp: available %s\n", file_buf);
	}
	if (file_read("/proc/sys/net/ipv4/tcp_congestion_control") > 0) {
		cut_line(file_buf);
		printf("tcp: default %s\n", file_buf);
	}

	int a = socket(AF_INET, SOCK_STREAM, 0), b = socket(AF_INET, SOCK_STREAM, 0);
	check(a >= 0 && b >= 0, "sockets");
	struct sockaddr_in addr = loopback(5000);
	check(bind(a, (struct sockaddr *)&addr, sizeof(addr)) == 0, "bind");
	printf("tcp: bind again %ld\n", (long)bind(b, (struct sockaddr *)&addr, sizeof(addr)));

	int c = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in any = loopback(0), name;
	socklen_t len = sizeof(name);
	check(bind(c, (struct sockaddr *)&any, sizeof(any)) == 0, "bind 0");
	memset(&name, 0, sizeof(name));
	check(getsockname(c, (struct sockaddr *)&name, &len) == 0, "getsockname");
	int port = ntohs(name.sin_port);
	if (port >= 32768 && port <= 60999)
		printf("tcp: ephemeral in range\n");
	else
		printf("tcp: ephemeral %d\n", port);

	// Bound but not listening or connected: in no lookup table, so the file shows the header only.
	if (file_read("/proc/net/tcp") > 0) {
		char *rest = cut_line(file_buf);
		// Records are padded with blanks to 149 characters.
		int width = (int)strlen(file_buf);
		while (width && file_buf[width - 1] == ' ')
			file_buf[--width] = 0;
		printf("tcp: proc %d [%s]\n", (int)(rest - file_buf) - 1, file_buf);
		printf("tcp: proc lines after header %d\n", *rest ? 1 : 0);
	}
	close(a);
	close(b);
	close(c);
	if (!failures)
		printf("tcp: ok\n");
	return failures ? 1 : 0;
}
