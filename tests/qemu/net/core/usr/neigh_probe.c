// Neighbour entries and tables from user mode, over the test image's table
// of 4-byte keys: creates zt0 (the test-only link kind), adds a permanent
// entry on it, gets and dumps it, deletes it and finds it gone; writes 10
// into the "default" directory's "unres_qlen" and reads the byte limit
// back; adds a forwarding-database entry to zt0 itself and finds it in the
// dump. Prints "neigh: ok" when all held.
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_NEWNEIGH 28
#define RTM_DELNEIGH 29
#define RTM_NEIGH_GET 30
#define NA_DST 1
#define NA_LLADDR 2
#define NUD_PERMANENT 0x80
#define NLM_F_CREATE 0x400
#define RTM_LINK_NEW 16
#define RTM_LINK_GET 18
#define LA_IFNAME 3
#define LA_LINKINFO 18
#define LI_KIND 1

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};
#define NTF_SELF 0x02
#define FAMILY_BRIDGE 7

struct neigh_hdr {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint16_t state;
	uint8_t flags, type;
};

static unsigned char req_buf[256];
static int failures;
static uint32_t seq = 1;
static const uint8_t key[4] = {10, 0, 0, 2};
static const uint8_t lladdr[6] = {0x02, 0, 0, 0, 0, 0x09};

static void fail(const char *what, long got)
{
	printf("neigh: %s: %ld\n", what, got);
	failures++;
}

struct seen {
	int count;
	unsigned int state;
	uint8_t last;
};

static int note_entry(const struct nlmsghdr *m, void *arg)
{
	struct seen *s = arg;
	const struct neigh_hdr *h = nlmsg_data(m);
	const struct nlattr *a;
	int rem;

	if (m->nlmsg_type != RTM_NEWNEIGH)
		return -74;
	s->count++;
	s->state = h->state;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*h), nlmsg_payload_len(m) - (int)sizeof(*h), rem) {
		if (nla_type(a) == NA_LLADDR && nla_len(a) == 6)
			s->last = ((const uint8_t *)nla_data(a))[5];
	}
	return 0;
}

static const uint8_t fdb_addr[6] = {0x02, 0, 0, 0, 0, 0x42};

static int note_fdb(const struct nlmsghdr *m, void *arg)
{
	struct seen *s = arg;
	const struct neigh_hdr *h = nlmsg_data(m);
	const struct nlattr *a;
	int rem;

	if (m->nlmsg_type != RTM_NEWNEIGH || h->family != FAMILY_BRIDGE)
		return -74;
	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(*h), nlmsg_payload_len(m) - (int)sizeof(*h), rem) {
		if (nla_type(a) == NA_LLADDR && nla_len(a) == 6 && !memcmp(nla_data(a), fdb_addr, 6))
			s->count++;
	}
	return 0;
}

static int fdb_request(int fd, uint16_t type, uint16_t flags, int ifindex, uint8_t ndm_flags, struct seen *s)
{
	struct nl_request req;
	struct nl_reply reply;
	struct neigh_hdr h = {FAMILY_BRIDGE, 0, 0, ifindex, NUD_PERMANENT, ndm_flags, 0};

	if (flags & NLM_F_DUMP_REQ)
		h.state = 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &h, sizeof(h));
	if (!(flags & NLM_F_DUMP_REQ))
		nl_attr_put(&req, NA_LLADDR, fdb_addr, sizeof(fdb_addr));
	nl_reply_init(&reply, seq++, note_fdb, s);
	return nl_transact(fd, &req, &reply);
}

static int neigh_request(int fd, uint16_t type, uint16_t flags, int ifindex, uint16_t state, bool with_addr,
			 struct seen *s)
{
	struct nl_request req;
	struct nl_reply reply;
	struct neigh_hdr h = {2, 0, 0, ifindex, state, 0, 0};

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &h, sizeof(h));
	if (!(flags & NLM_F_DUMP_REQ))
		nl_attr_put(&req, NA_DST, key, sizeof(key));
	if (with_addr)
		nl_attr_put(&req, NA_LLADDR, lladdr, sizeof(lladdr));
	nl_reply_init(&reply, seq++, note_entry, s);
	return nl_transact(fd, &req, &reply);
}

static int link_index(const struct nlmsghdr *m, void *arg)
{
	if (m->nlmsg_type != RTM_LINK_NEW)
		return -74;
	*(int *)arg = ((const struct ifinfo *)nlmsg_data(m))->index;
	return 0;
}

// Creates an unnamed zt device (it becomes zt0): its index, or the error.
static int create_zt0(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi = {0};
	int index = 0;

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_NEW, NLM_F_IS_REQUEST | NLM_F_CREATE, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	struct nlattr *nest = nl_nest_start(&req, LA_LINKINFO);
	nl_attr_put_str(&req, LI_KIND, "zt");
	nl_nest_end(&req, nest);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (err)
		return err;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_str(&req, LA_IFNAME, "zt0");
	nl_reply_init(&reply, seq++, link_index, &index);
	err = nl_transact(fd, &req, &reply);
	return err ? err : index;
}

int main(int argc, char **argv)
{
	struct seen s;

	(void)argc;
	(void)argv;
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		fail("socket", fd);
		return 1;
	}
	int ifindex = create_zt0(fd);
	printf("neigh: zt0 %s\n", ifindex > 0 ? "created" : "missing");
	if (ifindex <= 0) {
		fail("zt0", ifindex);
		return 1;
	}

	int err = neigh_request(fd, RTM_NEWNEIGH, NLM_F_CREATE, ifindex, NUD_PERMANENT, true, &s);
	printf("neigh: add %d\n", err);
	memset(&s, 0, sizeof(s));
	err = neigh_request(fd, RTM_NEIGH_GET, 0, ifindex, 0, false, &s);
	printf("neigh: get %d, state 0x%x, address ...:%02x\n", err, s.state, s.last);
	if (err || s.state != NUD_PERMANENT || s.last != 0x09)
		failures++;
	memset(&s, 0, sizeof(s));
	err = neigh_request(fd, RTM_NEIGH_GET, NLM_F_DUMP_REQ, 0, 0, false, &s);
	printf("neigh: dump %d, %d entries\n", err, s.count);
	if (err || s.count != 1)
		failures++;
	err = neigh_request(fd, RTM_DELNEIGH, 0, ifindex, 0, false, &s);
	printf("neigh: delete %d\n", err);
	err = neigh_request(fd, RTM_NEIGH_GET, 0, ifindex, 0, false, &s);
	printf("neigh: get after delete %d\n", err);
	if (err != -2)
		failures++;

	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	long n = file_put("/proc/sys/net/ipv4/neigh/default/unres_qlen", "10");
	if (n != 2)
		fail("write unres_qlen", n);
	const char *bytes = file_first_line("/proc/sys/net/ipv4/neigh/default/unres_qlen_bytes");
	printf("neigh: unres_qlen_bytes %s\n", bytes);
	if (strcmp(bytes, "19620"))
		failures++;

	memset(&s, 0, sizeof(s));
	err = fdb_request(fd, RTM_NEWNEIGH, 0, ifindex, NTF_SELF, &s);
	int dumped = fdb_request(fd, RTM_NEIGH_GET, NLM_F_DUMP_REQ, 0, 0, &s);
	printf("neigh: fdb add %d, dump %d, entry listed %d\n", err, dumped, s.count);
	if (err || dumped || s.count != 1)
		failures++;
	close(fd);
	printf("neigh: %s\n", failures ? "FAILED" : "ok");
	return failures ? 1 : 0;
}
