// Bridge messages from user mode: creates an unnamed "zt" device, finds it
// in a family-7 link dump with its port flags (one byte attribute each in
// the port information nest) and no bridge mode, then asks for a
// multicast-database entry on it, which it has no operations for, and for
// a bad entry, whose reason comes back in the extended acknowledgement.
// Prints "bridge-msgs: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Drives one route netlink socket through a fixed series of requests and compares the answers with
// expected values. A request is built in the shared req_buf and stamped with the current seq; ask
// then sends it and moves seq on, so one request must be asked before the next is built. Callbacks
// such as bridge_link copy what they find into a variable of main, which judges it afterwards.
// Failures are counted and decide the exit status.
#define RTM_LINK_NEW 16
#define RTM_LINK_GET 18
#define RTM_MDB_NEW 84
#define LA_IFNAME 3
#define LA_PROTINFO 12
#define LA_LINKINFO 18
#define LA_AF_SPEC 26
#define LI_KIND 1
#define BRIDGE_SPEC_FLAGS 0
#define BRIDGE_SPEC_MODE 1
#define MDBA_SET_ENTRY 1
#define FAMILY_BRIDGE 7
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11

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

// Copied as raw bytes into the attribute, so the layout is fixed: 8 bytes up to vid, 16 of group,
// then proto at offset 24 and padding to 28. An IPv4 address takes the first four group bytes.
struct mdb_entry {
	uint32_t ifindex;
	uint8_t state, flags;
	uint16_t vid;
	uint8_t group[16];
	uint16_t proto;
	uint8_t pad[2];
};

// Port flag bits in the order their attributes (types 4 on) come.
static const struct {
	uint32_t flag;
	uint16_t type;
} port_flags[] = {
	{1u << 0, 4}, {1u << 1, 5}, {1u << 3, 7}, {1u << 2, 6}, {1u << 5, 8}, {1u << 9, 11},
	{1u << 6, 9}, {1u << 8, 10}, {1u << 11, 27}, {1u << 14, 30}, {1u << 24, 45},
};

static unsigned char req_buf[512];
static int failures;
static uint32_t seq = 1;

static void fail(const char *what, long got)
{
	printf("bridge-msgs: %s: %ld\n", what, got);
	failures++;
}

// A caller that passes text must give room for the whole of reply.error_text, since the copy takes
// that full size however short the message is.
static int ask(int fd, struct nl_request *req, nl_reply_fn fn, void *arg, char *text)
{
	struct nl_reply reply;

	nl_reply_init(&reply, seq++, fn, arg);
	int err = nl_transact(fd, req, &reply);
	if (text)
		memcpy(text, reply.error_text, sizeof(reply.error_text));
	return err;
}

// The caller sets index before the dump and zeroes the rest. If the device never turns up, family
// stays 0 and the check in main fails.
struct seen {
	int index;
	int family;
	int self;     // BRIDGE_SPEC_FLAGS read 2
	int mode;     // a BRIDGE_SPEC_MODE was there
	int in_order; // the port attributes came in the writer's order
	int count;
	uint32_t flags;
};

static int bridge_link(const struct nlmsghdr *m, void *arg)
{
	struct seen *s = arg;
	const struct ifinfo *ifi = nlmsg_data(m);
	const struct nlattr *a, *n;
	int rem, nrem;

	if (m->nlmsg_type != RTM_LINK_NEW)
		return -74;
	// The dump covers other devices too; they are passed over without an error.
	if (ifi->index != s->index)
		return 0;
	s->family = ifi->family;
	nla_for_each(a, (const char *)ifi + NLMSG_ALIGN(sizeof(*ifi)), nlmsg_payload_len(m) - (int)NLMSG_ALIGN(sizeof(*ifi)),
		     rem) {
		if (nla_type(a) == LA_AF_SPEC) {
			nla_for_each(n, nla_data(a), nla_len(a), nrem) {
				if (nla_type(n) == BRIDGE_SPEC_FLAGS && nla_get_u16(n) == 2)
					s->self = 1;
				if (nla_type(n) == BRIDGE_SPEC_MODE)
					s->mode = 1;
			}
		} else if (nla_type(a) == LA_PROTINFO) {
			s->in_order = 1;
			nla_for_each(n, nla_data(a), nla_len(a), nrem) {
				// The running count is also the expected table position, so the third attribute
				// must have type 7 and the fourth type 6. Testing count against 11 first keeps a
				// twelfth attribute from reading past the table; it clears in_order instead.
				if (s->count >= 11 || nla_type(n) != port_flags[s->count].type || nla_len(n) != 1)
					s->in_order = 0;
				else if (nla_get_u8(n))
					s->flags |= port_flags[s->count].flag;
				// Counted even when the attribute was wrong, so that main can tell a short nest,
				// which leaves in_order at 1, from a complete one.
				s->count++;
			}
		}
	}
	return 0;
}

static int mdb_add(int fd, const struct mdb_entry *e, int ifindex, char *text)
{
	struct nl_request req;
	struct port_msg pm = {FAMILY_BRIDGE, {0, 0, 0}, (uint32_t)ifindex};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_MDB_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &pm, sizeof(pm));
	nl_attr_put(&req, MDBA_SET_ENTRY, e, sizeof(*e));
	return ask(fd, &req, 0, 0, text);
}

static int link_index(const struct nlmsghdr *m, void *arg)
{
	if (m->nlmsg_type != RTM_LINK_NEW)
		return -74;
	*(int *)arg = ((const struct ifinfo *)nlmsg_data(m))->index;
	return 0;
}

int main(void)
{
	int fd = nl_open(NETLINK_ROUTE, 0), one = 1, err, index = 0;
	struct nl_request req;
	struct ifinfo ifi = {0};
	static char text[80];

	if (fd < 0) {
		fail("socket", fd);
		return 1;
	}
	// The two comparisons of error text further down depend on this option.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	// Index 0 and no name attribute leave the choice of name to the kernel; the lookup below
	// expects zt0.
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_EXCL, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	struct nlattr *nest = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "zt");
	nl_nest_end(&req, nest);
	err = ask(fd, &req, 0, 0, 0);
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "zt0");
	if (!err)
		err = ask(fd, &req, link_index, &index, 0);
	if (err || index <= 0) {
		fail("create zt0", err ? err : index);
		return 1;
	}

	struct seen s = {0};
	s.index = index;
	// Only the family changes; index stays 0, so the dump is not narrowed to zt0 and bridge_link
	// does the selecting.
	ifi.family = FAMILY_BRIDGE;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	err = ask(fd, &req, bridge_link, &s, 0);
	if (!err && s.family == FAMILY_BRIDGE && s.self && s.in_order && s.count == 11)
		printf("bridge-msgs: dump zt0 family 7 self, port flags 0x%x in %d attributes, %s\n", s.flags,
		       s.count, s.mode ? "a mode" : "no mode");
	else
		fail("family-7 dump", err ? err : s.count);
	// 0x205 is bits 0, 2 and 9 (1 + 4 + 512), which the table ties to attribute types 4, 6 and 11.
	if (s.flags != 0x205 || s.mode)
		failures++;

	struct mdb_entry e = {0};
	e.ifindex = (uint32_t)index;
	e.proto = 0x0800; // big-endian machine: network order as is
	e.group[0] = 239, e.group[1] = 1, e.group[2] = 1, e.group[3] = 1;
	err = mdb_add(fd, &e, index, text);
	printf("bridge-msgs: mdb add on zt0 %d %s\n", err, text);
	if (err != -95 || strcmp(text, "Device does not support MDB operations"))
		failures++;

	// The rest of the entry is kept. The device still lacks the operations, so expecting -22 here
	// rather than -95 means that the group address is judged first.
	e.group[0] = 10, e.group[1] = 0, e.group[2] = 0, e.group[3] = 1;
	err = mdb_add(fd, &e, index, text);
	printf("bridge-msgs: mdb add of 10.0.0.1 %d %s\n", err, text);
	if (err != -22 || strcmp(text, "IPv4 entry group address is not multicast or 0.0.0.0"))
		failures++;

	close(fd);
	if (failures)
		return 1;
	printf("bridge-msgs: ok\n");
	return 0;
}
