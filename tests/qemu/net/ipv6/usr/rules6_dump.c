// IPv6 policy rules from user mode: a dump of the family-10 rules over
// routing netlink prints each rule's priority and table, then
// "rules6: ok" when the namespace holds exactly the two default rules.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_NEWRULE 32
#define RTM_GETRULE 34
#define RA_PRIORITY 6
#define RA_TABLE 15
#define FAMILY_INET6 10

struct rule_hdr {
	uint8_t family, dst_len, src_len, tos, table, res1, res2, action;
	uint32_t flags;
};

static unsigned char req_buf[128];
static int rules, defaults;

static int show_rule(const struct nlmsghdr *m, void *arg)
{
	const struct rule_hdr *h = nlmsg_data(m);
	const struct nlattr *a;
	uint32_t prio = 0, table = 0;
	int rem;

	(void)arg;
	if (m->nlmsg_type != RTM_NEWRULE || h->family != FAMILY_INET6)
		return -74;
	table = h->table;
	nla_for_each(a, (const char *)h + sizeof(*h), nlmsg_payload_len(m) - (int)sizeof(*h), rem) {
		if (nla_type(a) == RA_PRIORITY)
			prio = nla_get_u32(a);
		else if (nla_type(a) == RA_TABLE)
			table = nla_get_u32(a);
	}
	printf("rules6: rule %u table %u\n", (unsigned)prio, (unsigned)table);
	rules++;
	if ((prio == 0 && table == 255) || (prio == 32766 && table == 254))
		defaults++;
	return 0;
}

int main(void)
{
	struct nl_request req;
	struct nl_reply reply;
	struct rule_hdr h = {0};
	int fd = nl_open(NETLINK_ROUTE, 0);

	if (fd < 0) {
		printf("rules6: socket %d\n", fd);
		return 1;
	}
	h.family = FAMILY_INET6;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETRULE, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 1);
	nl_request_put(&req, &h, sizeof(h));
	nl_reply_init(&reply, 1, show_rule, 0);
	int err = nl_transact(fd, &req, &reply);
	close(fd);
	if (err) {
		printf("rules6: dump %d\n", err);
		return 1;
	}
	if (rules != 2 || defaults != 2) {
		printf("rules6: %d rules, %d defaults\n", rules, defaults);
		return 1;
	}
	printf("rules6: ok\n");
	return 0;
}
