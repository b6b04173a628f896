// Message streams from a user socket to the socket-diagnostics input, with
// a handler registered for AF_INET whose dump and destroy answer -EAGAIN
// and -ECONNABORTED; other families have none.
//
// Invariants: the handler is called only for its family, for types 20 and
// 21, with the whole 2-byte request inside the message; every
// acknowledgement carries 0 or one of the errors the dispatcher and the
// handler give; nothing is leaked.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktask.h"
#include "support/knetlink.h"
#include "support/kmodule_requests.h"
#include <net/sock_diag.h>
#include <uapi/sock_diag.h>
#include <uapi/netlink_numbers.h>

int sock_diag_init(void);

namespace {

struct socket *user;
int bad_calls;

bool good_request(const struct nlmsghdr *nlh)
{
	return (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY || nlh->nlmsg_type == SOCK_DESTROY) &&
	       nlmsg_len(nlh) >= (int)sizeof(struct sock_diag_req) &&
	       ((const struct sock_diag_req *)nlmsg_data(nlh))->sdiag_family == AF_INET;
}

int fuzz_dump(struct sk_buff *, struct nlmsghdr *nlh)
{
	bad_calls += !good_request(nlh) || nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY;
	return -EAGAIN;
}

int fuzz_destroy(struct sk_buff *, struct nlmsghdr *nlh)
{
	bad_calls += !good_request(nlh) || nlh->nlmsg_type != SOCK_DESTROY;
	return -ECONNABORTED;
}

const struct sock_diag_handler inet_handler = {
	.owner = nullptr, .family = AF_INET, .dump = fuzz_dump, .get_info = nullptr, .destroy = fuzz_destroy};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	knetlink_boot();
	ktest_workers_boot();
	host_user_reset();
	if (sock_diag_init() || sock_diag_register(&inet_handler))
		abort();
	user = nl_open(NETLINK_SOCK_DIAG);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	fuzz::NoLeaks no_leaks;
	user->sk->sk_rcvbuf = 1 << 20;
	user->sk->sk_sndbuf = 1 << 20;
	bad_calls = 0;
	ktest_module_requests.clear();
	std::string bytes((const char *)data, size);
	int sent = nl_send(user, bytes, true, 0, 0);
	fuzz_check(sent == (int)size || sent < 0, "sent %d of %zu", sent, size);
	fuzz_check(bad_calls == 0, "the handler saw %d requests not its own", bad_calls);
	for (;;) {
		nl_received r = nl_recv(user, 1 << 17);
		if (r.ret < 0)
			break;
		for (auto &m : nl_split(r.data)) {
			if (nl_hdr(m).nlmsg_type != NLMSG_TYPE_ERROR || m.size() < 20)
				continue;
			int err = nl_s32(m, 16);
			fuzz_check(err == 0 || err == -EINVAL || err == -ENOENT || err == -EOPNOTSUPP || err == -EAGAIN ||
					   err == -ECONNABORTED,
				   "error %d", err);
		}
	}
	return 0;
}
