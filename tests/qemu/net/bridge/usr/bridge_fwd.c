// A bridge made over routing netlink: "br0" of link kind "bridge" becomes
// the master of tp0 and tp2; station A sits behind tp1 and station B behind
// tp3 on raw packet sockets. A's first frame to B finds B unknown and is
// flooded; once both have spoken, each frame goes to the other's port only.
// Prints "bridge: ok" when every step gave what it should.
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
#define PROTO 0x88b5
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
		printf("bridge: FAILED %s\n", what);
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
	int fd = socket(AF_PACKET, SOCK_RAW, htons(PROTO));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(PROTO);
	sll.sll_index = ifindex(dev);
	check(fd >= 0, "socket");
	check(bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0, "bind");
	return fd;
}

static const unsigned char mac_a[6] = {0x02, 0, 0, 0, 0x0a, 0x01};
static const unsigned char mac_b[6] = {0x02, 0, 0, 0, 0x0b, 0x01};

static void send_frame(int fd, const unsigned char *dst, const unsigned char *src, int tag)
{
	unsigned char f[60];
	memset(f, 0, sizeof(f));
	memcpy(f, dst, 6);
	memcpy(f + 6, src, 6);
	f[12] = PROTO >> 8;
	f[13] = PROTO & 0xff;
	f[14] = (unsigned char)tag;
	check(sendto(fd, f, sizeof(f), 0, 0, 0) == (long)sizeof(f), "send");
}

// Incoming frames of this test with the given tag within about a second
// (or, with wait 0, those already queued); outgoing copies are skipped.
static int received(int fd, int tag, int wait)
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
		if (len >= 15 && from.sll_kind != PACKET_OUTGOING && buf[14] == tag)
			n++;
		i--;
	}
	return n;
}

static void settle(void)
{
	struct timespec ts = {0, 100000000};
	clock_nanosleep(1, 0, &ts, 0);
}

int main(void)
{
	int nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");
	int err = link_request(nl, 0, "br0", "bridge", 0);
	check(err == 0, "create br0");
	int br = ifindex("br0");
	check(br > 0, "br0 index");
	check(link_request(nl, ifindex("tp0"), 0, 0, br) == 0, "tp0 master");
	check(link_request(nl, ifindex("tp2"), 0, 0, br) == 0, "tp2 master");
	up("tp0");
	up("tp1");
	up("tp2");
	up("tp3");
	up("br0");
	settle();

	int a = station("tp1"), b = station("tp3");
	// Stray frames of the bring-up are of no interest.
	received(a, 0, 0);
	received(b, 0, 0);

	send_frame(a, mac_b, mac_a, 1);
	if (received(b, 1, 1) == 1)
		printf("bridge: A->B flooded to tp2\n");
	else
		check(0, "A->B flood");

	send_frame(b, mac_a, mac_b, 2);
	int to_a = received(a, 2, 1);
	settle();
	int back_to_b = received(b, 2, 0);
	if (to_a == 1 && back_to_b == 0)
		printf("bridge: B->A forwarded to tp0 only\n");
	else
		check(0, "B->A forward");

	send_frame(a, mac_b, mac_a, 3);
	int to_b = received(b, 3, 1);
	settle();
	int back_to_a = received(a, 3, 0);
	if (to_b == 1 && back_to_a == 0)
		printf("bridge: A->B forwarded to tp2 only\n");
	else
		check(0, "A->B forward");

	if (!failed)
		printf("bridge: ok\n");
	return failed;
}
