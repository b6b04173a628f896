// The multicast database of "br0" (over tp0, tp2 and tp4, IGMPv3) from
// user space: a permanent membership added over routing netlink, one
// learned from an IGMPv3 report sent behind tp4, both read back with a
// dump, and the deletion of the first heard on the database group.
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
#define RTM_LINK_NEW 16
#define RTM_NEWMDB 84
#define RTM_DELMDB 85
#define RTM_GETMDB 86
#define LA_IFNAME 3
#define LA_MASTER 10
#define LA_LINKINFO 18
#define LI_KIND 1
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_DUMP 0x300
#define FAMILY_BRIDGE 7
#define MDB_GROUP 26

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

struct port_msg {
	uint8_t family, pad[3];
	uint32_t ifindex;
};

struct mdb_entry {
	uint32_t ifindex;
	uint8_t state, flags;
	uint16_t vid;
	uint8_t group[16];
	uint16_t proto;
	uint8_t pad[2];
};
_Static_assert(sizeof(struct mdb_entry) == 28, "entry record");

static unsigned char req_buf[512];
static uint32_t seq = 1;
static int failed;
static int nl;
static int tp2, tp4;

static void check(int ok, const char *what)
{
	if (!ok) {
		printf("mdb: FAILED %s\n", what);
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

static void settle(int ms)
{
	struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
	clock_nanosleep(1, 0, &ts, 0);
}

static int transact(struct nl_request *req, nl_reply_fn fn, void *arg)
{
	struct nl_reply reply;
	nl_reply_init(&reply, nl_request_header(req)->nlmsg_seq, fn, arg);
	int err = nl_transact(nl, req, &reply);
	if (err && reply.error_text[0])
		printf("mdb: %s\n", reply.error_text);
	return err;
}

static int link_request(int index, const char *name, const char *kind, int master)
{
	struct nl_request req;
	struct ifinfo ifi = {0};
	ifi.index = index;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW,
			NLM_F_IS_REQUEST | (kind ? NLM_F_CREATE | NLM_F_EXCL : 0), seq++);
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
	return transact(&req, 0, 0);
}

static int mdb_request(uint16_t type, int br, int port, const unsigned char group[4])
{
	struct nl_request req;
	struct port_msg bpm = {0};
	struct mdb_entry e = {0};
	bpm.family = FAMILY_BRIDGE;
	bpm.ifindex = (uint32_t)br;
	e.ifindex = (uint32_t)port;
	e.state = 1;
	memcpy(e.group, group, 4);
	e.proto = htons(0x0800);
	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST, seq++);
	nl_request_put(&req, &bpm, sizeof(bpm));
	nl_attr_put(&req, 1, &e, sizeof(e));
	return transact(&req, 0, 0);
}

static const char *port_name(uint32_t index)
{
	return index == (uint32_t)tp2 ? "tp2" : index == (uint32_t)tp4 ? "tp4" : "other";
}

static struct nlattr *find(void *head, int len, int type)
{
	struct nlattr *a;
	int rem;
	nla_for_each(a, head, len, rem)
		if (nla_type(a) == type)
			return a;
	return 0;
}

static char dump_lines[8][96];
static int dumped;

// One member of a (*, G) entry as a line; (S, G) entries are left out.
static void print_member(struct nlattr *info, const char *prefix)
{
	struct mdb_entry e;
	if (nla_len(info) < (int)sizeof(e))
		return;
	memcpy(&e, nla_data(info), sizeof(e));
	void *attrs = (char *)nla_data(info) + sizeof(e);
	int alen = nla_len(info) - (int)sizeof(e);
	if (find(attrs, alen, 4))
		return;
	char line[96];
	int n = snprintf(line, sizeof(line), "mdb: %s%u.%u.%u.%u %s", prefix, e.group[0], e.group[1], e.group[2],
			 e.group[3], port_name(e.ifindex));
	if (!*prefix) {
		struct nlattr *mode = find(attrs, alen, 3);
		struct nlattr *list = find(attrs, alen, 2);
		if (e.state == 1)
			n += snprintf(line + n, sizeof(line) - (size_t)n, " permanent");
		else if (mode && *(uint8_t *)nla_data(mode) == 1)
			n += snprintf(line + n, sizeof(line) - (size_t)n, " include");
		else
			n += snprintf(line + n, sizeof(line) - (size_t)n, " exclude");
		struct nlattr *item;
		int rem;
		if (list)
			nla_for_each_nested(item, list, rem) {
				struct nlattr *addr = find(nla_data(item), nla_len(item), 1);
				if (addr && nla_len(addr) == 4) {
					const unsigned char *a = (const unsigned char *)nla_data(addr);
					n += snprintf(line + n, sizeof(line) - (size_t)n, " %u.%u.%u.%u", a[0], a[1], a[2],
						      a[3]);
				}
			}
	}
	if (*prefix) {
		printf("%s\n", line);
		return;
	}
	// Dump lines are printed once the dump is over, in address order.
	if (dumped < 8)
		memcpy(dump_lines[dumped++], line, sizeof(line));
}

// Every member of every entry in the database nest of one message.
static int members(const struct nlmsghdr *m, void *arg)
{
	const char *prefix = (const char *)arg;
	int len = nlmsg_payload_len(m) - (int)sizeof(struct port_msg);
	void *head = (char *)nlmsg_data(m) + sizeof(struct port_msg);
	struct nlattr *db = find(head, len, 1), *ent, *info;
	int r1, r2;
	if (!db)
		return 0;
	nla_for_each_nested(ent, db, r1) nla_for_each_nested(info, ent, r2) print_member(info, prefix);
	return 0;
}

static const unsigned char mac_h[6] = {0x02, 0, 0, 0, 0x0c, 0x05};
static const unsigned char g1[4] = {239, 1, 1, 1};
static const unsigned char g2[4] = {239, 1, 1, 2};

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

// An IGMPv3 report with one MODE_IS_INCLUDE {10.0.0.9} record for 239.1.1.2, from the far end of tp4.
static void send_report(const char *dev)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_ALL));
	struct sockaddr_ll sll = {0};
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(ETH_ALL);
	sll.sll_index = ifindex(dev);
	check(fd >= 0 && bind(fd, (struct sockaddr *)&sll, sizeof(sll)) == 0, "packet socket");
	unsigned char f[14 + 24 + 20];
	memset(f, 0, sizeof(f));
	const unsigned char dst[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x16};
	memcpy(f, dst, 6);
	memcpy(f + 6, mac_h, 6);
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = 0x46;
	ip[1] = 0xc0;
	ip[3] = 24 + 20;
	ip[8] = 1;
	ip[9] = 2;
	ip[12] = 10;
	ip[15] = 5;
	ip[16] = 224;
	ip[19] = 22;
	ip[20] = 0x94;
	ip[21] = 0x04;
	uint16_t c = csum(ip, 24);
	ip[10] = (unsigned char)(c >> 8);
	ip[11] = (unsigned char)c;
	unsigned char *r = ip + 24;
	r[0] = 0x22;
	r[7] = 1;
	r[8] = 1;
	r[11] = 1;
	memcpy(r + 12, g2, 4);
	r[16] = 10;
	r[19] = 9;
	c = csum(r, 20);
	r[2] = (unsigned char)(c >> 8);
	r[3] = (unsigned char)c;
	check(sendto(fd, f, sizeof(f), 0, 0, 0) == (long)sizeof(f), "send report");
	close(fd);
}

int main(void)
{
	nl = nl_open(NETLINK_ROUTE, 0);
	check(nl >= 0, "routing socket");
	check(link_request(0, "br0", "bridge", 0) == 0, "create br0");
	int br = ifindex("br0");
	tp2 = ifindex("tp2");
	tp4 = ifindex("tp4");
	check(link_request(ifindex("tp0"), 0, 0, br) == 0, "tp0 master");
	check(link_request(tp2, 0, 0, br) == 0, "tp2 master");
	check(link_request(tp4, 0, 0, br) == 0, "tp4 master");
	check(file_put("/sys/class/net/br0/bridge/multicast_igmp_version", "3") > 0, "igmp version");
	up("tp0");
	up("tp1");
	up("tp2");
	up("tp3");
	up("tp4");
	up("tp5");
	up("br0");
	settle(100);

	check(mdb_request(RTM_NEWMDB, br, tp2, g1) == 0, "add 239.1.1.1 on tp2");
	send_report("tp5");
	settle(200);

	struct nl_request req;
	struct port_msg bpm = {0};
	bpm.family = FAMILY_BRIDGE;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETMDB, NLM_F_IS_REQUEST | NLM_F_DUMP, seq++);
	nl_request_put(&req, &bpm, sizeof(bpm));
	int err = transact(&req, members, (void *)"");
	if (err)
		printf("mdb: dump %d\n", err);
	check(err == 0, "dump");
	for (int i = 0; i < dumped; i++)
		for (int j = i + 1; j < dumped; j++)
			if (strcmp(dump_lines[j], dump_lines[i]) < 0) {
				char t[96];
				memcpy(t, dump_lines[i], sizeof(t));
				memcpy(dump_lines[i], dump_lines[j], sizeof(t));
				memcpy(dump_lines[j], t, sizeof(t));
			}
	for (int i = 0; i < dumped; i++)
		printf("%s\n", dump_lines[i]);

	int listener = nl_open(NETLINK_ROUTE, 1u << (MDB_GROUP - 1));
	check(listener >= 0, "group socket");
	check(mdb_request(RTM_DELMDB, br, tp2, g1) == 0, "delete 239.1.1.1 on tp2");
	int heard = 0;
	for (int i = 0; i < 100 && !heard; i++) {
		static unsigned char buf[4096];
		long len = recvfrom(listener, buf, sizeof(buf), MSG_DONTWAIT, 0, 0);
		if (len <= 0) {
			settle(10);
			continue;
		}
		for (long off = 0; off + (long)sizeof(struct nlmsghdr) <= len;) {
			struct nlmsghdr *m = (struct nlmsghdr *)(buf + off);
			if (m->nlmsg_len < sizeof(*m) || off + (long)m->nlmsg_len > len)
				break;
			if (m->nlmsg_type == RTM_DELMDB) {
				members(m, (void *)"RTM_DELMDB ");
				heard = 1;
			}
			off += (long)((m->nlmsg_len + 3u) & ~3u);
		}
	}
	check(heard, "deletion heard on the group");
	if (!failed)
		printf("mdb: ok\n");
	return failed;
}
