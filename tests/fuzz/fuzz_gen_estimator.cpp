// The rate-estimator parameter as user space gives it: an attribute whose
// payload holds the interval and the averaging exponent.
//
// Invariants: the estimator is made exactly when the payload has at least
// 2 bytes, an interval from -2 to 3 and an exponent from 1 to 30, and
// nothing is installed otherwise; killing it leaves nothing behind.
#include <gtest/gtest.h>

#include "fuzz.h"
#include <net/gen_stats.h>
#include <net/netlink.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64)
		return 0;
	fuzz::Bytes in(nullptr, NLA_HDRLEN + size);
	auto *attr = (struct nlattr *)in.data();
	attr->nla_len = (u16)(NLA_HDRLEN + size);
	attr->nla_type = 1;
	memcpy(in.data() + NLA_HDRLEN, data, size);
	fuzz::NoLeaks no_leaks;
	struct gnet_stats_basic_sync counters;
	gnet_stats_basic_sync_init(&counters);
	struct net_rate_estimator *est = nullptr;
	int err = gen_new_estimator(&counters, nullptr, &est, nullptr, false, attr);
	bool valid = size >= 2 && (s8)data[0] >= -2 && (s8)data[0] <= 3 && data[1] >= 1 && data[1] <= 30;
	fuzz_check(err == (valid ? 0 : -EINVAL), "error %d for %zu bytes", err, size);
	fuzz_check(gen_estimator_active(&est) == valid);
	gen_kill_estimator(&est);
	fuzz_check(!gen_estimator_active(&est));
	rcu_test_end_grace_period();
	return 0;
}
