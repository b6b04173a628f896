// Local routes over a prefix from user mode: 10.78.0.0/16 made local
// through lo (ip route add local 10.78.0.0/16 dev lo), and 10.79.0.0/16
// local in table 100, which a rule chooses for it. A ping to an address
// inside each prefix is answered from that address itself; one to an
// address of neither gets no answer. Prints "local_route: ok" when all
// held.
#include <ulib/byteorder.h>
#include <ulib/if.h>
#include <ulib/in.h>
#include <ulib/inet.h>
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_NEWROUTE 24
#define RTM_NEWRULE 32
#define RTA_DST 1
#define RTA_OIF 4
#define RTA_TABLE 15
#define FRA_PRIORITY 6
#define RTN_LOCAL 2
#define RT_SCOPE_HOST 254
#define RT_TABLE_LOCAL 255
#define RTPROT_BOOT 3
#define FR_ACT_TO_TBL 1
#define SOCK_RAW 3
#define SOL_RAW 255
#define ICMP_FILTER 1
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11

struct rtmsg {
	uint8_t family, dst_len, src_len, tos, table, protocol, scope, type;
	uint32_t flags;
};

struct fib_rule_hdr {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};

static unsigned char req_buf[256];
static uint32_t seq = 1;
static int failures;

static int ask(int fd, struct nl_request *req, const char *what)
{
	struct nl_reply reply;
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, req, &reply);
	if (err) {
		printf("local_route: %s %d %s\n", what, err, reply.error_text);
		failures++;
	}
	return err;
}

// A route or rule message for a.b.0.0/16: its header, the prefix, one more
// attribute (the route's device, the rule's priority) and the table, which
// both families of message number alike.
static int prefix_request(int fd, uint16_t type, const void *hdr, size_t hdr_len, uint16_t attr, uint32_t value,
			  unsigned char a, unsigned char b, uint32_t table)
{
	struct nl_request req;
	unsigned char dst[4] = {a, b, 0, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, seq);
	nl_request_put(&req, hdr, hdr_len);
	nl_attr_put(&req, RTA_DST, dst, 4);
	nl_attr_put_u32(&req, attr, value);
	nl_attr_put_u32(&req, RTA_TABLE, table);
	return ask(fd, &req, type == RTM_NEWRULE ? "rule" : "route");
}

// A local route of a /16 through lo (index 1) in the table given.
static int local_prefix(int fd, unsigned char a, unsigned char b, uint32_t table)
{
	struct rtmsg rt = {2, 16, 0, 0, (uint8_t)table, RTPROT_BOOT, RT_SCOPE_HOST, RTN_LOCAL, 0};
	return prefix_request(fd, RTM_NEWROUTE, &rt, sizeof(rt), RTA_OIF, 1, a, b, table);
}

// A rule: destinations in a.b.0.0/16 look up the table given.
static int rule_to_table(int fd, unsigned char a, unsigned char b, uint32_t table)
{
	struct fib_rule_hdr h = {2, 16, 0, 0, (uint8_t)table, 0, 0, FR_ACT_TO_TBL, 0};
	return prefix_request(fd, RTM_NEWRULE, &h, sizeof(h), FRA_PRIORITY, 1000, a, b, table);
}

static unsigned short csum(const unsigned char *p, int len)
{
	unsigned long sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (unsigned long)(p[i] << 8 | p[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (unsigned short)~sum;
}

// An echo to a.b.c.d through a raw socket that hides requests: the reply's
// source (in its IP header), or a negative error (-11: no reply in a second).
static long ping(unsigned char a, unsigned char b, unsigned char c, unsigned char d, char *from, size_t size)
{
	unsigned char msg[16], buf[128];
	struct sockaddr_in to, src;
	socklen_t alen = sizeof(src);

	int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
	if (raw < 0)
		return raw;
	unsigned int filter = 1u << 8;
	setsockopt(raw, SOL_RAW, ICMP_FILTER, &filter, sizeof(filter));
	memset(msg, 0, sizeof(msg));
	msg[0] = 8;
	msg[4] = 0x4c, msg[5] = 0x52, msg[7] = (unsigned char)(c ^ d);
	unsigned short sum = csum(msg, sizeof(msg));
	msg[2] = (unsigned char)(sum >> 8), msg[3] = (unsigned char)sum;
	memset(&to, 0, sizeof(to));
	to.sin_family = AF_INET;
	to.sin_addr.s_addr = htonl((uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | d);
	long r = sendto(raw, msg, sizeof(msg), 0, (struct sockaddr *)&to, sizeof(to));
	if (r == (long)sizeof(msg)) {
		struct pollfd p = {raw, POLLIN, 0};
		r = poll(&p, 1, 1000) > 0 ? recvfrom(raw, buf, sizeof(buf), 0, (struct sockaddr *)&src, &alen) : -11;
	}
	close(raw);
	if (r < 0)
		return r;
	int ihl = (buf[0] & 15) * 4;
	if (r < ihl + 8 || buf[ihl] != 0 || memcmp(buf + 12, &src.sin_addr, 4))
		return -74;
	inet_format(AF_INET, &src.sin_addr, from, size);
	return 0;
}

static void expect_answer(unsigned char a, unsigned char b, unsigned char c, unsigned char d, const char *how)
{
	char from[INET_ADDRSTRLEN], want[INET_ADDRSTRLEN];
	snprintf(want, sizeof(want), "%u.%u.%u.%u", a, b, c, d);
	long r = ping(a, b, c, d, from, sizeof(from));
	if (r) {
		printf("local_route: %s %s: no answer (%ld)\n", how, want, r);
		failures++;
		return;
	}
	printf("local_route: %s %s answers from %s\n", how, want, from);
	failures += strcmp(from, want) != 0;
}

int main(void)
{
	int one = 1;
	long r = if_up("lo");
	if (r) {
		printf("local_route: lo up %ld\n", r);
		return 1;
	}
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("local_route: socket %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	if (!local_prefix(fd, 10, 78, RT_TABLE_LOCAL))
		expect_answer(10, 78, 3, 4, "local table:");
	if (!local_prefix(fd, 10, 79, 100) && !rule_to_table(fd, 10, 79, 100))
		expect_answer(10, 79, 2, 3, "table 100 by rule:");
	char from[INET_ADDRSTRLEN];
	r = ping(10, 80, 1, 1, from, sizeof(from));
	printf("local_route: 10.80.1.1 outside both: %ld\n", r);
	failures += r >= 0;
	close(fd);
	if (!failures)
		printf("local_route: ok\n");
	return failures ? 1 : 0;
}
