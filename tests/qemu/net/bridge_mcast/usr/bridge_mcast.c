// Multicast snooping seen from the wire: "br0" over tp0, tp2 and tp4 as
// the querier. Each far end (tp1, tp3, tp5) hears the bridge's general
// query; a station behind tp3 reports 239.1.1.1, a station behind tp1
// sends to it, and only tp3 hears that data.
#include <ulib/byteorder.h>
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include <ulib/time.h>

#define AF_PACKET 17
#define SOCK_RAW 3
#define MSG_DONTWAIT 0x40
#define ETH_ALL 0x0003
#define PACKET_OUTGOING 4
#define RTM_LINK_NEW 16
#define LA_IFNAME 3
#define LA_MASTER 10
#define LA_LINKINFO 18
#define LI_KIND 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

static unsigned char req_buf[256];
static uint32_t seq = 1;
static int failed;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("mcast: FAILED %s\n", what);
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

static int ifindex(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/ifindex", dev);
	return number(file_first_line(path));
}

static void up(const char *dev)
{
	char path[64];
	snprintf(path, sizeof(path), "/sys/class/net/%s/flags", dev);
	file_put(path, "0x1003");
}

static int link_request(int fd, int index, const char *name, const char *kind, int master)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi = {0};

	ifi.index = index;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW,
			NLM_F_IS_REQUEST | (kind ? NLM_F_CREATE | NLM_F_EXCL : 0), seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	if (name)
		nl_attr_put_str(&req, LA_IFNAME, name);
	if (kind) {
		struct nlattr *nest = nl_nest_start(&req, LA_LINKINFO);
		nl_attr_put_str(&req, LI_KIND, kind);
		nl_nest_end(&req, nest);
	}
	if (master)
		nl_attr_put_u32(&req, LA_MASTER, (uint32_t)master);
	nl_reply_init(&reply, seq++, 0, 0);
	return nl_transact(fd, &req, &reply);
}

static int station(const char *dev)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_ALL));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(ETH_ALL);
	sll.sll_index = ifindex(dev);
	check(fd >= 0, "socket");
	check(bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0, "bind");
	return fd;
}

static uint16_t csum(const unsigned char *p, int len)
{
	uint32_t sum = 0;
	for (int i = 0; i + 1 < len; i += 2)
		sum += (uint32_t)p[i] << 8 | p[i + 1];
	if (len & 1)
		sum += (uint32_t)p[len - 1] << 8;
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)~sum;
}

static const unsigned char mac_a[6] = {0x02, 0, 0, 0, 0x0a, 0x02};
static const unsigned char mac_b[6] = {0x02, 0, 0, 0, 0x0b, 0x02};
static const unsigned char group[4] = {239, 1, 1, 1};

// An IPv4 frame to 239.1.1.1: an IGMPv2 report (with router alert) or UDP-like data with a mark.
static void send_ip(int fd, const unsigned char *src_mac, int last_octet, int igmp, int mark)
{
	unsigned char f[64];
	int ihl = igmp ? 24 : 20;
	memset(f, 0, sizeof(f));
	f[0] = 0x01;
	f[1] = 0x00;
	f[2] = 0x5e;
	f[3] = 0x01;
	f[4] = 0x01;
	f[5] = 0x01;
	memcpy(f + 6, src_mac, 6);
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = (unsigned char)(0x40 | (ihl / 4));
	int total = ihl + 8;
	ip[2] = 0;
	ip[3] = (unsigned char)total;
	ip[8] = 1;
	ip[9] = igmp ? 2 : 17;
	ip[12] = 10;
	ip[15] = (unsigned char)last_octet;
	memcpy(ip + 16, group, 4);
	if (igmp) {
		ip[20] = 0x94;
		ip[21] = 0x04;
	}
	uint16_t c = csum(ip, ihl);
	ip[10] = (unsigned char)(c >> 8);
	ip[11] = (unsigned char)c;
	unsigned char *l4 = ip + ihl;
	if (igmp) {
		l4[0] = 0x16;
		memcpy(l4 + 4, group, 4);
		c = csum(l4, 8);
		l4[2] = (unsigned char)(c >> 8);
		l4[3] = (unsigned char)c;
	} else {
		l4[0] = 0x30;
		l4[1] = 0x39;
		l4[2] = 0x30;
		l4[3] = 0x39;
		l4[5] = 8;
		l4[7] = (unsigned char)mark;
	}
	check(sendto(fd, f, sizeof(f), 0, 0, 0) == (long)sizeof(f), "send");
}

// Incoming frames within about a second (wait 0: those queued) that are a query (mark < 0) or data with mark.
static int received(int fd, int mark, int wait)
{
	int n = 0;
	for (int i = 0; i < (wait ? 200 : 1); i++) {
		unsigned char buf[128];
		struct sockaddr_ll from;
		socklen_t alen = sizeof(from);
		long len = recvfrom(fd, buf, sizeof(buf), MSG_DONTWAIT, (struct sockaddr *)&from, &alen);
		if (len == -11) {
			if (n || !wait)
				break;
			struct timespec ts = {0, 5000000};
			clock_nanosleep(1, 0, &ts, 0);
			continue;
		}
		if (len >= 42 && from.sll_kind != PACKET_OUTGOING && buf[12] == 0x08 && buf[13] == 0x00) {
			int ihl = (buf[14] & 0x0f) * 4;
			const unsigned char *l4 = buf + 14 + ihl;
			if (mark < 0 && buf[23] == 2 && l4[0] == 0x11)
				n++;
			else if (mark >= 0 && buf[23] == 17 && !memcmp(buf + 30, group, 4) && l4[7] == mark)
				n++;
		}
		i--;
	}
	return n;
}

static void settle(int ms)
{
	struct timespec ts = {0, 0};
	ts.tv_sec = ms / 1000;
	ts.tv_nsec = (ms % 1000) * 1000000L;
	clock_nanosleep(1, 0, &ts, 0);
}

int main(void)
{
	static const char *const far[3] = {"tp1", "tp3", "tp5"};
	int nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");
	check(link_request(nl, 0, "br0", "bridge", 0) == 0, "create br0");
	int br = ifindex("br0");
	check(br > 0, "br0 index");
	check(link_request(nl, ifindex("tp0"), 0, 0, br) == 0, "tp0 master");
	check(link_request(nl, ifindex("tp2"), 0, 0, br) == 0, "tp2 master");
	check(link_request(nl, ifindex("tp4"), 0, 0, br) == 0, "tp4 master");
	// Listeners get one second to answer before forwarding relies on their reports.
	check(file_put("/sys/class/net/br0/bridge/multicast_query_response_interval", "100") > 0, "response interval");
	int st[3];
	for (int i = 0; i < 3; i++)
		st[i] = station(far[i]);
	up("tp0");
	up("tp1");
	up("tp2");
	up("tp3");
	up("tp4");
	up("tp5");
	up("br0");
	settle(100);
	for (int i = 0; i < 3; i++)
		received(st[i], -2, 0);

	check(file_put("/sys/class/net/br0/bridge/multicast_querier", "1") > 0, "multicast_querier");
	for (int i = 0; i < 3; i++) {
		if (received(st[i], -1, 1) >= 1)
			printf("mcast: query 0x11 on %s\n", far[i]);
		else
			check(0, "query on a far end");
	}
	settle(1200);

	send_ip(st[1], mac_b, 3, 1, 0);
	settle(100);
	for (int i = 0; i < 3; i++)
		received(st[i], 1, 0);
	send_ip(st[0], mac_a, 1, 0, 1);
	int to_tp3 = received(st[1], 1, 1);
	settle(200);
	int to_tp5 = received(st[2], 1, 0);
	check(to_tp3 == 1, "data to the member");
	check(to_tp5 == 0, "no data to the other port");
	if (to_tp3 == 1 && to_tp5 == 0)
		printf("mcast: 239.1.1.1 to tp2 only\n");

	char snooping[16];
	snprintf(snooping, sizeof(snooping), "%s", file_first_line("/sys/class/net/br0/bridge/multicast_snooping"));
	printf("mcast: snooping %s querier %s\n", snooping,
	       file_first_line("/sys/class/net/br0/bridge/multicast_querier"));
	return failed;
}
