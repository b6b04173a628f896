// Multicast and ARP from user mode on lo, switched up first: with "udp",
// two UDP sockets join 239.1.2.3,
// the second with an include filter naming 127.0.0.1; a datagram sent to
// the group with multicast loop on reaches both ("mcast: 2 receivers").
// /proc/net/igmp then lists lo with the group and /proc/net/mcfilter its
// source; the ARP ioctls answer for lo (no entry: -6; a published entry
// with netmask 255.255.0.0: -22). An address 239.1.2.9 added to lo with
// the auto-join flag over routing netlink puts its group in /proc/net/igmp
// and takes it out again when deleted; a packet socket on lo sees the
// version 3 report of each change leave: to 224.0.0.22 with TTL 1 and
// Router Alert, a change-to-exclude record when the group is joined and a
// change-to-include one when it is left. Each step prints its result;
// "mcast: ok" when all held.
#include <ulib/in.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/time.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

#define SOL_SOCKET 1
#define SO_REUSEADDR 2
#define IP_MULTICAST_IF 32
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define SIOCGARP 0x8954
#define SIOCSARP 0x8955
#define ATF_PUBL 0x08
#define ATF_NETMASK 0x20
#define MSG_DONTWAIT 0x40
#define AF_PACKET 17
#define ETH_P_ALL 0x0003
#define ETH_P_IP 0x0800
#define PACKET_OUTGOING 4
#define GROUP 0xef010203u

struct ip_mreqn {
	uint32_t multiaddr, address;
	int ifindex;
};
struct ip_mreq_source {
	uint32_t multiaddr, interface, sourceaddr;
};
struct arpreq {
	struct sockaddr_in pa;
	struct {
		uint16_t family;
		unsigned char data[14];
	} ha;
	uint32_t flags;
	struct sockaddr_in netmask;
	char dev[16];
};
_Static_assert(sizeof(struct arpreq) == 68, "arpreq");

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};
_Static_assert(sizeof(struct ifreq_flags) == 32, "ifreq");

static char buf[4096];
static int failures;

static long slurp(const char *path)
{
	int fd = (int)syscall(5, path, 0, 0);
	long total = 0, n;

	if (fd < 0)
		return fd;
	while (total < (long)sizeof(buf) - 1 && (n = read(fd, buf + total, sizeof(buf) - 1 - total)) > 0)
		total += n;
	close(fd);
	buf[total] = 0;
	return total;
}

// Whether text holds s.
static int contains(const char *text, const char *s)
{
	size_t n = strlen(s);
	for (; *text; text++)
		if (!strncmp(text, s, n))
			return 1;
	return 0;
}

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("mcast: FAILED %s\n", what);
		failures++;
	}
}

static int udp_socket(uint16_t port)
{
	struct sockaddr_in sin = {0};
	int fd = socket(AF_INET, SOCK_DGRAM, 0);

	if (fd < 0)
		return fd;
	// Both receivers bind the group's port.
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
	sin.sin_family = AF_INET;
	sin.sin_port = (uint16_t)((port >> 8) | (port << 8));
	sin.sin_addr.s_addr = GROUP;
	int err = bind(fd, (struct sockaddr *)&sin, sizeof(sin));
	if (err < 0) {
		close(fd);
		return err;
	}
	return fd;
}

static void multicast(void)
{
	struct ip_mreqn mr = {GROUP, 0, 1};
	struct ip_mreq_source ms = {GROUP, INADDR_LOOPBACK, INADDR_LOOPBACK};
	int a = udp_socket(5000), b = udp_socket(5000);

	printf("mcast: sockets %d %d\n", a < 0 ? a : 0, b < 0 ? b : 0);
	check(a >= 0 && b >= 0, "two sockets bound to the group's port");
	if (a < 0 || b < 0)
		return;
	printf("mcast: join %d\n", setsockopt(a, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof(mr)));
	printf("mcast: source join %d\n", setsockopt(b, IPPROTO_IP, IP_ADD_SOURCE_MEMBERSHIP, &ms, sizeof(ms)));
	int one = 1;
	setsockopt(a, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof(one));
	// No route covers the group: the datagram leaves by lo, named, from
	// 127.0.0.1 (lo has no address a multicast source would be chosen from).
	struct ip_mreqn via = {GROUP, INADDR_LOOPBACK, 1};
	printf("mcast: multicast_if %d\n", setsockopt(a, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof(via)));
	struct sockaddr_in to = {0};
	to.sin_family = AF_INET;
	to.sin_port = (uint16_t)((5000 >> 8) | (5000 << 8));
	to.sin_addr.s_addr = GROUP;
	long sent = sendto(a, "hello", 5, 0, (struct sockaddr *)&to, sizeof(to));
	int receivers = 0;
	char rb[16];
	// The looped copy comes back through the receive queue of lo.
	struct timespec ts = {0, 100 * 1000 * 1000};
	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	if (recv(a, rb, sizeof(rb), MSG_DONTWAIT) == 5)
		receivers++;
	if (recv(b, rb, sizeof(rb), MSG_DONTWAIT) == 5)
		receivers++;
	printf("mcast: sent %ld\n", sent);
	printf("mcast: %d receivers\n", receivers);
	check(receivers == 2, "both sockets receive");
	int listed = slurp("/proc/net/igmp") > 0 && contains(buf, "EF010203");
	int filtered = slurp("/proc/net/mcfilter") > 0 && contains(buf, "0xef010203 0x7f000001");
	printf("mcast: igmp EF010203 %d, mcfilter 0x7f000001 %d\n", listed, filtered);
	check(listed && filtered, "the group and its source listed");
	close(a);
	close(b);
}

#define RTM_NEWADDR 20
#define RTM_DELADDR 21
#define IFA_ADDRESS 1
#define IFA_LOCAL 2
#define IFA_FLAGS 8
#define IFADDR_MCAUTOJOIN 0x400

struct ifaddrmsg {
	uint8_t family, prefixlen, flags, scope;
	uint32_t index;
};

static int autojoin_request(int fd, uint16_t type, uint32_t seq)
{
	static unsigned char req_buf[256];
	static const unsigned char addr[4] = {239, 1, 2, 9};
	uint32_t flags = IFADDR_MCAUTOJOIN;
	struct ifaddrmsg ifa = {2, 32, 0, 0, 1};
	struct nl_request req;
	struct nl_reply reply;

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | (type == RTM_NEWADDR ? NLM_F_CREATE : 0),
			seq);
	nl_request_put(&req, &ifa, sizeof(ifa));
	nl_attr_put(&req, IFA_LOCAL, addr, 4);
	nl_attr_put(&req, IFA_ADDRESS, addr, 4);
	nl_attr_put(&req, IFA_FLAGS, &flags, 4);
	nl_reply_init(&reply, seq, 0, 0);
	return nl_transact(fd, &req, &reply);
}

// Frames leaving lo, as a packet socket sees them: only a socket for
// every protocol sees what is sent.
static int ip_tap_open(void)
{
	struct sockaddr_ll sll = {0};
	int fd = socket(AF_PACKET, SOCK_DGRAM, ETH_P_ALL);

	if (fd < 0)
		return fd;
	sll.sll_family = AF_PACKET;
	sll.sll_proto = ETH_P_ALL;
	sll.sll_index = 1;
	if (bind(fd, (struct sockaddr *)&sll, sizeof(sll))) {
		close(fd);
		return -1;
	}
	return fd;
}

// Waits out the change reports' timers (two ticks, then repeats below the
// one-second unsolicited interval) and prints the first IGMP version 3
// report that left lo with a record for the group: its destination, TTL,
// whether the header carries Router Alert, and that record's type; the
// others are read and dropped.
// The record type, or -1 when none was seen.
static int igmp_report_seen(int fd, const char *when, const unsigned char group[4])
{
	static unsigned char pkt[1600];
	struct timespec ts = {2, 500 * 1000 * 1000};
	struct sockaddr_ll from;
	socklen_t alen;
	int first = -1;
	long n;

	// A loaded host may run the guest's timers late: after the wait, up to
	// 15 more seconds for the first report (the loop ends as soon as one
	// has come and the queue is drained, so only a missing report waits).
	struct timespec tenth = {0, 100 * 1000 * 1000};
	int extra = 150;

	clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, 0);
	for (;;) {
		alen = sizeof(from);
		n = recvfrom(fd, pkt, sizeof(pkt), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (n < 0 && first < 0 && extra-- > 0) {
			clock_nanosleep(CLOCK_MONOTONIC, 0, &tenth, 0);
			continue;
		}
		if (n < 0)
			break;
		unsigned int ihl = (pkt[0] & 15) * 4u;
		if (first >= 0 || from.sll_kind != PACKET_OUTGOING || from.sll_proto != ETH_P_IP || n < 20 ||
		    pkt[9] != 2 || n < (long)ihl + 16 || pkt[ihl] != 0x22)
			continue;
		// The group's record, wherever it stands in the report.
		const unsigned char *rec = pkt + ihl + 8, *end = pkt + n;
		unsigned int records = (unsigned int)(pkt[ihl + 6] << 8 | pkt[ihl + 7]);
		while (records && rec + 8 <= end && memcmp(rec + 4, group, 4)) {
			rec += 8 + 4u * (unsigned int)(rec[2] << 8 | rec[3]);
			records--;
		}
		if (!records || rec + 8 > end)
			continue;
		int ra = ihl == 24 && pkt[20] == 0x94 && pkt[21] == 4;
		printf("mcast: %s report to %u.%u.%u.%u ttl %u ra %d, record %u for %02X%02X%02X%02X\n", when, pkt[16],
		       pkt[17], pkt[18], pkt[19], pkt[8], ra, rec[0], rec[4], rec[5], rec[6], rec[7]);
		first = rec[0];
	}
	if (first < 0)
		printf("mcast: %s no report\n", when);
	return first;
}

// The auto-join socket holds the group of an address added with the flag.
static void autojoin(void)
{
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		check(0, "netlink socket");
		return;
	}
	int tap = ip_tap_open();
	check(tap >= 0, "packet socket on lo");
	int added = autojoin_request(fd, RTM_NEWADDR, 1);
	int joined = slurp("/proc/net/igmp") > 0 && contains(buf, "EF010209");
	static const unsigned char group[4] = {239, 1, 2, 9};
	int join_record = tap >= 0 ? igmp_report_seen(tap, "join", group) : -1;
	int deleted = autojoin_request(fd, RTM_DELADDR, 2);
	int left = slurp("/proc/net/igmp") > 0 && !contains(buf, "EF010209");
	int leave_record = tap >= 0 ? igmp_report_seen(tap, "leave", group) : -1;
	if (tap >= 0)
		close(tap);
	close(fd);
	printf("mcast: autojoin add %d listed %d, delete %d gone %d\n", added, joined, deleted, left);
	check(!added && joined && !deleted && left, "auto-join");
	// Change to exclude mode on the join, to include mode on the leave.
	check(join_record == 4 && leave_record == 3, "change reports");
}

static void arp(void)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct arpreq r;

	if (fd < 0) {
		printf("mcast: no IPv4 socket %d\n", fd);
		failures++;
		return;
	}
	memset(&r, 0, sizeof(r));
	r.pa.sin_family = AF_INET;
	r.pa.sin_addr.s_addr = INADDR_LOOPBACK;
	memcpy(r.dev, "lo", 3);
	printf("arp: %d\n", ioctl(fd, SIOCGARP, &r));
	r.flags = ATF_PUBL | ATF_NETMASK;
	r.netmask.sin_family = AF_INET;
	// 255.255.0.0: network order is this processor's.
	r.netmask.sin_addr.s_addr = 0xffff0000u;
	printf("arp: %d\n", ioctl(fd, SIOCSARP, &r));
	close(fd);
}

// lo up: it then holds the all-hosts group.
static long lo_up(void)
{
	struct ifreq_flags ifr;
	int sfd = socket(AF_UNIX, SOCK_DGRAM, 0);

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(sfd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= 1;
	if (!r)
		r = ioctl(sfd, SIOCSIFFLAGS, &ifr);
	close(sfd);
	return r;
}

int main(int argc, char **argv)
{
	check(lo_up() == 0, "lo up");
	check(slurp("/proc/net/arp") > 0 &&
		      strncmp(buf, "IP address       HW type     Flags       HW address            Mask     Device\n", 79) ==
			      0,
	      "/proc/net/arp header");
	check(slurp("/proc/net/igmp") > 0 && contains(buf, "lo        :") && contains(buf, "E0000001"),
	      "/proc/net/igmp lists lo with 224.0.0.1");
	check(slurp("/proc/net/mcfilter") > 0 && strncmp(buf, "Idx Device        MCA        SRC    INC    EXC\n", 48) == 0,
	      "/proc/net/mcfilter header");
	if (argc > 1 && !strcmp(argv[1], "udp"))
		multicast();
	autojoin();
	arp();
	if (!failures)
		printf("mcast: ok\n");
	return failures ? 1 : 0;
}
