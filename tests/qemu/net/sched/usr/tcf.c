// Filters and chains from user mode over a routing socket: lo gets a root
// fq_codel and, on chain 0, a filter of the image's test kind "tcmark"
// (automatic priority) whose action drops packets of mark 1; chain 7 is
// made and the chains are listed; 10 frames with mark 1 and 10 without
// leave through lo, then the filter's counts are read back from a dump;
// a kind nobody provides is refused with its text.
#include <ulib/byteorder.h>
#include <ulib/netlink.h>
#include <ulib/packet.h>
#include <ulib/print.h>
#include <ulib/socket.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>
#include "../../../../../include/uapi/sockios.h"

// Builds each request with tc_start in one shared buffer, adds attributes, then sends it with ask,
// which feeds the replies to a callback that fills a struct or number owned by main. The steps
// depend on each other: the filter needs the qdisc, and the counts mean something only after the
// frames have left. Failed steps mostly add to failures and the run goes on, so one run reports as
// much as it can; the total decides the exit status.
#define RTM_NEWQDISC 36
#define RTM_NEWTFILTER 44
#define RTM_GETTFILTER 46
#define RTM_NEWCHAIN 100
#define RTM_GETCHAIN 102
#define TCA_KIND 1
#define TCA_OPTIONS 2
#define TCA_CHAIN 11
#define TCA_ACT_KIND 1
#define TCA_ACT_OPTIONS 2
#define TVERD_VERDICT 2
#define TC_ACT_SHOT 2
#define TCMARK_MARK 1
#define TCMARK_ACT 2
#define TCMARK_HITS 3
#define TCMARK_DROPS 4
#define TC_ROOT 0xFFFFFFFFu
#define PROTO_ALL 0x0003
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define SOL_SOCKET 1
#define SO_MARK 36
#define AF_PACKET 17
#define SOCK_RAW 3
#define IFF_UP 0x1

struct tcmsg {
	uint8_t family, pad1;
	uint16_t pad2;
	int32_t ifindex;
	uint32_t handle, parent, info;
};
// The struct goes onto the wire as it stands, so its size must be exact: 1 + 1 + 2 + 4 + 3 * 4 =
// 20 bytes, without padding.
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
	// Two bytes are enough because the memset above has already put the terminator after them.
	memcpy(ifr.name, "lo", 2);
	if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) < 0) {
		printf("tcf: lo flags unreadable\n");
		failures++;
		return;
	}
	// The flags were read first so that setting IFF_UP keeps the others as they are.
	ifr.u.flags |= IFF_UP;
	if (ioctl(fd, SIOCSIFFLAGS, &ifr) < 0) {
		printf("tcf: lo stays down\n");
		failures++;
	}
	close(fd);
}

// Returns the first attribute of that type at this level, or 0 when there is none. It doesn't
// descend: to search a nest, pass the nest's nla_data and nla_len, as read_counts does.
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

// Attributes follow the fixed header, at payload offset 20; *len gets what remains of the payload
// after it.
static const void *tc_attrs(const struct nlmsghdr *m, int *len)
{
	*len = nlmsg_payload_len(m) - (int)NLMSG_ALIGN(sizeof(struct tcmsg));
	return (const char *)nlmsg_data(m) + NLMSG_ALIGN(sizeof(struct tcmsg));
}

// Stamps the request with the current seq but leaves advancing it to ask. Follow each tc_start
// with its ask before starting another, since both the number and req_buf are shared.
static void tc_start(struct nl_request *req, uint16_t type, uint16_t flags, uint32_t parent, uint32_t info)
{
	struct tcmsg t = {0};

	t.ifindex = 1;
	t.parent = parent;
	t.info = info;
	nl_request_init(req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(req, &t, sizeof(t));
}

// Expects replies under the number tc_start used, then moves seq on. A non-null text must have
// room for the whole error_text array, as the copy goes by that array's size.
static int ask(struct nl_request *req, nl_reply_fn fn, void *arg, char *text, int fd)
{
	struct nl_reply reply;

	nl_reply_init(&reply, seq++, fn, arg);
	int err = nl_transact(fd, req, &reply);
	if (text)
		memcpy(text, reply.error_text, sizeof(reply.error_text));
	return err;
}

// The upper 16 bits of info hold the priority and the lower 16 the protocol, so info 0x00050300
// gives priority 5.
static int echoed_prio(const struct nlmsghdr *m, void *arg)
{
	if (m->nlmsg_type == RTM_NEWTFILTER)
		*(uint32_t *)arg = ((const struct tcmsg *)nlmsg_data(m))->info >> 16;
	return 0;
}

// Holds at most 8 chain indexes; collect_chain ignores further ones.
struct chain_list {
	int n;
	uint32_t index[8];
};

static int collect_chain(const struct nlmsghdr *m, void *arg)
{
	struct chain_list *l = arg;
	int len;
	const void *attrs = tc_attrs(m, &len);
	const struct nlattr *c = attr_in(attrs, len, TCA_CHAIN);

	if (m->nlmsg_type == RTM_NEWCHAIN && c && l->n < 8)
		l->index[l->n++] = nla_get_u32(c);
	return 0;
}

struct filter_counts {
	int found;
	uint32_t prio, hits, drops;
};

static int read_counts(const struct nlmsghdr *m, void *arg)
{
	struct filter_counts *fc = arg;
	const struct tcmsg *t = nlmsg_data(m);
	int len;
	const void *attrs = tc_attrs(m, &len);
	const struct nlattr *opts = attr_in(attrs, len, TCA_OPTIONS);

	// tcmark_dump gives its element handle 1; messages with another handle or without options are
	// passed over, not treated as errors.
	if (m->nlmsg_type != RTM_NEWTFILTER || t->handle != 1 || !opts)
		return 0;
	const struct nlattr *hits = attr_in(nla_data(opts), nla_len(opts), TCMARK_HITS);
	const struct nlattr *drops = attr_in(nla_data(opts), nla_len(opts), TCMARK_DROPS);
	if (!hits || !drops)
		return -74;
	// Counts matches rather than setting a flag, so that main can tell exactly one filter from
	// several.
	fc->found++;
	fc->prio = t->info >> 16;
	fc->hits = nla_get_u32(hits);
	fc->drops = nla_get_u32(drops);
	return 0;
}

// An IPv4/UDP frame to 127.0.0.1 port 9 out of lo, with the mark when given.
static void send_frames(int count, int mark)
{
	int fd = socket(AF_PACKET, SOCK_RAW, htons(0x0800));
	struct sockaddr_ll sll = {0};
	unsigned char f[14 + 20 + 8 + 4] = {0};

	if (fd < 0) {
		printf("tcf: packet socket %d\n", fd);
		failures++;
		return;
	}
	// Mark 0 leaves the socket's mark untouched, so those frames don't match the filter's mark 1.
	if (mark && setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) {
		printf("tcf: mark refused\n");
		failures++;
	}
	f[12] = 0x08;
	unsigned char *ip = f + 14;
	ip[0] = 0x45;
	// Total length without the Ethernet header: 46 - 14 = 32. It fits the low byte, so ip[2] stays
	// 0.
	ip[3] = sizeof(f) - 14;
	ip[8] = 64;
	ip[9] = 17;
	ip[12] = ip[16] = 127;
	ip[15] = ip[19] = 1;
	// The header checksum is summed while its own field is still 0. Here the words add up to
	// 0x18333, folding the carry gives 0x8334, and the complement 0x7CCB is stored high byte
	// first.
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
	sum = (sum & 0xFFFF) + (sum >> 16);
	sum = ~(sum + (sum >> 16)) & 0xFFFF;
	ip[10] = (unsigned char)(sum >> 8);
	ip[11] = (unsigned char)sum;
	unsigned char *udp = ip + 20;
	udp[1] = 0x35;
	udp[3] = 9;
	// The UDP length covers 8 header bytes and 4 of payload, "tcf" with its terminator. The UDP
	// checksum stays 0, which IPv4 takes as not computed.
	udp[5] = 12;
	memcpy(udp + 8, "tcf", 4);
	sll.sll_family = AF_PACKET;
	sll.sll_proto = htons(0x0800);
	sll.sll_index = 1;
	sll.sll_addrlen = 6;
	for (int i = 0; i < count; i++)
		if (sendto(fd, f, sizeof(f), 0, (struct sockaddr *)&sll, sizeof(sll)) != (long)sizeof(f)) {
			printf("tcf: send %d failed\n", i);
			failures++;
		}
	close(fd);
}

int main(void)
{
	struct nl_request req;
	char text[80];
	int one = 1;

	lo_up();
	int fd = nl_open(NETLINK_ROUTE, 0);
	if (fd < 0) {
		printf("tcf: socket %d\n", fd);
		return 1;
	}
	// Extended acknowledgements let the kernel attach a message to an error; that is the text
	// printed below.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	tc_start(&req, RTM_NEWQDISC, NLM_F_CREATE | NLM_F_REPLACE, TC_ROOT, 0);
	nl_attr_put_str(&req, TCA_KIND, "fq_codel");
	int err = ask(&req, 0, 0, text, fd);
	if (err) {
		printf("tcf: fq_codel: %d %s\n", err, text);
		failures++;
	}

	// Priority 0 with create: the kernel picks one and echoes it.
	uint32_t prio = 0;
	tc_start(&req, RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_WANT_ECHO, 0, htons(PROTO_ALL));
	nl_attr_put_str(&req, TCA_KIND, "tcmark");
	// The nests build options { mark 1, actions { entry 1 { kind, options { verdict } } } } and
	// must be closed innermost first.
	struct nlattr *opts = nl_nest_start(&req, TCA_OPTIONS);
	nl_attr_put_u32(&req, TCMARK_MARK, 1);
	struct nlattr *acts = nl_nest_start(&req, TCMARK_ACT);
	struct nlattr *first = nl_nest_start(&req, 1);
	nl_attr_put_str(&req, TCA_ACT_KIND, "tverd");
	struct nlattr *aopts = nl_nest_start(&req, TCA_ACT_OPTIONS);
	nl_attr_put_u32(&req, TVERD_VERDICT, TC_ACT_SHOT);
	nl_nest_end(&req, aopts);
	nl_nest_end(&req, first);
	nl_nest_end(&req, acts);
	nl_nest_end(&req, opts);
	err = ask(&req, echoed_prio, &prio, text, fd);
	if (err) {
		printf("tcf: filter: %d %s\n", err, text);
		failures++;
	}

	tc_start(&req, RTM_NEWCHAIN, NLM_F_CREATE, 0, 0);
	nl_attr_put_u32(&req, TCA_CHAIN, 7);
	err = ask(&req, 0, 0, text, fd);
	if (err) {
		printf("tcf: chain 7: %d %s\n", err, text);
		failures++;
	}
	// Zeroed so that collect_chain starts at n = 0 and nothing is printed if no chain arrives.
	struct chain_list chains = {0};
	tc_start(&req, RTM_GETCHAIN, NLM_F_DUMP_REQ, 0, 0);
	err = ask(&req, collect_chain, &chains, text, fd);
	printf("tcf: chains");
	for (int i = 0; i < chains.n; i++)
		printf(" %u", chains.index[i]);
	printf("\n");
	if (err)
		failures++;

	// The marked batch should give 10 hits and 10 drops; the unmarked one should change neither.
	send_frames(10, 1);
	send_frames(10, 0);

	struct filter_counts fc = {0};
	tc_start(&req, RTM_GETTFILTER, NLM_F_DUMP_REQ, 0, 0);
	err = ask(&req, read_counts, &fc, text, fd);
	if (err || fc.found != 1) {
		printf("tcf: filter dump %d, %d found\n", err, fc.found);
		failures++;
	} else {
		printf("tcf: filter %u hits %u drops %u\n", fc.prio, fc.hits, fc.drops);
		// The dump must show the priority that the echo reported; without an echo, prio would
		// still be 0.
		if (fc.prio != prio)
			failures++;
	}

	// Priority 5 is given explicitly here, so the kernel has none to choose.
	tc_start(&req, RTM_NEWTFILTER, NLM_F_CREATE, 0, 5u << 16 | htons(PROTO_ALL));
	nl_attr_put_str(&req, TCA_KIND, "nosuch");
	err = ask(&req, 0, 0, text, fd);
	printf("tcf: nosuch: %d %s\n", err, text);
	close(fd);
	if (failures)
		return 1;
	printf("tcf: ok\n");
	return 0;
}
