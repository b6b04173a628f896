// Qdiscs from user mode over a routing socket: brings lo up, gives it a
// root fq_codel, dumps it with its settings, replaces it by a head-drop
// FIFO of 2 packets, asks for a kind nobody provides, deletes the root (lo
// falls back to its default) and prints /proc/net/psched. Prints "tcq: ok"
// when all answered as they should.
#include <ulib/file.h>
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Takes lo's root qdisc through a series of changes, and dumps it after the creation, the
// replacement and the deletion to show what is in place. Changes go through qdisc_request and
// dumps through dump_root, whose callback print_root decodes the messages. Both build in the
// shared req_buf and use up one seq number per exchange, so requests must run one after another.
// Most failed steps are counted in failures and don't end the run.
#define RTM_NEWQDISC 36
#define RTM_DELQDISC 37
#define RTM_GETQDISC 38
#define TCA_KIND 1
#define TCA_OPTIONS 2
#define FQ_CODEL_TARGET 1
#define FQ_CODEL_LIMIT 2
#define FQ_CODEL_INTERVAL 3
#define TC_ROOT 0xFFFFFFFFu
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define IFF_UP 0x1

struct tcmsg {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint32_t handle, parent, info;
};
// The header is sent and read as raw bytes, so it must have no padding.
_Static_assert(sizeof(struct tcmsg) == 20, "tcmsg");

struct ifreq {
	char name[16];
	union {
		short flags;
		char pad[16];
	} u;
};

static unsigned char req_buf[512];
static uint32_t seq = 1;
static int failures;

static void lo_up(void)
{
	int fd = socket(1, 2, 0);
	struct ifreq ifr;

	memset(&ifr, 0, sizeof(ifr));
	memcpy(ifr.name, "lo", 2);
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
		printf("tcq: lo flags unreadable\n");
		failures++;
		return;
	}
	// Adds IFF_UP to the flags just read, so the others survive the write.
	ifr.u.flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
		printf("tcq: lo stays down\n");
		failures++;
	}
	close(fd);
}

// Finds the first attribute of a type at one level, or returns 0; nested ones need a second call
// on the nest's contents.
static const struct nlattr *attr_in(const void *head, int len, int type)
{
	const struct nlattr *a;
	int rem;

	nla_for_each(a, head, len, rem) {
		if (nla_type(a) == type)
			return a;
	}
	return 0;
}

// Prints lo's root qdisc from a dump.
static int print_root(const struct nlmsghdr *m, void *arg)
{
	const struct tcmsg *t = nlmsg_data(m);
	const void *attrs = (const char *)t + NLMSG_ALIGN(sizeof(*t));
	int len = nlmsg_payload_len(m) - (int)NLMSG_ALIGN(sizeof(*t));
	int *seen = arg;

	// The dump request names no device, so replies for other devices or for non-root qdiscs are
	// skipped here.
	if (m->nlmsg_type != RTM_NEWQDISC || t->ifindex != 1 || t->parent != TC_ROOT)
		return 0;
	const struct nlattr *kind = attr_in(attrs, len, TCA_KIND);
	const struct nlattr *opts = attr_in(attrs, len, TCA_OPTIONS);
	if (!kind)
		return -74;
	(*seen)++;
	const char *k = nla_data(kind);
	// The options' layout depends on the kind: fq_codel nests attributes, while pfifo_head_drop
	// carries a bare 32-bit limit, read directly from the attribute once its length is known to be
	// at least 4.
	if (!strcmp(k, "fq_codel") && opts) {
		const struct nlattr *target = attr_in(nla_data(opts), nla_len(opts), FQ_CODEL_TARGET);
		const struct nlattr *limit = attr_in(nla_data(opts), nla_len(opts), FQ_CODEL_LIMIT);
		const struct nlattr *interval = attr_in(nla_data(opts), nla_len(opts), FQ_CODEL_INTERVAL);
		if (!target || !limit || !interval)
			return -74;
		// The upper half of the handle is its major number: 0x80010000 prints as 8001.
		printf("tcq: lo root fq_codel %x: target %uus limit %up interval %uus\n", t->handle >> 16,
		       nla_get_u32(target), nla_get_u32(limit), nla_get_u32(interval));
	} else if (!strcmp(k, "pfifo_head_drop") && opts && nla_len(opts) >= 4) {
		printf("tcq: lo root pfifo_head_drop %x: limit %u\n", t->handle >> 16, nla_get_u32(opts));
	} else {
		printf("tcq: lo root %s\n", k);
	}
	return 0;
}

// A null kind or opts leaves that attribute out, as the delete request does. The reply expects the
// same seq the request was stamped with, so seq advances only after both have used it. A non-null
// text needs room for all of error_text.
static int qdisc_request(int fd, uint16_t type, uint16_t flags, const char *kind, const void *opts, size_t opts_len,
			 char *text)
{
	struct nl_request req;
	struct nl_reply reply;
	struct tcmsg t = {0};

	t.ifindex = 1;
	t.parent = TC_ROOT;
	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &t, sizeof(t));
	if (kind)
		nl_attr_put_str(&req, TCA_KIND, kind);
	if (opts)
		nl_attr_put(&req, TCA_OPTIONS, opts, opts_len);
	nl_reply_init(&reply, seq++, 0, 0);
	int err = nl_transact(fd, &req, &reply);
	if (text)
		memcpy(text, reply.error_text, sizeof(reply.error_text));
	return err;
}

static void dump_root(int fd)
{
	struct nl_request req;
	struct nl_reply reply;
	struct tcmsg t = {0};
	int seen = 0;

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_GETQDISC, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq);
	nl_request_put(&req, &t, sizeof(t));
	nl_reply_init(&reply, seq++, print_root, &seen);
	int err = nl_transact(fd, &req, &reply);
	// Finding no root of lo is a failure even when the dump itself succeeds, so after the delete
	// the default qdisc must show up as a root too.
	if (err || seen == 0) {
		printf("tcq: dump %d, %d roots of lo\n", err, seen);
		failures++;
	}
}

int main(void)
{
	char text[80];
	int one = 1;

	lo_up();
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("tcq: socket %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	int err = qdisc_request(fd, RTM_NEWQDISC, NLM_F_CREATE, "fq_codel", 0, 0, text);
	if (err) {
		printf("tcq: fq_codel: %d %s\n", err, text);
		failures++;
	}
	dump_root(fd);

	// Sent as the raw 4 bytes of the options, the form print_root reads back; the next dump should
	// show limit 2.
	uint32_t limit = 2;
	err = qdisc_request(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, "pfifo_head_drop", &limit, sizeof(limit),
			    text);
	if (err) {
		printf("tcq: pfifo_head_drop: %d %s\n", err, text);
		failures++;
	}
	dump_root(fd);

	// Only printed: the outcome doesn't touch failures, so it has to be checked in the output.
	err = qdisc_request(fd, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, "nosuch", 0, 0, text);
	printf("tcq: nosuch: %d %s\n", err, text);

	// Neither kind nor options are sent: device and parent alone name the qdisc to delete.
	err = qdisc_request(fd, RTM_DELQDISC, 0, 0, 0, 0, text);
	if (err) {
		printf("tcq: delete: %d %s\n", err, text);
		failures++;
	}
	dump_root(fd);
	close(fd);

	// A missing line is printed as "(none)" and counted as a failure, while its contents are shown
	// without being checked.
	const char *psched = file_first_line("/proc/net/psched");
	printf("tcq: psched %s\n", psched ? psched : "(none)");
	if (!psched)
		failures++;
	if (failures)
		return 1;
	printf("tcq: ok\n");
	return 0;
}
