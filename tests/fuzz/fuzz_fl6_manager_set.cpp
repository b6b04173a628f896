// The flow-label manager with random requests and the ancillary data
// behind them, on a socket kept across inputs (its labels pile up to the
// per-socket and table limits) that is replaced every 64 inputs, with
// time moved on so lingering labels are reaped.
//
// Input: the option buffer as given (request, then ancillary data).
// Invariants: results are from the documented errors; a get of label 0
// that succeeds wrote back a non-zero 20-bit label that the socket now
// holds; a label the socket holds can be looked up and released again.
#include "ip6_sock_env.h"

#include <net/inet_sock.h>
#include <zelvo/errno.h>
#include <uapi/in6.h>

namespace {
struct socket *fsock;
unsigned int runs;

bool known_error(int err)
{
	switch (-err) {
	case 0:
	case EPERM:
	case ENOENT:
	case ESRCH:
	case ENOMEM:
	case EFAULT:
	case EEXIST:
	case ENODEV:
	case EINVAL:
	case ERANGE:
	case ENOPROTOOPT:
	case ENOBUFS:
		return true;
	default:
		return false;
	}
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6fuzz::boot();
	fsock = ip6fuzz::raw_socket(253);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 70000)
		return 0;
	fuzz::Bytes buf(data, size);
	struct ipv6_flowlabel_request before = {};
	if (size >= sizeof(before))
		memcpy(&before, data, sizeof(before));

	int err = fl6_manager_set(fsock->sk, ukptr_kernel(buf.data()), (int)size);
	fuzz_check(known_error(err), "result %d", err);
	if (!err && size >= sizeof(before) && before.action == IPV6_FL_A_TAKE && !before.label &&
	    !(before.flags & IPV6_FL_F_REFLECT)) {
		struct ipv6_flowlabel_request after;
		memcpy(&after, buf.data(), sizeof(after));
		u32 l = ntohl(after.label);
		fuzz_check(l && !(l & ~0xfffffu), "label %x", l);
		struct flow_label_entry *fl = __fl6_sock_lookup(fsock->sk, after.label);
		fuzz_check(fl && fl->label == after.label, "the new label is not held");
		fl6_sock_release(fl);
	}
	if (++runs % 64 == 0) {
		sock_release(fsock);
		rcu_test_end_grace_period();
		ktest_tick(200 * HZ);
		fsock = ip6fuzz::raw_socket(253);
	}
	return 0;
}
