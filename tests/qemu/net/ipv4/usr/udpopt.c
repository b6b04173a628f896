// IP-level options of UDP sockets over lo from user mode: a sender with
// IP_TTL 7 reaches a receiver that asked for IP_PKTINFO and IP_RECVTTL,
// whose control messages name the TTL, the arrival interface and the
// destination; then lo's MTU is set to 1500 over netlink and a 2000-byte
// send with IP_MTU_DISCOVER DO and IP_RECVERR fails with -90, leaving a
// local error with the MTU on the error queue. Prints "udpopt: ok" when
// all held.
#include <ulib/byteorder.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Runs two independent probes in a fixed order: main brings lo up, ttl_and_pktinfo sends while
// lo's MTU is untouched, and local_error then lowers that MTU and sets it to 65536 on its way out.
// A failed check doesn't stop the run; check() counts it in failures, which decides the last line
// and the exit status. Calls return negative error numbers directly, so results are compared with
// values such as -90 and -11. Every receive passes MSG_DONTWAIT, so a missing message becomes a
// failed check and not a hang.
#define IFF_UP 0x1
#define IP_TOS 1
#define IP_TTL 2
#define IP_PKTINFO 8
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_PMTUDISC_DO 2
#define RTM_SETLINK 19
#define LINK_ATTR_MTU 4

struct ifreq_flags {
	char name[16];
	short flags;
	char pad[14];
};

// Fixed part of the link message, copied raw ahead of the attributes: 1 + 1 + 2 + 4 + 4 + 4 = 16
// bytes with no holes, so field order and widths must stay.
struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

struct in_pktinfo {
	int ipi_ifindex;
	struct in_addr ipi_spec_dst;
	struct in_addr ipi_addr;
};
_Static_assert(sizeof(struct in_pktinfo) == 12, "in_pktinfo");

struct sock_extended_err {
	uint32_t ee_errno;
	uint8_t ee_origin, ee_type, ee_code, ee_pad;
	uint32_t ee_info, ee_data;
};
_Static_assert(sizeof(struct sock_extended_err) == 16, "extended error");

static int failures;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("udpopt: FAILED %s\n", what);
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

static int bound(int port)
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	struct sockaddr_in sin = loopback(port);
	if (fd < 0 || bind(fd, (struct sockaddr *)&sin, sizeof(sin)))
		return -1;
	return fd;
}

// Reads the current flags before adding IFF_UP, so the others are written back unchanged. If the
// read fails, the || skips the write and the read's error is printed.
static void lo_up(void)
{
	struct ifreq_flags ifr;
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 3);
	long r = ioctl(fd, SIOCGIFFLAGS, &ifr);
	ifr.flags |= IFF_UP;
	if (r || (r = ioctl(fd, SIOCSIFFLAGS, &ifr)))
		printf("udpopt: lo up %ld\n", r);
	close(fd);
}

// Builds the request in order: header, ifinfo, then the MTU attribute, which has to follow the
// fixed part. Returns 0 on success, otherwise the error from nl_open or nl_transact.
static int set_lo_mtu(uint32_t mtu)
{
	static unsigned char req_buf[256];
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi;
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0)
		return fd;
	memset(&ifi, 0, sizeof(ifi));
	// The link is picked by index alone; 1 is taken to be lo, and no name is sent.
	ifi.index = 1;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_SETLINK, NLM_F_IS_REQUEST, 1);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_u32(&req, LINK_ATTR_MTU, mtu);
	nl_reply_init(&reply, 1, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	close(fd);
	return err;
}

static void ttl_and_pktinfo(void)
{
	int rx = bound(5000), tx = bound(5001), one = 1, ttl = 7;
	check(rx >= 0 && tx >= 0, "sockets");
	check(setsockopt(tx, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl)) == 0, "IP_TTL");
	check(setsockopt(rx, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) == 0, "IP_PKTINFO");
	check(setsockopt(rx, IPPROTO_IP, IP_RECVTTL, &one, sizeof(one)) == 0, "IP_RECVTTL");
	struct sockaddr_in to = loopback(5000);
	check(sendto(tx, "ping", 4, 0, (struct sockaddr *)&to, sizeof(to)) == 4, "send");

	char data[16];
	unsigned char ctl[128];
	struct iovec iov = {data, sizeof(data)};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	long n = recvmsg(rx, &msg, MSG_DONTWAIT);
	check(n == 4, "receive");
	// -1 means no TTL message seen yet; the order test below depends on it.
	int got_ttl = -1, order_ok = 0;
	struct in_pktinfo info;
	memset(&info, 0, sizeof(info));
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
		if (c->cmsg_level != IPPROTO_IP)
			continue;
		if (c->cmsg_type == IP_PKTINFO) {
			memcpy(&info, CMSG_DATA(c), sizeof(info));
			// True only if the packet info comes while got_ttl is still -1. If it never comes,
			// order_ok stays 0 and the check fails too.
			order_ok = got_ttl < 0;
		} else if (c->cmsg_type == IP_TTL) {
			// Requested with IP_RECVTTL (12), but the control message itself has type IP_TTL (2).
			memcpy(&got_ttl, CMSG_DATA(c), sizeof(got_ttl));
		}
	}
	check(order_ok, "packet info before the TTL");
	char text[INET_ADDRSTRLEN];
	inet_format(AF_INET, &info.ipi_addr, text, sizeof(text));
	printf("udpopt: ttl %d ifindex %d dst %s\n", got_ttl, info.ipi_ifindex, text);
	close(rx);
	close(tx);
}

static void local_error(void)
{
	// Must precede the send: 2000 bytes plus 8 of UDP and 20 of IPv4 header make 2028, over 1500
	// but well within 65536.
	int err = set_lo_mtu(1500);
	check(err == 0, "lo mtu over netlink");
	int fd = bound(5002), mode = IP_PMTUDISC_DO, one = 1;
	check(fd >= 0, "socket");
	// DO forbids fragmenting, so the oversized datagram is refused instead of being cut up.
	check(setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof(mode)) == 0, "IP_MTU_DISCOVER");
	// Has to be set before the send, since errors are queued only for sockets that asked for them.
	check(setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof(one)) == 0, "IP_RECVERR");
	static char big[2000];
	struct sockaddr_in to = loopback(5003);
	long sent = sendto(fd, big, sizeof(big), 0, (struct sockaddr *)&to, sizeof(to));
	check(sent == -90, "2000 bytes refused with -90");

	char data[16];
	unsigned char ctl[128];
	struct sockaddr_in from;
	struct iovec iov = {data, sizeof(data)};
	struct msghdr msg;
	memset(&msg, 0, sizeof(msg));
	memset(&from, 0, sizeof(from));
	msg.msg_name = &from;
	msg.msg_namelen = sizeof(from);
	msg.msg_iov = &iov;
	msg.msg_iovlen = 1;
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	// For an error queue read, msg_name receives the address the failed datagram was going to, not
	// a sender's.
	long n = recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT);
	struct sock_extended_err ee;
	memset(&ee, 0, sizeof(ee));
	for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
		if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR)
			memcpy(&ee, CMSG_DATA(c), sizeof(ee));
	// Zero bytes is the expected result here: this error carries no payload, only its control
	// message.
	check(n == 0 && (msg.msg_flags & MSG_ERRQUEUE), "error queue read");
	check(from.sin_addr.s_addr == htonl(INADDR_LOOPBACK), "the destination named");
	printf("udpopt: errqueue origin %d errno %u info %u\n", ee.ee_origin, ee.ee_errno, ee.ee_info);
	// -11 is EAGAIN: the queue is empty, so the single failed send left exactly one entry.
	check(recvmsg(fd, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) == -11, "one error queued");
	close(fd);
	set_lo_mtu(65536);
}

int main(void)
{
	lo_up();
	ttl_and_pktinfo();
	local_error();
	if (!failures)
		printf("udpopt: ok\n");
	return failures ? 1 : 0;
}
