// Multipath payloads of route requests, walked for their encapsulation
// types, with one kind (6) registered and every module request answered
// by nothing.
//
// Invariants: the result is 0, -EINVAL (with "Invalid RTA_ENCAP_TYPE") or
// -EOPNOTSUPP; only the names of known kinds are asked for; the routing
// lock is held again on return; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kmodule_requests.h"
#include <net/lwtunnel.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>

namespace {
const struct lwtunnel_encap_ops registered = {};
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	if (lwtunnel_encap_add_ops(&registered, LWTUNNEL_ENCAP_BPF))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Bytes in(data, size);
	fuzz::NoLeaks no_leaks;
	struct netlink_ext_ack extack = {};
	ktest_module_requests.clear();
	rtnl_lock();
	int err = lwtunnel_valid_encap_type_attr((struct nlattr *)in.data(), (int)size, &extack);
	fuzz_check(rtnl_is_locked());
	rtnl_unlock();
	fuzz_check(err == 0 || err == -EINVAL || err == -EOPNOTSUPP, "error %d", err);
	if (err == -EINVAL)
		fuzz_check(extack._msg && !strcmp(extack._msg, "Invalid RTA_ENCAP_TYPE"));
	for (auto &name : ktest_module_requests)
		fuzz_check(name.rfind("rtnl-lwt-", 0) == 0, "asked for %s", name.c_str());
	return 0;
}
