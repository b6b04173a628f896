// IPv6 seen from user mode: one IPv6 frame sent on lo through a packet
// socket is counted by reception, and /proc/net/snmp6 shows the count;
// /proc/sys/net/ipv6/bindv6only reads its default; a datagram socket of
// the family answers with its error while no transport is registered.
// With IPv6 disabled at boot the files are absent and the family refuses.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define AF_INET6 10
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

// One frame of type 0x86DD from ::1 to ::1 with no next header, out of lo and back in.
static void send_frame(void)
{
	unsigned char f[14 + 40];
	memset(f, 0, sizeof(f));
	f[12] = ETH_P_IPV6 >> 8;
	f[13] = ETH_P_IPV6 & 0xff;
	unsigned char *h = f + 14;
	h[0] = 0x60;
	h[6] = 59;
	h[7] = 64;
	h[23] = 1;
	h[39] = 1;
	int fd = socket(AF_PACKET, 3, htons(ETH_P_IPV6));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(ETH_P_IPV6);
	const char *idx = file_first_line("/sys/class/net/lo/ifindex");
	sll.sll_index = 0;
	while (*idx >= '0' && *idx <= '9')
		sll.sll_index = sll.sll_index * 10 + (*idx++ - '0');
	if (fd < 0 || bind(fd, (struct sockaddr *)&sll, sizeof(sll))) {
		printf("ipv6: packet socket %d\n", fd);
		return;
	}
	long sent = send(fd, f, sizeof(f), 0);
	if (sent != (long)sizeof(f))
		printf("ipv6: send %ld\n", sent);
	// Reception runs after the send returns; a short wait lets it finish.
	struct timespec ts = {0, 100 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	close(fd);
}

int main(void)
{
	file_put("/sys/class/net/lo/flags", "0x1003");
	long before = counter("/proc/net/snmp6", "Ip6InReceives");
	if (before < 0) {
		printf("snmp6: absent\n");
	} else {
		send_frame();
		printf("snmp6: Ip6InReceives %ld\n", counter("/proc/net/snmp6", "Ip6InReceives") - before);
	}
	const char *v6only = file_first_line("/proc/sys/net/ipv6/bindv6only");
	printf("bindv6only %s\n", strcmp(v6only, "?") ? v6only : "absent");
	int fd = socket(AF_INET6, 2, 0);
	printf("udp6 socket: %d\n", fd);
	if (fd >= 0)
		close(fd);
	return 0;
}
