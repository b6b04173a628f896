// Action requests from user mode over a routing socket: creating an action
// of a kind nobody provides (refused after one module request), dumping
// that kind (an empty dump), and creating one as an unprivileged user.
// Prints "tcact: ok" when all answered as they should.
#include <ulib/netlink.h>
#include <ulib/print.h>
#include <ulib/string.h>
#include <ulib/syscalls.h>

#define RTM_NEWACTION 48
#define RTM_GETACTION 50
#define TCA_ACT_TAB 1
#define TCA_ACT_KIND 1
#define SOL_NETLINK 270
#define NLSO_EXT_ACK 11
#define SYS_SETUID 23

static unsigned char req_buf[256];
static uint32_t seq = 1;

static int count(const struct nlmsghdr *m, void *arg)
{
	(void)m;
	(*(int *)arg)++;
	return 0;
}

// One request naming kind in entry 1 of the action list.
static int action_request(int fd, uint16_t type, uint16_t flags, const char *kind, char *text, int *msgs)
{
	struct nl_request req;
	struct nl_reply reply;
	uint32_t hdr = 0;

	nl_request_init(&req, req_buf, sizeof(req_buf), type, NLM_F_IS_REQUEST | flags, seq);
	nl_request_put(&req, &hdr, sizeof(hdr));
	struct nlattr *tab = nl_nest_start(&req, TCA_ACT_TAB);
	struct nlattr *entry = nl_nest_start(&req, 1);
	nl_attr_put_str(&req, TCA_ACT_KIND, kind);
	nl_nest_end(&req, entry);
	nl_nest_end(&req, tab);
	nl_reply_init(&reply, seq++, count, msgs);
	int err = nl_transact(fd, &req, &reply);
	if (text)
		memcpy(text, reply.error_text, sizeof(reply.error_text));
	return err;
}

int main(void)
{
	char text[80];
	int one = 1, msgs = 0, failures = 0;
	int fd = nl_open(NETLINK_ROUTE, 0);

	if (fd < 0) {
		printf("tcact: socket %d\n", fd);
		return 1;
	}
	setsockopt(fd, SOL_NETLINK, NLSO_EXT_ACK, &one, sizeof(one));

	int err = action_request(fd, RTM_NEWACTION, NLM_F_CREATE, "nosuch", text, &msgs);
	printf("tcact: nosuch: %d %s\n", err, text);
	if (err != -2)
		failures++;

	msgs = 0;
	err = action_request(fd, RTM_GETACTION, NLM_F_DUMP_REQ, "nosuch", 0, &msgs);
	if (err || msgs) {
		printf("tcact: dump %d, %d messages\n", err, msgs);
		failures++;
	} else {
		printf("tcact: dump empty\n");
	}

	if (syscall(SYS_SETUID, 1000)) {
		printf("tcact: setuid refused\n");
		failures++;
	}
	err = action_request(fd, RTM_NEWACTION, NLM_F_CREATE, "nosuch", 0, &msgs);
	printf("tcact: new as user: %d\n", err);
	if (err != -1)
		failures++;
	close(fd);
	if (failures)
		return 1;
	printf("tcact: ok\n");
	return 0;
}
