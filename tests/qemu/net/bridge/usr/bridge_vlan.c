// VLAN filtering seen from the wire: "br0" over tp0 and tp2 with
// "vlan_filtering" set; station A behind tp1 sends an untagged frame, one
// tagged with the default VLAN 1 and one tagged 10, and a station behind
// tp3 sees the first two untagged and never the third.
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
		printf("vlan: FAILED %s\n", what);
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

static int station(const char *dev, int proto)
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

static const unsigned char mac_a[6] = {0x02, 0, 0, 0, 0x0a, 0x02};
static const unsigned char mac_b[6] = {0x02, 0, 0, 0, 0x0b, 0x02};

// A frame with a mark byte in its payload; tag < 0 sends it untagged, else with an 802.1Q tag of that id.
static void send_frame(int fd, int tag, int mark)
{
	unsigned char f[64];
	int off = 12;
	memset(f, 0, sizeof(f));
	memcpy(f, mac_b, 6);
	memcpy(f + 6, mac_a, 6);
	if (tag >= 0) {
		f[off++] = 0x81;
		f[off++] = 0x00;
		f[off++] = (unsigned char)(tag >> 8);
		f[off++] = (unsigned char)tag;
	}
	f[off++] = PROTO >> 8;
	f[off++] = PROTO & 0xff;
	f[off] = (unsigned char)mark;
	check(sendto(fd, f, sizeof(f), 0, 0, 0) == (long)sizeof(f), "send");
}

// Incoming frames carrying mark within about a second (wait 0: those queued); untagged counts
// those whose data holds no tag, the payload type right after the addresses.
static int received(int fd, int mark, int wait, int *untagged)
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
		if (len >= 19 && from.sll_kind != PACKET_OUTGOING) {
			if (buf[12] == (PROTO >> 8) && buf[13] == (PROTO & 0xff) && buf[14] == mark) {
				n++;
				if (untagged)
					++*untagged;
			} else if (buf[12] == 0x81 && buf[13] == 0x00 && buf[18] == mark) {
				n++;
			}
		}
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
	check(link_request(nl, 0, "br0", "bridge", 0) == 0, "create br0");
	int br = ifindex("br0");
	check(br > 0, "br0 index");
	check(link_request(nl, ifindex("tp0"), 0, 0, br) == 0, "tp0 master");
	check(link_request(nl, ifindex("tp2"), 0, 0, br) == 0, "tp2 master");
	check(file_put("/sys/class/net/br0/bridge/vlan_filtering", "1") > 0, "vlan_filtering");
	// The reader's buffer is shared: keep the first answer before asking again.
	char filtering[16];
	snprintf(filtering, sizeof(filtering), "%s", file_first_line("/sys/class/net/br0/bridge/vlan_filtering"));
	printf("vlan: filtering %s pvid %s\n", filtering, file_first_line("/sys/class/net/br0/bridge/default_pvid"));
	up("tp0");
	up("tp1");
	up("tp2");
	up("tp3");
	up("br0");
	settle();

	// Every frame on tp3, whatever its type.
	int a = station("tp1", PROTO), b = station("tp3", 0x0003);
	received(a, 0, 0, 0);
	received(b, 0, 0, 0);

	int plain = 0, one = 0;
	send_frame(a, -1, 1);
	check(received(b, 1, 1, &plain) == 1 && plain == 1, "untagged frame forwarded untagged");
	send_frame(a, 1, 2);
	check(received(b, 2, 1, &one) == 1 && one == 1, "frame of VLAN 1 forwarded untagged");
	send_frame(a, 10, 3);
	settle();
	int ten = received(b, 3, 0, 0);
	check(ten == 0, "frame of VLAN 10 dropped");
	if (!failed)
		printf("vlan: untagged ok, vid 10 dropped\n");
	return failed;
}
