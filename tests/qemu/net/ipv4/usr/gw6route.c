// An IPv4 route through an IPv6 gateway over a tp pair: tp0 gets
// 10.9.0.1/24 and fe80::2, tp1 the gateway's address fe80::1, both without
// duplicate detection; "10.1.0.0/16 via inet6 fe80::1 dev tp0" goes in over
// routing netlink. A datagram to 10.1.0.5 makes tp0 solicit fe80::1, which
// tp1 answers; the datagram then leaves tp0 addressed to tp1's link-layer
// address. With forwarding on, a packet for 10.1.0.6 that arrives on tp0
// leaves again through the same gateway with its TTL one lower. A packet
// socket on tp1 sees both. Prints "gw6route: ok" when all held.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_INET 2
#define AF_INET6 10
#define AF_PACKET 17
#define SOCK_RAW 3
#define MSG_DONTWAIT 0x40
#define PACKET_OUTGOING 4
#define RTM_NEWADDR 20
#define RTM_NEWROUTE 24
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_FLAGS 8
#define IFA_F_NODAD 0x02
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_VIA 18
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

static unsigned char req_buf[256];
static uint32_t seq = 1;
static int failures;

static void check(long got, long want, const char *what)
{
	if (got != want) {
		printf("gw6route: FAILED %s %ld\n", what, got);
		failures++;
	}
}

static int number(const char *s)
{
	int v = 0;
	while (s && *s >= '0' && *s <= '9')
		v = v * 10 + (*s++ - '0');
	return v;
}

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

static int hexval(char c) { return c >= 'a' ? c - 'a' + 10 : c >= 'A' ? c - 'A' + 10 : c - '0'; }

// The device's link-layer address from sysfs ("xx:xx:xx:xx:xx:xx").
static void macaddr(const char *dev, unsigned char *mac)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/address", dev);
	const char *s = file_first_line(path);
	for (int i = 0; i < 6; i++)
		mac[i] = s && strlen(s) >= 17 ? (unsigned char)(hexval(s[i * 3]) << 4 | hexval(s[i * 3 + 1])) : 0;
}

static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int add_addr(int fd, uint8_t family, int index, const unsigned char *addr, uint8_t plen)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifaddrmsg ifa = {family, plen, 0, family == AF_INET6 ? 253 : 0, (uint32_t)index};
	size_t len = family == AF_INET6 ? 16 : 4;

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWADDR, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, len);
	nl_attr_put(&req, IFA_ADDRESS, addr, len);
	if (family == AF_INET6)
		nl_attr_put_u32(&req, IFA_FLAGS, IFA_F_NODAD);
	nl_reply_init(&reply, seq++, 0, 0);
	return nl_transact(fd, &req, &reply);
}

static const unsigned char gw6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// 10.1.0.0/16 via inet6 fe80::1 dev tp0, in the main table.
static int add_route(int fd, int tp0)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rtmsg rt = {AF_INET, 16, 0, 0, 254, 4, 0, 1, 0};
	unsigned char dst[4] = {10, 1, 0, 0};
	unsigned char via[18];
	uint16_t fam = AF_INET6;

	memcpy(via, &fam, 2);
	memcpy(via + 2, gw6, 16);
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL,
			seq);
	nl_request_put(&req, &rt, sizeof(rt));
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, RTA_OIF, (uint32_t)tp0);
	nl_attr_put(&req, RTA_VIA, via, sizeof(via));
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err && reply.error_text[0])
		printf("gw6route: route refused: %s\n", reply.error_text);
	return err;
}

static unsigned char frame[256];

// The next incoming IPv4 frame on the packet socket for the last octet
// given (10.1.0.last) within about two seconds: its length, or 0.
static long wait_frame(int fd, int last)
{
	for (int i = 0; i < 400; i++) {
		struct sockaddr_ll from;
		socklen_t alen = sizeof(from);
		long len = recvfrom(fd, frame, sizeof(frame), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (len == -11) {
			struct timespec ts = {0, 5000000};
			clock_nanosleep(1, 0, &ts, 0);
			continue;
		}
		if (len >= 34 && from.sll_kind != PACKET_OUTGOING && frame[30] == 10 && frame[31] == 1 &&
		    frame[32] == 0 && frame[33] == last)
			return len;
	}
	return 0;
}

static unsigned short ip_sum(const unsigned char *h)
{
	unsigned long s = 0;
	for (int i = 0; i < 20; i += 2)
		s += (unsigned long)h[i] << 8 | h[i + 1];
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (unsigned short)~s;
}

int main(void)
{
	up("tp0");
	up("tp1");
	int tp0 = ifindex("tp0"), tp1 = ifindex("tp1");
	unsigned char mac0[6], mac1[6];
	macaddr("tp0", mac0);
	macaddr("tp1", mac1);

	int nl = nl_open(NETLINK_ROUTE, 0);
	unsigned char a4[4] = {10, 9, 0, 1};
	unsigned char a6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
	check(add_addr(nl, AF_INET, tp0, a4, 24), 0, "address 10.9.0.1");
	check(add_addr(nl, AF_INET6, tp0, a6, 64), 0, "address fe80::2");
	check(add_addr(nl, AF_INET6, tp1, gw6, 64), 0, "address fe80::1");
	int err = add_route(nl, tp0);
	printf("gw6route: route 10.1.0.0/16 via inet6 fe80::1 dev tp0: %d\n", err);

	int pfd = socket(AF_PACKET, SOCK_RAW, htons(0x0800));
	struct sockaddr_ll sll;
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(0x0800);
	sll.sll_index = tp1;
	check(bind(pfd, (struct sockaddr *)&sll, sizeof(sll)), 0, "packet socket");

	// Sent from here: neighbour discovery resolves the gateway first.
	int u = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in to;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_port = htons(9999);
	to.sin_addr.s_addr = htonl(0x0a010005);
	check(sendto(u, "gw6", 3, 0, (struct sockaddr *)&to, sizeof(to)), 3, "send");
	long len = wait_frame(pfd, 5);
	if (!len) {
		check(0, 1, "no frame for 10.1.0.5 on tp1");
	} else {
		check(memcmp(frame, mac1, 6), 0, "destination is tp1's address");
		check(memcmp(frame + 6, mac0, 6), 0, "source is tp0's address");
		check(frame[12] << 8 | frame[13], 0x0800, "ethertype");
		check(frame[26] << 24 | frame[27] << 16 | frame[28] << 8 | frame[29], 0x0a090001, "source 10.9.0.1");
		check(len >= 45 && !memcmp(frame + 42, "gw6", 3), 1, "payload");
		printf("gw6route: sent to 10.1.0.5 through fe80::1\n");
	}

	// Forwarded: a packet for 10.1.0.6 arrives on tp0 from tp1's side.
	check(file_put("/proc/sys/net/ipv4/ip_forward", "1") < 0, 0, "ip_forward");
	unsigned char f[14 + 28];
	memset(f, 0, sizeof(f));
	memcpy(f, mac0, 6);
	memcpy(f + 6, mac1, 6);
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = 0x45;
	ip[3] = 28;
	ip[8] = 5;
	ip[9] = 17;
	ip[12] = 10, ip[13] = 9, ip[14] = 0, ip[15] = 7;
	ip[16] = 10, ip[17] = 1, ip[18] = 0, ip[19] = 6;
	unsigned short s = ip_sum(ip);
	ip[10] = (unsigned char)(s >> 8);
	ip[11] = (unsigned char)s;
	ip[20] = 0x27, ip[21] = 0x0f, ip[22] = 0x27, ip[23] = 0x0f, ip[25] = 8;
	check(sendto(pfd, f, sizeof(f), 0, 0, 0), (long)sizeof(f), "inject");
	len = wait_frame(pfd, 6);
	if (!len) {
		check(0, 1, "no forwarded frame for 10.1.0.6 on tp1");
	} else {
		check(memcmp(frame, mac1, 6), 0, "forwarded to tp1's address");
		check(frame[22], 4, "forwarded ttl");
		check(ip_sum(frame + 14), 0, "forwarded checksum");
		printf("gw6route: forwarded 10.1.0.6 through fe80::1 ttl %d\n", frame[22]);
	}
	if (failures)
		return 1;
	printf("gw6route: ok\n");
	return 0;
}
