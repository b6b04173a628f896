// Passive opens over lo: the program listens on 127.0.0.1:5000 and waits
// in accept while a forked client connects. The accepted peer is
// 127.0.0.1; /proc/net/tcp then shows the listener (state 0A) and both
// ends of the connection (01). Both ends close with SO_LINGER 0, which
// resets the connection, and a second socket bound to the same port with
// SO_REUSEADDR is refused when it tries to listen too.
#include <ulib/byteorder.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>
#include "../../../../../include/uapi/sockios.h"

#define IFF_UP 0x1
#define SOL_SOCKET 1
#define SO_REUSEADDR 2
#define SO_LINGER 13
#define PORT 5000

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		printf("tcp: lo up %ld\n", r);
	close(fd);
}

static void loopback(struct sockaddr_in *sin)
{
	memset(sin, 0, sizeof(*sin));
	sin->sin_family = AF_INET;
	sin->sin_port = htons(PORT);
	sin->sin_addr.s_addr = htonl(0x7f000001);
}

// A stream socket bound to 127.0.0.1:5000 with SO_REUSEADDR, or a negative error.
static long bound_socket(void)
{
	struct sockaddr_in sin;
	int one = 1;
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	if (fd < 0)
		return fd;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	loopback(&sin);
	long r = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (r) {
		close(fd);
		return r;
	}
	return fd;
}

// Closing with a zero linger time resets the connection.
static void close_reset(int fd)
{
	struct linger lg = {1, 0};
	long r = setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
	if (r)
		printf("tcp: linger %ld\n", r);
	close(fd);
}

static void sleep_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, NULL);
}

static void client(void)
{
	struct sockaddr_in sin;
	loopback(&sin);
	int fd = socket(AF_INET, SOCK_STREAM, 0);
	long r = connect(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (r) {
		printf("tcp: client connect %ld\n", r);
		exit(1);
	}
	// The server lists the connection meanwhile.
	sleep_ms(1000);
	close_reset(fd);
	exit(0);
}

static char buf[8192 + 1];

static long file_read(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n < 0 ? 0 : n] = 0;
	return n;
}

// Prints the state column of each line after the header; the number of lines.
static int proc_states(void)
{
	char *line = buf;
	int n = 0;
	while (*line && *line != '\n')
		line++;
	while (*line == '\n') {
		line++;
		// "   0: 0100007F:1388 00000000:0000 0A ..."
		char *f = line;
		int field = 0;
		while (*f && *f != '\n' && field < 3) {
			while (*f == ' ')
				f++;
			if (field == 0 && *f == '\n')
				break;
			while (*f && *f != ' ' && *f != '\n')
				f++;
			field++;
		}
		while (*f == ' ')
			f++;
		if (field == 3 && f[0] && f[1]) {
			printf("tcp: proc st %c%c\n", f[0], f[1]);
			n++;
		}
		while (*line && *line != '\n')
			line++;
	}
	return n;
}

int main(void)
{
	lo_up();
	long lfd = bound_socket();
	long r = lfd < 0 ? lfd : listen((int)lfd, 8);
	if (r) {
		printf("tcp: FAILED listen %ld\n", r);
		return 1;
	}
	pid_t pid = fork();
	if (pid == 0)
		client();
	struct sockaddr_in peer;
	socklen_t len = sizeof(peer);
	long cfd = accept((int)lfd, (struct sockaddr *)&peer, &len);
	if (cfd < 0) {
		printf("tcp: FAILED accept %ld\n", cfd);
		return 1;
	}
	char text[16];
	inet_format(AF_INET, &peer.sin_addr, text, sizeof(text));
	printf("tcp: accepted %s\n", text);
	// The client's connect returns before its connection is reset below.
	sleep_ms(200);

	if (file_read("/proc/net/tcp") <= 0) {
		printf("tcp: FAILED /proc/net/tcp\n");
		return 1;
	}
	int lines = proc_states();
	close_reset((int)cfd);
	int status = -1;
	waitpid(pid, &status, 0);
	if (lines != 3 || status != 0) {
		printf("tcp: FAILED lines %d client %d\n", lines, status);
		return 1;
	}
	printf("tcp: listen ok\n");

	// The port is taken by a listener: a second one cannot listen there.
	long fd2 = bound_socket();
	printf("tcp: listen again %ld\n", fd2 < 0 ? fd2 : (long)listen((int)fd2, 8));
	close((int)lfd);
	return 0;
}
