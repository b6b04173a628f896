// Policy rules from user mode, on the test-only rule family of the network
// test images (family 99, default rules 0, 32766 and 32767): with the
// family's group joined, adds a rule without a priority and prints the one
// it got, adds it again exclusively, dumps the rules, deletes by priority
// and reads the two notifications. Prints "rules: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_NEWRULE 32
#define RTM_DELRULE 33
#define RTM_GETRULE 34
#define RA_PRIORITY 6
#define RA_TABLE 15
#define FAMILY 99
#define GROUP 8
#define NLM_F_EXCL 0x200

struct rule_hdr {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};

static unsigned char req_buf[256];
static unsigned char rx_buf[8192];
static int failures;
static uint32_t seq = 1;

static void fail(const char *what, long got)
{
	printf("rules: %s: %ld\n", what, got);
	failures++;
}

static uint32_t priority_of(const struct nlmsghdr *m)
{
	const struct nlattr *a;
	int rem;

	nla_for_each(a, (const char *)nlmsg_data(m) + sizeof(struct rule_hdr),
		     nlmsg_payload_len(m) - (int)sizeof(struct rule_hdr), rem) {
		if (nla_type(a) == RA_PRIORITY)
			return nla_get_u32(a);
	}
	return 0;
}

static int request(int fd, uint16_t type, uint16_t flags, long prio, nl_reply_fn fn, void *arg)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rule_hdr h = {0};

	h.family = FAMILY;
	h.action = type == RTM_NEWRULE ? 1 : 0;
	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &h, sizeof(h));
	if (type == RTM_NEWRULE)
		nl_attr_put_u32(&req, RA_TABLE, 10);
	if (prio >= 0)
		nl_attr_put_u32(&req, RA_PRIORITY, (uint32_t)prio);
	nl_reply_init(&reply, seq++, fn, arg);
	return nl_transact(fd, &req, &reply);
}

static char listing[128];

static int list_rule(const struct nlmsghdr *m, void *arg)
{
	int *n = arg;
	size_t len = strlen(listing);

	if (m->nlmsg_type != RTM_NEWRULE)
		return -74;
	snprintf(listing + len, sizeof(listing) - len, " %u", (unsigned)priority_of(m));
	(*n)++;
	return 0;
}

// The next notification of the family's group within five seconds: its type, with the rule's priority.
static int next_note(int fd, uint32_t *prio)
{
	struct pollfd p = {fd, POLLIN, 0};

	if (poll(&p, 1, 5000) != 1)
		return -110;
	long n = recv(fd, rx_buf, sizeof(rx_buf), 0);
	if (n < (long)sizeof(struct nlmsghdr))
		return (int)n;
	const struct nlmsghdr *m = (const struct nlmsghdr *)rx_buf;
	*prio = priority_of(m);
	return m->nlmsg_type;
}

int main(void)
{
	int fd = nl_open(NETLINK_ROUTE, 0), mon = nl_open(NETLINK_ROUTE, 1u << (GROUP - 1)), n = 0;
	uint32_t prio = 0;

	if (fd < 0 || mon < 0) {
		fail("socket", fd < 0 ? fd : mon);
		return 1;
	}
	int err = request(fd, RTM_NEWRULE, 0, -1, 0, 0);
	if (!err && next_note(mon, &prio) == RTM_NEWRULE)
		printf("rules: added priority %u\n", (unsigned)prio);
	else
		fail("add", err);
	uint32_t added = prio;
	err = request(fd, RTM_NEWRULE, NLM_F_EXCL, added, 0, 0);
	printf("rules: exclusive again %d\n", err);
	if (err != -17)
		failures++;
	err = request(fd, RTM_GETRULE, NLM_F_DUMP_REQ, -1, list_rule, &n);
	if (!err)
		printf("rules: dump %d rules:%s\n", n, listing);
	else
		fail("dump", err);
	err = request(fd, RTM_DELRULE, 0, added, 0, 0);
	if (!err && next_note(mon, &prio) == RTM_DELRULE && prio == added)
		printf("rules: deleted %u, notified\n", (unsigned)prio);
	else
		fail("delete", err);
	close(fd);
	close(mon);
	if (failures)
		return 1;
	printf("rules: ok\n");
	return 0;
}
