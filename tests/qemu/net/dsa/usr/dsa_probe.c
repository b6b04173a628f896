// A switch port on the test pair: "lan2" comes up (and with it its
// conduit tp0), a packet socket listens on it, and a frame carrying the
// "qca" tag of port 2 is sent into tp1, so that tp0 receives it tagged.
// The frame must reach lan2's socket with the tag gone: 62 bytes on the
// wire, 60 on lan2, addresses and payload as sent. Then a frame tagged for
// port 1 must not show on lan2. The other way, a frame sent on "lan1"
// must leave tp0 with the tag of port 1, seen on tp1. The conduit's MTU
// carries the tag and its "dsa/tagging" attribute names the tagger;
// writing the tagger in use back is accepted whole. Prints "dsa: ok" when
// all held.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define SOCK_RAW 3
#define MSG_DONTWAIT 0x40
#define ETH_P_ALL 0x0003
#define PROTO 0x88b5

static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("dsa: FAILED %s\n", what);
		failed = 1;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static unsigned int hex(const char *s)
{
	unsigned int v = 0;
	if (!s || s[0] != '0' || s[1] != 'x')
		return 0;
	for (s += 2; (*s >= '0' && *s <= '9') || (*s >= 'a' && *s <= 'f'); s++)
		v = v * 16 + (unsigned int)(*s <= '9' ? *s - '0' : *s - 'a' + 10);
	return v;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

// Up without IPv6, whose reports would be counted with the test's frames.
static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/proc/sys/net/ipv6/conf/%s/disable_ipv6", dev);
	file_put(path, "1");
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int bound(const char *dev, int proto)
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

// One frame within tries x 5 ms, or -11. Frames that should come get five
// seconds, as a loaded host can stall the guest; one that should not, one.
static long receive_within(int fd, void *buf, size_t len, int tries)
{
	for (int i = 0; i < tries; i++) {
		long n = recvfrom(fd, buf, len, MSG_DONTWAIT, 0, 0);
		if (n != -11)
			return n;
		struct timespec ts = {0, 5000000};
		clock_nanosleep(1, 0, &ts, 0);
	}
	return -11;
}

static long receive(int fd, void *buf, size_t len)
{
	return receive_within(fd, buf, len, 1000);
}

// Addresses, the tag for port, type 0x88b5, a counting payload: 62 bytes.
static void tagged(unsigned char *f, int port)
{
	static const unsigned char dst[6] = {0x02, 0, 0, 0, 0x0d, 0x5a};
	memset(f, 0, 62);
	memcpy(f, dst, 6);
	f[6] = 0x02;
	f[11] = 0x01;
	f[12] = 0x80;
	f[13] = (unsigned char)port;
	f[14] = PROTO >> 8;
	f[15] = PROTO & 0xff;
	for (int i = 16; i < 62; i++)
		f[i] = (unsigned char)i;
}

int main(void)
{
	static unsigned char f[62], buf[256];

	check(ifindex("lan1") > 0 && ifindex("lan3") > 0, "user devices lan1 and lan3");
	up("tp1");
	up("lan2");
	// Opening a user device opens its conduit.
	check(hex(file_first_line("/sys/class/net/tp0/flags")) & 1, "tp0 up with lan2");
	int rx = bound("lan2", ETH_P_ALL), tx = bound("tp1", PROTO);

	tagged(f, 2);
	check(send(tx, f, 62, 0) == 62, "send on tp1");
	long n = receive(rx, buf, sizeof(buf));
	int untagged = n == 60 && !memcmp(buf, f, 12) && buf[12] == (PROTO >> 8) && buf[13] == (PROTO & 0xff) &&
		       !memcmp(buf + 14, f + 16, 46);
	check(untagged, "the frame as sent, less its tag");
	if (untagged)
		printf("dsa: port 2 got %ld bytes untagged\n", n);

	// A frame for port 1 is lan1's, not lan2's.
	tagged(f, 1);
	check(send(tx, f, 62, 0) == 62, "second send on tp1");
	check(receive_within(rx, buf, sizeof(buf), 200) == -11, "nothing for port 1 on lan2");

	// Transmit: lan1's frame reaches tp1 with the tag of port 1 after the addresses.
	up("lan1");
	// Its PHY is polled once a second: the carrier follows the link. Until the
	// link watcher has seen it ("up"), the device's queue drops what is sent.
	for (int i = 0; i < 150 && strcmp(file_first_line("/sys/class/net/lan1/operstate"), "up"); i++) {
		struct timespec ts = {0, 100000000};
		clock_nanosleep(1, 0, &ts, 0);
	}
	check(!strcmp(file_first_line("/sys/class/net/lan1/carrier"), "1"), "lan1's carrier up");
	check(!strcmp(file_first_line("/sys/class/net/lan1/operstate"), "up"), "lan1 up");
	// The tag stands where the EtherType would: only a tap on all types sees it.
	int tap = bound("tp1", ETH_P_ALL), out = bound("lan1", PROTO);
	memset(f, 0, 60);
	memcpy(f, "\x02\x00\x00\x00\x0d\x5a", 6);
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	for (int i = 14; i < 60; i++)
		f[i] = (unsigned char)(i * 3);
	check(send(out, f, 60, 0) == 60, "send on lan1");
	// tp0's own untagged traffic (its IPv6 reports) may come first.
	for (int i = 0; i < 20; i++) {
		n = receive(tap, buf, sizeof(buf));
		if (n < 14 || buf[12] == 0x80)
			break;
	}
	check(n == 62 && buf[14] == (PROTO >> 8) && buf[15] == (PROTO & 0xff) && !memcmp(buf + 16, f + 14, 46),
	      "lan1's frame on tp1, tagged, payload as sent");
	if (n >= 14)
		printf("dsa: lan1 tag %02x %02x\n", buf[12], buf[13]);

	const char *mtu = file_first_line("/sys/class/net/tp0/mtu");
	check(!strcmp(mtu, "1502"), "conduit MTU 1500 plus the tag");
	printf("dsa: tp0 mtu %s\n", mtu);
	const char *tagging = file_first_line("/sys/class/net/tp0/dsa/tagging");
	check(!strcmp(tagging, "qca"), "tagging attribute");
	printf("dsa: tp0 tagging %s\n", tagging);
	long w = file_put("/sys/class/net/tp0/dsa/tagging", "qca\n");
	check(w == 4, "writing the tagger in use");
	printf("dsa: tagging %ld\n", w);

	if (!failed)
		printf("dsa: ok\n");
	return failed;
}
