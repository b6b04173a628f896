// The ethtool netlink family from user mode: resolves "ethtool" through
// "nlctrl", reads the link-mode string set's count and two names of the
// message classes without a device, asks for the string sets of "lo"
// (which has none of its own) and for set 0 without a device, which is
// refused. Prints "ethnl: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#include "../../../../../include/uapi/ethtool.h"
#include "ethnl_user.h"

static int failures;

static void fail(const char *what, long got)
{
	printf("ethnl: %s: %ld\n", what, got);
	failures++;
}

/* What a string-set reply held: the number of sets, and of one set its count and two names. */
struct sets_seen {
	uint32_t want, first, second;
	int sets;
	uint32_t count;
	char first_name[ETH_GSTRING_LEN], second_name[ETH_GSTRING_LEN];
};

/* A name of at most 31 characters into a field of 32. */
static void copy_name(char *dst, const struct nlattr *a)
{
	size_t n = strlen(nla_data(a));

	if (n > ETH_GSTRING_LEN - 1)
		n = ETH_GSTRING_LEN - 1;
	memcpy(dst, nla_data(a), n);
	dst[n] = '\0';
}

static void take_strings(const struct nlattr *strings, struct sets_seen *s)
{
	const struct nlattr *pos;
	int rem;

	nla_for_each_nested(pos, strings, rem) {
		const struct nlattr *str[ETHTOOL_A_STRING_COUNT];
		uint32_t idx;

		if (nla_index(str, ETHTOOL_A_STRING_COUNT - 1, nla_data(pos), nla_len(pos)) ||
		    !str[ETHTOOL_A_STRING_INDEX] || !str[ETHTOOL_A_STRING_VALUE])
			continue;
		idx = nla_get_u32(str[ETHTOOL_A_STRING_INDEX]);
		if (idx == s->first)
			copy_name(s->first_name, str[ETHTOOL_A_STRING_VALUE]);
		if (idx == s->second)
			copy_name(s->second_name, str[ETHTOOL_A_STRING_VALUE]);
	}
}

static int on_sets(const struct nlmsghdr *m, void *arg)
{
	struct sets_seen *s = arg;
	const struct nlattr *tb[ETHTOOL_A_STRSET_MAX + 1];
	const struct nlattr *pos;
	int rem;

	if (nla_index(tb, ETHTOOL_A_STRSET_MAX, ethnl_attrs_of(m), ethnl_attrs_len(m)) || !tb[ETHTOOL_A_STRSET_STRINGSETS])
		return -74;
	nla_for_each_nested(pos, tb[ETHTOOL_A_STRSET_STRINGSETS], rem) {
		const struct nlattr *set[ETHTOOL_A_STRINGSET_MAX + 1];

		if (nla_index(set, ETHTOOL_A_STRINGSET_MAX, nla_data(pos), nla_len(pos)) || !set[ETHTOOL_A_STRINGSET_ID] ||
		    !set[ETHTOOL_A_STRINGSET_COUNT])
			return -74;
		s->sets++;
		if (nla_get_u32(set[ETHTOOL_A_STRINGSET_ID]) != s->want)
			continue;
		s->count = nla_get_u32(set[ETHTOOL_A_STRINGSET_COUNT]);
		if (set[ETHTOOL_A_STRINGSET_STRINGS])
			take_strings(set[ETHTOOL_A_STRINGSET_STRINGS], s);
	}
	return 0;
}

/* A string-set request of the family: for a device (or none) and one set (or, with id < 0, all). */
static int ask_sets(int fd, int family, const char *devname, int id, struct sets_seen *s)
{
	struct nl_request req;
	struct nl_reply reply;
	struct nlattr *hdr, *list, *one;

	ethnl_start(&req, (uint16_t)family, ETHNL_REQ_STRSET_GET);
	hdr = nl_nest_start(&req, ETHTOOL_A_STRSET_HEADER);
	if (devname)
		nl_attr_put_str(&req, ETHTOOL_A_HEADER_DEV_NAME, devname);
	nl_nest_end(&req, hdr);
	if (id >= 0) {
		list = nl_nest_start(&req, ETHTOOL_A_STRSET_STRINGSETS);
		one = nl_nest_start(&req, ETHTOOL_A_STRINGSETS_STRINGSET);
		nl_attr_put_u32(&req, ETHTOOL_A_STRINGSET_ID, (uint32_t)id);
		nl_nest_end(&req, one);
		nl_nest_end(&req, list);
	}
	nl_reply_init(&reply, ethnl_seq, on_sets, s);
	return nl_transact(fd, &req, &reply);
}

int main(void)
{
	struct ethnl_family fam;
	struct sets_seen s;
	int family, err;
	int fd = nl_open(NETLINK_GENERIC, 0);

	if (fd < 0) {
		fail("socket", fd);
		return 1;
	}
	err = ethnl_resolve(fd, &fam);
	if (err)
		fail("resolve", err);
	else
		printf("ethnl: family %s\n", fam.name);
	family = fam.id;

	memset(&s, 0, sizeof(s));
	s.want = ETH_SS_LINK_MODES;
	err = ask_sets(fd, family, 0, ETH_SS_LINK_MODES, &s);
	if (err || s.sets != 1)
		fail("set 9", err ? err : s.sets);
	printf("ethnl: set 9 count %u\n", s.count);

	memset(&s, 0, sizeof(s));
	s.want = ETH_SS_MSG_CLASSES;
	s.second = 14;
	err = ask_sets(fd, family, 0, ETH_SS_MSG_CLASSES, &s);
	if (err || s.count != 15)
		fail("set 10", err ? err : (long)s.count);
	printf("ethnl: set 10 0 %s 14 %s\n", s.first_name, s.second_name);

	memset(&s, 0, sizeof(s));
	s.want = ~0u;
	err = ask_sets(fd, family, "lo", -1, &s);
	if (err)
		fail("lo", err);
	printf("ethnl: lo sets %d\n", s.sets);

	memset(&s, 0, sizeof(s));
	err = ask_sets(fd, family, 0, ETH_SS_TEST, &s);
	printf("ethnl: set 0 nodev %d\n", err);
	if (err != -22)
		failures++;

	close(fd);
	if (failures)
		return 1;
	printf("ethnl: ok\n");
	return 0;
}
