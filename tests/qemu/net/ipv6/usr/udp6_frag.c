// A UDP datagram over IPv6 larger than lo's MTU from user mode: with the
// MTU at 1280 a 3000-byte datagram from ::1 to ::1 leaves in fragments,
// comes back whole, and /proc/net/snmp6 counts one reassembly.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define MSG_DONTWAIT 0x40

static char buf[8192 + 1];
static char data[3000];

// The number after the blanks of /proc/net/snmp6's line name, or -1 when there is none.
static long counter(const char *name)
{
	int fd = (int)syscall(5, "/proc/net/snmp6", 0, 0);
	if (fd < 0)
		return -1;
	long n = 0, got;
	while (n < (long)sizeof(buf) - 1 && (got = read(fd, buf + n, sizeof(buf) - 1 - n)) > 0)
		n += got;
	close(fd);
	buf[n > 0 ? n : 0] = 0;
	size_t len = strlen(name);
	for (char *p = buf; *p;) {
		if (!strncmp(p, name, len) && (p[len] == ' ' || p[len] == '\t')) {
			char *q = p + len;
			while (*q == ' ' || *q == '\t')
				q++;
			long v = 0;
			while (*q >= '0' && *q <= '9')
				v = v * 10 + (*q++ - '0');
			return v;
		}
		while (*p && *p != '\n')
			p++;
		if (*p)
			p++;
	}
	return -1;
}

int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	file_put("/sys/class/net/lo/mtu", "1280");
	struct timespec ts = {0, 100 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);

	struct sockaddr_in6 at;
	memset(&at, 0, sizeof(at));
	at.sin6_family = AF_INET6;
	at.sin6_port = htons(7100);
	at.sin6_addr.s6_addr[15] = 1;
	int rx = socket(AF_INET6, SOCK_DGRAM, 0), tx = socket(AF_INET6, SOCK_DGRAM, 0);
	if (rx < 0 || tx < 0 || bind(rx, (struct sockaddr *)&at, sizeof(at))) {
		printf("frag6: sockets %d %d\n", rx, tx);
		return 1;
	}
	for (unsigned int i = 0; i < sizeof(data); i++)
		data[i] = (char)(i * 7);
	long before = counter("Ip6ReasmOKs");
	long sent = sendto(tx, data, sizeof(data), 0, (struct sockaddr *)&at, sizeof(at));
	if (sent != (long)sizeof(data))
		printf("frag6: send %ld\n", sent);
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	long n = recv(rx, buf, sizeof(buf), MSG_DONTWAIT);
	if (n == (long)sizeof(data) && !memcmp(buf, data, sizeof(data)))
		printf("frag6: %ld bytes\n", n);
	else
		printf("frag6: read %ld\n", n);
	printf("frag6: Ip6ReasmOKs %ld\n", counter("Ip6ReasmOKs") - before);
	close(rx);
	close(tx);
	return 0;
}
