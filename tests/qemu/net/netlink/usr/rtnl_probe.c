// Routing netlink from user mode: dumps the links and gets "lo" by name
// and a missing name, sends a strict get with an attribute a get may not
// carry and prints the error's text; then a forked child unshares its
// network namespace, the program assigns it id 5 through its namespace
// file, queries and dumps the ids, and once the child has exited and the
// file is closed waits for the one removal notification. Prints
// "rtnl: ok" when all held.
#include <ulib/netlink.h>
#include <ulib/poll.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

// Both halves of the program build a request in the shared req_buf, stamp it with the current seq
// and pass it to nl_transact with a handler that prints the answer or leaves it in nsid_seen. Most
// failed checks only raise a counter, so later steps still run and main turns the count into the
// exit status. The namespace half keeps a second socket for notifications, apart from the one that
// carries requests and replies.
#define RTM_LINK_GET 18
#define RTM_NSID_NEW 88
#define RTM_NSID_DEL 89
#define RTM_NSID_GET 90
#define LA_IFNAME 3
#define LA_MTU 4
#define NSID_ID 1
#define NSID_FD 3
#define NSID_GROUP 28
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define NLSO_STRICT_GET 12
#define CLONE_NEWNET 0x40000000

struct ifinfo {
	uint8_t family, pad;
	uint16_t type;
	int32_t index;
	uint32_t flags, change;
};

static unsigned char req_buf[512];
static unsigned char rx_buf[16384];
static int failures;
static uint32_t seq = 1;

static void fail(const char *what, long got)
{
	printf("rtnl: %s: %ld\n", what, got);
	failures++;
}

// Attributes start at the next aligned offset after the family header: a hdrlen of 1, as in the
// namespace id messages, skips 4 bytes. Returns null if the type is absent.
static const struct nlattr *attr_of(const struct nlmsghdr *m, int hdrlen, int type)
{
	const struct nlattr *a;
	int rem;

	nla_for_each(a, (const char *)nlmsg_data(m) + NLMSG_ALIGN(hdrlen), nlmsg_payload_len(m) - (int)NLMSG_ALIGN(hdrlen),
		     rem) {
		if (nla_type(a) == type)
			return a;
	}
	return 0;
}

static int print_link(const struct nlmsghdr *m, void *arg)
{
	const struct ifinfo *ifi = nlmsg_data(m);
	const struct nlattr *name = attr_of(m, sizeof(*ifi), LA_IFNAME);
	const char *prefix = arg;

	if (m->nlmsg_type != 16 || !name)
		return -74;
	printf("link: %s%d %s type %d\n", prefix, ifi->index, (const char *)nla_data(name), ifi->type);
	return 0;
}

// With a null name no name attribute is sent, as the dump needs. The outcome goes to *result.
static void link_request(int fd, const char *name, bool dump, const char *prefix, int *result)
{
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi = {0};

	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST | (dump ? NLM_F_DUMP_REQ : 0),
			seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	if (name)
		nl_attr_put_str(&req, LA_IFNAME, name);
	// The reply is matched to the number just put in the request; only then does seq advance, so
	// the next request gets a fresh one.
	nl_reply_init(&reply, seq++, print_link, (void *)prefix);
	*result = nl_transact(fd, &req, &reply);
}

static void links(void)
{
	int fd = nl_open(NETLINK_ROUTE, 0), err;
	int one = 1;

	if (fd < 0) {
		fail("socket", fd);
		return;
	}
	link_request(fd, 0, true, "", &err);
	if (err)
		fail("dump", err);
	link_request(fd, "lo", false, "get lo ", &err);
	if (err)
		fail("get lo", err);
	link_request(fd, "nosuch", false, "", &err);
	printf("link: get nosuch %d\n", err);

	// Set only now, so the three requests above run without strict checking.
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));
	setsockopt(fd, SOL_NETLINK, NLSO_STRICT_GET, &one, sizeof(one));
	struct nl_request req;
	struct nl_reply reply;
	struct ifinfo ifi = {0};
	// The link is chosen by index, which leaves the MTU as the only attribute in the request.
	ifi.index = 1;
	nl_request_init(&req, req_buf, sizeof(req_buf), RTM_LINK_GET, NLM_F_IS_REQUEST, seq);
	nl_request_put(&req, &ifi, sizeof(ifi));
	nl_attr_put_u32(&req, LA_MTU, 1500);
	nl_reply_init(&reply, seq++, print_link, (void *)"strict ");
	err = nl_transact(fd, &req, &reply);
	printf("link: strict get %d %s\n", err, reply.error_text);
	close(fd);
}

// Reset to -1 before each request; after a dump it holds the last id reported.
static int nsid_seen;

static int record_nsid(const struct nlmsghdr *m, void *arg)
{
	const struct nlattr *id = attr_of(m, 1, NSID_ID);

	(void)arg;
	if (m->nlmsg_type != RTM_NSID_NEW || !id)
		return -74;
	nsid_seen = (int)nla_get_u32(id);
	return 0;
}

// A want of 0 or more assigns that id, a negative one queries; a negative nsfd leaves out the file
// attribute, as the dump does. Returns the error, or else the number of messages, so a query
// answered once gives 1.
static int nsid_request(int fd, uint16_t flags, int nsfd, int want)
{
	struct nl_request req;
	struct nl_reply reply;
	uint8_t family = 0;

	nl_request_init(&req, req_buf, sizeof(req_buf), want >= 0 ? RTM_NSID_NEW : RTM_NSID_GET,
			NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &family, 1);
	if (nsfd >= 0)
		nl_attr_put_u32(&req, NSID_FD, (uint32_t)nsfd);
	if (want >= 0)
		nl_attr_put_u32(&req, NSID_ID, (uint32_t)want);
	nl_reply_init(&reply, seq++, record_nsid, 0);
	nsid_seen = -1;
	int err = nl_transact(fd, &req, &reply);
	return err ? err : reply.messages;
}

// The next notification of the listener within five seconds: its type, with *id.
static int next_notification(int fd, int *id)
{
	struct pollfd p = {fd, POLLIN, 0};

	if (poll(&p, 1, 5000) != 1)
		return -110;
	long n = recv(fd, rx_buf, sizeof(rx_buf), 0);
	if (n < (long)sizeof(struct nlmsghdr))
		return (int)n;
	const struct nlmsghdr *m = (const struct nlmsghdr *)rx_buf;
	const struct nlattr *a = attr_of(m, 1, NSID_ID);
	*id = a ? (int)nla_get_u32(a) : -1;
	return m->nlmsg_type;
}

static void namespace_ids(void)
{
	int ready[2], go[2], id = -1, status = -1;
	static char path[64];

	// The results are ignored: without a usable /proc, opening the namespace file below fails and
	// is reported.
	syscall(39, "/proc", 0555);
	syscall(21, "proc", "/proc", "proc", 0, 0);
	if (syscall(42, ready) || syscall(42, go)) {
		fail("pipe", -1);
		return;
	}
	pid_t pid = fork();
	if (pid == 0) {
		char c = 0;

		close(ready[0]);
		// While the child held this end itself, its read of go could never see end of file.
		close(go[1]);
		long err = syscall(282, CLONE_NEWNET);
		// Sent even if unshare failed, so the parent does not wait in vain; the exit status
		// carries the error.
		write(ready[1], &c, 1);
		read(go[0], &c, 1);
		exit(err ? 1 : 0);
	}
	char c;
	close(ready[1]);
	close(go[0]);
	// Before this byte the child's namespace file could still name the parent's own namespace.
	read(ready[0], &c, 1);

	// Groups are a bit mask, so group 28 is bit 27. The listener must join before the assignment
	// or it would miss that notification.
	int listener = nl_open(NETLINK_ROUTE, 1u << (NSID_GROUP - 1));
	int fd = nl_open(NETLINK_ROUTE, 0);
	snprintf(path, sizeof(path), "/proc/%d/ns/net", (int)pid);
	int nsfd = (int)syscall(5, path, 0, 0);
	if (listener < 0 || fd < 0 || nsfd < 0) {
		fail("open", listener < 0 ? listener : fd < 0 ? fd : nsfd);
		return;
	}
	int err = nsid_request(fd, 0, nsfd, 5);
	if (err < 0)
		fail("assign", err);
	if (next_notification(listener, &id) == RTM_NSID_NEW && id == 5)
		printf("nsid: %d assigned\n", id);
	else
		fail("assigned notification", id);
	err = nsid_request(fd, 0, nsfd, -1);
	printf("nsid: query %d\n", err == 1 ? nsid_seen : err);
	err = nsid_request(fd, NLM_F_DUMP_REQ, -1, -1);
	printf("nsid: dump %d entries, id %d\n", err, nsid_seen);

	// This end of file lets the child exit, so it must come before waitpid, which would otherwise
	// block forever.
	close(go[1]);
	waitpid(pid, &status, 0);
	if (status)
		fail("child", status);
	// The open file also holds the namespace, so the removal can only follow this close.
	close(nsfd);
	int type = next_notification(listener, &id);
	if (type == RTM_NSID_DEL)
		printf("nsid: removed %d\n", id);
	else
		fail("removal notification", type);
	// Exactly one: nothing more comes.
	struct pollfd p = {listener, POLLIN, 0};
	if (poll(&p, 1, 200) != 0)
		fail("extra notification", 1);
	close(listener);
	close(fd);
}

int main(void)
{
	links();
	namespace_ids();
	if (failures)
		return 1;
	printf("rtnl: ok\n");
	return 0;
}
