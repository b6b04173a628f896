// Generic netlink from user mode: resolves "nlctrl" and prints its id,
// version, commands and group; reads the attribute policy of its
// get-family command; resolves the image's "genl_probe" family, sends it
// one acknowledged request of sequence 4242 and asks it how many copies of
// that exchange its tap saw; then prints its own line of /proc/net/netlink.
// Prints "genl: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/genetlink.h"

// Sends generic netlink requests one after another over a single socket and checks what the
// callbacks extract from the answers. start lays the two headers into the shared req_buf, the
// caller appends attributes, and nl_transact sends the result and hands answers to a callback. The
// order matters: the family id resolved by name addresses the later requests, and the exchange of
// sequence 4242 must be over before its copies are asked for. A failed step is counted and the run
// goes on, except when the socket cannot be opened.
#define O_RDONLY 0
#define PROBE_SEQ 4242

static unsigned char req_buf[512];
static char text[16384];
static int failures;

static void fail(const char *what, long got)
{
	printf("genl: %s: %ld\n", what, got);
	failures++;
}

// Leaves the request open for more attributes. As req_buf is shared, starting another request
// overwrites the previous one.
static void start(struct nl_request *req, uint16_t type, uint16_t flags, uint32_t seq, uint8_t cmd)
{
	struct genlmsghdr g = {cmd, 1, 0};

	nl_request_init(req, req_buf, sizeof(req_buf), type, flags, seq);
	nl_request_put(req, &g, sizeof(g));
}

// 20 is the 16-byte netlink header plus the 4-byte generic header, so a message of length 20 has
// no attributes.
static const struct nlattr *attrs_of(const struct nlmsghdr *m) { return (const struct nlattr *)((const char *)m + 20); }
static int attrs_len(const struct nlmsghdr *m) { return (int)m->nlmsg_len - 20; }

struct family_answer {
	int id;
	int version;
};

// Serves both lookups, but prints details for nlctrl alone. An attribute that is absent leaves its
// field as the caller set it, so main starts from zeros, which pass neither of its id checks.
static int on_family(const struct nlmsghdr *m, void *arg)
{
	struct family_answer *a = arg;
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)))
		return -1;
	if (tb[NLCTRL_ATTR_FAMILY_ID])
		a->id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	if (tb[NLCTRL_ATTR_VERSION])
		a->version = (int)nla_get_u32(tb[NLCTRL_ATTR_VERSION]);
	if (a->id != GENL_CTRL_ID)
		return 0;
	printf("genl: nlctrl id %d version %d\n", a->id, a->version);
	if (tb[NLCTRL_ATTR_OPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_OPS], rem) {
			// One slot more than the highest type, because the table is indexed by attribute type
			// and slot 0 goes unused.
			const struct nlattr *op[3];
			if (!nla_index(op, 2, nla_data(pos), nla_len(pos)) && op[1] && op[2])
				printf("genl: op %u flags 0x%x\n", nla_get_u32(op[1]), nla_get_u32(op[2]));
		}
	}
	if (tb[NLCTRL_ATTR_MCAST_GROUPS]) {
		nla_for_each_nested(pos, tb[NLCTRL_ATTR_MCAST_GROUPS], rem) {
			const struct nlattr *g[3];
			if (!nla_index(g, 2, nla_data(pos), nla_len(pos)) && g[1] && g[2])
				printf("genl: group %s %u\n", (const char *)nla_data(g[1]), nla_get_u32(g[2]));
		}
	}
	return 0;
}

static int resolve(int fd, const char *name, struct family_answer *a)
{
	struct nl_request req;
	struct nl_reply reply;

	start(&req, GENL_CTRL_ID, NLM_F_IS_REQUEST, 1, NLCTRL_CMD_GETFAMILY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, name);
	nl_reply_init(&reply, 1, on_family, a);
	return nl_transact(fd, &req, &reply);
}

// One attribute description of a policy dump: "genl: policy I attr T type C ..." with its limits.
static int on_policy(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[NLCTRL_ATTR_HIGHEST + 1];
	const struct nlattr *idx, *attr, *d;
	int rem;

	(void)arg;
	// A policy dump may also hold messages without a policy attribute; these are skipped, not
	// treated as errors.
	if (nla_index(tb, NLCTRL_ATTR_HIGHEST, attrs_of(m), attrs_len(m)) || !tb[NLCTRL_ATTR_POLICY])
		return 0;
	// Two nested levels carry numbers in their types: the outer type is the policy index, the
	// inner one the attribute being described. The limits lie inside the inner one.
	idx = nla_data(tb[NLCTRL_ATTR_POLICY]);
	attr = nla_data(idx);
	char line[160];
	int n = snprintf(line, sizeof(line), "genl: policy %d attr %d", nla_type(idx), nla_type(attr));
	// n is the length so far, so each piece overwrites the previous terminator. With one of each
	// kind the line reaches at most 114 of the 160 characters.
	nla_for_each_nested(d, attr, rem) {
		switch (nla_type(d)) {
		case NLPOL_ATTR_TYPE:
			n += snprintf(line + n, sizeof(line) - n, " type %u", nla_get_u32(d));
			break;
		case NLPOL_ATTR_MIN_U:
			n += snprintf(line + n, sizeof(line) - n, " min %llu", (unsigned long long)nla_get_u64(d));
			break;
		case NLPOL_ATTR_MAX_U:
			n += snprintf(line + n, sizeof(line) - n, " max %llu", (unsigned long long)nla_get_u64(d));
			break;
		case NLPOL_ATTR_MAX_LEN:
			n += snprintf(line + n, sizeof(line) - n, " max_len %u", nla_get_u32(d));
			break;
		}
	}
	printf("%s\n", line);
	return 0;
}

// Attribute 1 is the number of copies and attribute 2 a mask with bit n set for packet type n. The
// caller gets -1 if there is no count, which cannot pass for a real 0.
static int on_count(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *tb[3];

	if (!nla_index(tb, 2, attrs_of(m), attrs_len(m)) && tb[1] && tb[2])
		printf("genl: tap copies %u of packet types 0x%x\n", nla_get_u32(tb[1]), nla_get_u32(tb[2]));
	*(int *)arg = tb[1] ? (int)nla_get_u32(tb[1]) : -1;
	return 0;
}

static long sys_open(const char *path, int flags) { return syscall(5, path, flags, 0); }

// Prints the line of /proc/net/netlink whose protocol is 16 and port is ours.
static void own_listing(int fd)
{
	struct netlink_sockaddr a;
	socklen_t len = sizeof(a);
	char want[32];
	size_t have = 0;
	long n, pfd;

	if (getsockname(fd, (struct sockaddr *)&a, &len))
		return fail("getsockname", -1);
	// Creates and mounts /proc in case nobody has. The results are ignored because both may
	// already be done; a real failure shows when the file is opened.
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	pfd = sys_open("/proc/net/netlink", O_RDONLY);
	if (pfd < 0)
		return fail("open /proc/net/netlink", pfd);
	while (have < sizeof(text) - 1 && (n = read((int)pfd, text + have, sizeof(text) - 1 - have)) > 0)
		have += (size_t)n;
	close((int)pfd);
	text[have] = '\0';
	// The port is padded to ten characters, so port 42 does not match a line for port 421.
	snprintf(want, sizeof(want), " 16  %-10u ", a.nl_pid);
	for (char *line = text; *line;) {
		// The line end is replaced by a terminator during the search, so that matching and
		// printing stay within one line.
		char *end = line;
		while (*end && *end != '\n')
			end++;
		char saved = *end;
		*end = '\0';
		for (char *p = line; *p; p++) {
			if (!strncmp(p, want, strlen(want))) {
				printf("genl: listed %s\n", line);
				*end = saved;
				return;
			}
		}
		*end = saved;
		// Needs the saved character back in place: with the terminator still there, the loop would
		// end after the first line.
		line = *end ? end + 1 : end;
	}
	fail("own socket not listed, port", a.nl_pid);
}

int main(void)
{
	struct family_answer ctrl = {0, 0}, probe = {0, 0};
	struct nl_request req;
	struct nl_reply reply;
	int fd = nl_open(NETLINK_GENERIC, 0);
	int err, copies = -1;

	if (fd < 0) {
		fail("socket", fd);
		return 1;
	}
	err = resolve(fd, "nlctrl", &ctrl);
	if (err || ctrl.id != GENL_CTRL_ID || ctrl.version != 2)
		fail("nlctrl", err ? err : ctrl.id);

	// Asks for the policy of one command of nlctrl, the same one that resolve uses.
	start(&req, GENL_CTRL_ID, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 2, NLCTRL_CMD_GETPOLICY);
	nl_attr_put_str(&req, NLCTRL_ATTR_FAMILY_NAME, "nlctrl");
	nl_attr_put_u32(&req, NLCTRL_ATTR_OP, NLCTRL_CMD_GETFAMILY);
	nl_reply_init(&reply, 2, on_policy, 0);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("policy dump", err);

	err = resolve(fd, "genl_probe", &probe);
	if (err || probe.id < GENL_FIRST_FREE_ID)
		fail("genl_probe", err ? err : probe.id);
	// The exchange the tap copies: one request and its acknowledgement.
	start(&req, (uint16_t)probe.id, NLM_F_IS_REQUEST, PROBE_SEQ, 2);
	nl_reply_init(&reply, PROBE_SEQ, 0, 0);
	err = nl_transact(fd, &req, &reply);
	if (err)
		fail("probe", err);
	// Sequence 3 keeps this request and its answer out of the count, since the tap counts sequence
	// 4242 alone.
	start(&req, (uint16_t)probe.id, NLM_F_IS_REQUEST, 3, 1);
	nl_reply_init(&reply, 3, on_count, &copies);
	err = nl_transact(fd, &req, &reply);
	if (err || copies != 2)
		fail("tap count", err ? err : copies);

	// Must come before the close, as the port is read from the open socket and its line is looked
	// up in the list.
	own_listing(fd);
	close(fd);
	if (failures)
		return 1;
	printf("genl: ok\n");
	return 0;
}
