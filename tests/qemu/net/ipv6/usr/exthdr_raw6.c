// Extension headers refused on reception, seen from user mode: a raw
// socket of protocol 255 sends whole packets to ::1 on lo, one with a
// destination-options header holding an unknown option of class 10 and
// one with a type-0 routing header with one segment left; a raw ICMPv6
// socket that lets only parameter problems through reads both answers,
// and /proc/net/snmp6 counts the two header errors.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define ICMP6_FILTER 1
#define MSG_DONTWAIT 0x40

static char buf[8192 + 1];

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

static void wait_ms(long ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
}

// An IPv6 header from ::1 to ::1 with next header nh and len bytes behind it.
static void fixed_header(unsigned char *p, unsigned char nh, unsigned int len)
{
	memset(p, 0, 40);
	p[0] = 0x60;
	p[4] = (unsigned char)(len >> 8);
	p[5] = (unsigned char)len;
	p[6] = nh;
	p[7] = 64;
	p[23] = 1;
	p[39] = 1;
}

static void send_packet(int fd, const unsigned char *p, unsigned int len)
{
	struct sockaddr_in6 to;
	memset(&to, 0, sizeof(to));
	to.sin6_family = AF_INET6;
	to.sin6_addr.s6_addr[15] = 1;
	long sent = sendto(fd, p, len, 0, (struct sockaddr *)&to, sizeof(to));
	if (sent != (long)len)
		printf("exthdr: send %ld\n", sent);
}

static void read_errors(int icmp)
{
	for (;;) {
		long n = recv(icmp, buf, sizeof(buf), MSG_DONTWAIT);
		if (n < 8)
			break;
		unsigned char *m = (unsigned char *)buf;
		unsigned long ptr = (unsigned long)m[4] << 24 | m[5] << 16 | m[6] << 8 | m[7];
		if (m[1] == 0)
			printf("exthdr: param-prob code 0 ptr %lu\n", ptr);
		else
			printf("exthdr: param-prob code %d\n", m[1]);
	}
}

int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	wait_ms(100);
	int raw = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW), icmp = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	unsigned int filter[8];
	memset(filter, 0xff, sizeof(filter));
	filter[0] &= ~(1u << 4);
	if (raw < 0 || icmp < 0 || setsockopt(icmp, IPPROTO_ICMPV6, ICMP6_FILTER, filter, sizeof(filter))) {
		printf("exthdr: sockets %d %d\n", raw, icmp);
		return 1;
	}
	long before = counter("Ip6InHdrErrors");
	unsigned char p[64];

	// Destination options: next header 59, one 8-byte unit, option 0x9e (class 10) with 4 bytes.
	fixed_header(p, 60, 8);
	unsigned char opts[8] = {59, 0, 0x9e, 4, 0, 0, 0, 0};
	memcpy(p + 40, opts, sizeof(opts));
	send_packet(raw, p, 48);
	wait_ms(200);
	read_errors(icmp);
	// The answers to one peer are limited in time: the second one waits.
	wait_ms(1100);

	// Routing header type 0, one address, segments left 1.
	fixed_header(p, 43, 24);
	memset(p + 40, 0, 24);
	p[40] = 59;
	p[41] = 2;
	p[42] = 0;
	p[43] = 1;
	p[63] = 1;
	send_packet(raw, p, 64);
	wait_ms(200);
	read_errors(icmp);
	printf("exthdr: Ip6InHdrErrors %ld\n", counter("Ip6InHdrErrors") - before);
	close(raw);
	close(icmp);
	return 0;
}
