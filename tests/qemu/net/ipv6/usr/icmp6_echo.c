// ICMPv6 echo seen from user mode: an echo request from ::1 to ::1 sent on
// lo through a packet socket is answered, and /proc/net/snmp6 counts the
// request, the reply sent and the reply received; the per-destination
// rate limit reads in milliseconds; with echo_ignore_all set a second
// request goes unanswered.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define ETH_P_IPV6 0x86DD

static char buf[8192 + 1];

// The number after the tab of path's line named name, or -1 when there is none.
static long counter(const char *path, const char *name)
{
	int fd = (int)syscall(5, path, 0, 0);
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

// The ones' complement sum of the pseudo-header and the message.
static unsigned short icmp6_sum(const unsigned char *h, const unsigned char *m, unsigned int len)
{
	unsigned long s = 0;
	for (int i = 8; i < 40; i += 2)
		s += (unsigned long)(h[i] << 8 | h[i + 1]);
	s += len + 58;
	for (unsigned int i = 0; i < len; i += 2)
		s += (unsigned long)(m[i] << 8 | (i + 1 < len ? m[i + 1] : 0));
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

// One echo request of 16 data bytes from ::1 to ::1, out of lo and back in.
static void send_echo(unsigned short seq)
{
	unsigned char f[14 + 40 + 8 + 16];
	memset(f, 0, sizeof(f));
	f[12] = ETH_P_IPV6 >> 8;
	f[13] = ETH_P_IPV6 & 0xff;
	unsigned char *h = f + 14, *m = h + 40;
	h[0] = 0x60;
	h[5] = 8 + 16;
	h[6] = 58;
	h[7] = 64;
	h[23] = 1;
	h[39] = 1;
	m[0] = 128;
	m[4] = 0x12;
	m[5] = 0x34;
	m[6] = (unsigned char)(seq >> 8);
	m[7] = (unsigned char)seq;
	for (int i = 0; i < 16; i++)
		m[8 + i] = (unsigned char)('a' + i);
	unsigned short c = icmp6_sum(h, m, 8 + 16);
	m[2] = (unsigned char)(c >> 8);
	m[3] = (unsigned char)c;

	int fd = socket(AF_PACKET, 3, htons(ETH_P_IPV6));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(ETH_P_IPV6);
	const char *idx = file_first_line("/sys/class/net/lo/ifindex");
	sll.sll_index = 0;
	while (*idx >= '0' && *idx <= '9')
		sll.sll_index = sll.sll_index * 10 + (*idx++ - '0');
	if (fd < 0 || bind(fd, (struct sockaddr *)&sll, sizeof(sll))) {
		printf("icmp6: packet socket %d\n", fd);
		return;
	}
	long sent = send(fd, f, sizeof(f), 0);
	if (sent != (long)sizeof(f))
		printf("icmp6: send %ld\n", sent);
	// Reception and the answer run after the send returns; a short wait lets them finish.
	struct timespec ts = {0, 200 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	close(fd);
}

static void show(const char *name) { printf("icmp6: %s %ld\n", name, counter("/proc/net/snmp6", name)); }

int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	// ::1 may still be on its way after lo comes up.
	struct timespec ts = {0, 200 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	send_echo(1);
	show("Icmp6InEchos");
	show("Icmp6OutEchoReplies");
	show("Icmp6InEchoReplies");
	printf("icmp6: ratelimit %s\n", file_first_line("/proc/sys/net/ipv6/icmp/ratelimit"));
	file_put("/proc/sys/net/ipv6/icmp/echo_ignore_all", "1");
	printf("icmp6: echo_ignore_all %s\n", file_first_line("/proc/sys/net/ipv6/icmp/echo_ignore_all"));
	send_echo(2);
	show("Icmp6InEchos");
	show("Icmp6OutEchoReplies");
	return 0;
}
