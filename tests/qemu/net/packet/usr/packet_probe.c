// Packet sockets on the running system: a raw socket on tp0 sends a
// 60-byte frame of type 0x88b5 that a raw socket bound to tp1 receives
// with its link-level address; on lo a frame to the all-zero address
// reaches a second socket twice, as outgoing and as to this host, while
// the sender sees only the second; a few options; /proc/net/packet lists
// the sockets. Prints "packet: ok" when every step gave what it should.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define SOCK_RAW 3
#define SOL_PACKET 263
#define MSG_DONTWAIT 0x40
#define PROTO 0x88b5

static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("packet: FAILED %s\n", what);
		failed = 1;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (*s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static const char *find(const char *hay, const char *needle)
{
	size_t n = strlen(needle);
	for (; *hay; hay++)
		if (!strncmp(hay, needle, n))
			return hay;
	return 0;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

// Up without IPv6: its group reports would reach the all-protocols
// socket on lo at any moment and be counted with the test's frames.
static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
	file_put(path, "1");
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int bound_to(const char *dev, int proto)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(proto));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(proto);
	sll.sll_index = ifindex(dev);
	check(fd >= 0, "socket");
	check(bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0, "bind");
	return fd;
}

static int bound(const char *dev) { return bound_to(dev, PROTO); }

// One frame within about a second, or -11.
static long receive(int fd, void *buf, size_t len, struct sockaddr_ll *from)
{
	for (int i = 0; i < 200; i++) {
		socklen_t alen = sizeof(*from);
		long n = recvfrom(fd, buf, len, MSG_DONTWAIT, (struct sockaddr *)from, &alen);
		if (n != -11)
			return n;
		struct timespec ts = {0, 5000000};
		clock_nanosleep(1, 0, &ts, 0);
	}
	return -11;
}

static void frame(unsigned char *f, const unsigned char *dst)
{
	memset(f, 0, 60);
	memcpy(f, dst, 6);
	f[6] = 0x02;
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	for (int i = 14; i < 60; i++)
		f[i] = (unsigned char)i;
}

int main(void)
{
	static unsigned char f[60], buf[256];
	static const unsigned char bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, zero[6] = {0};
	struct sockaddr_ll from;

	up("tp0");
	up("tp1");
	int tx = bound("tp0"), rx = bound("tp1");
	frame(f, bcast);
	check(send(tx, f, 60, 0) == 60, "send on tp0");
	long n = receive(rx, buf, sizeof(buf), &from);
	check(n == 60 && !memcmp(buf, f, 60), "the frame as sent");
	check(from.sll_index == ifindex("tp1") && from.sll_proto == htons(PROTO), "the address");
	printf("packet: %ld bytes on tp1 halen %d\n", n, from.sll_addrlen);

	// /proc/net/packet: both sockets with their protocol, and an unbound one.
	int unbound = socket(AF_PACKET, SOCK_RAW, 0);
	check(unbound >= 0, "unbound socket");
	static char text[2048];
	long fd = syscall(5, "/proc/net/packet", 0, 0), got = 0, r;
	while (fd >= 0 && got < (long)sizeof(text) - 1 && (r = read((int)fd, text + got, sizeof(text) - 1 - got)) > 0)
		got += r;
	if (fd >= 0)
		close((int)fd);
	text[got > 0 ? got : 0] = 0;
	int lines = 0;
	for (const char *p = text; (p = find(p, " 88b5 ")); p++)
		lines++;
	check(!strncmp(text, "sk       RefCnt Type Proto  Iface R Rmem   User   Inode\n", 56), "the header");
	printf("packet: /proc/net/packet %d sockets of 88b5\n", lines);
	if (find(text, " 0000   0     0 "))
		printf("packet: unbound 0000 index 0 not running\n");
	close(unbound);

	// lo: the sender's own outgoing copy is skipped; a second socket of
	// all protocols, which outgoing copies reach, gets both.
	up("lo");
	int a = bound("lo"), b = bound_to("lo", 3);
	frame(f, zero);
	long sent = send(a, f, 60, 0);
	if (sent != 60)
		printf("packet: send on lo %ld\n", sent);
	check(sent == 60, "send on lo");
	long first = receive(b, buf, sizeof(buf), &from);
	int kind1 = from.sll_kind;
	long second = receive(b, buf, sizeof(buf), &from);
	int kind2 = from.sll_kind;
	long own = receive(a, buf, sizeof(buf), &from);
	int kind_own = from.sll_kind;
	long more = receive(a, buf, sizeof(buf), &from);
	if (first != 60 || second != 60 || kind1 != 4 || kind2 != 0)
		printf("packet: lo %ld type %d, %ld type %d\n", first, kind1, second, kind2);
	check(first == 60 && second == 60 && kind1 == 4 && kind2 == 0, "the second socket sees both");
	check(own == 60 && kind_own == 0 && more == -11, "the sender sees only the received copy");
	if (kind1 == 4 && kind2 == 0 && kind_own == 0 && more == -11)
		printf("packet: lo outgoing host\n");

	// Options: statistics count what arrived, then start again.
	unsigned int stats[2] = {0, 0};
	socklen_t len = sizeof(stats);
	check(getsockopt(b, SOL_PACKET, 6, stats, &len) == 0 && len == 8 && stats[0] == 2 && stats[1] == 0,
	      "statistics");
	len = sizeof(stats);
	check(getsockopt(b, SOL_PACKET, 6, stats, &len) == 0 && stats[0] == 0, "statistics cleared");
	unsigned int mask = 0xffffffff;
	check(setsockopt(b, SOL_PACKET, 25, &mask, 4) == 0, "type mask");
	len = 4;
	check(getsockopt(b, SOL_PACKET, 25, &mask, &len) == 0 && mask == 0xffffffdf, "looped-back type never set");
	int v = 1;
	len = 4;
	check(getsockopt(b, SOL_PACKET, 11, &v, &len) == 0 && v == 32 && len == 4, "version 2 header length");
	v = 2;
	int bad = setsockopt(b, SOL_PACKET, 23, &v, 4);
	int level = setsockopt(b, 1000, 23, &v, 4);
	printf("packet: ignore outgoing 2 %d, level 1000 %d\n", bad, level);

	close(tx);
	close(rx);
	close(a);
	close(b);
	if (!failed)
		printf("packet: ok\n");
	return failed;
}
