// The daemon's option records of IPv6 multicast routing: the first byte
// picks the option (200..212), the rest is its value as the daemon passes
// it, set on the daemon's raw ICMPv6 socket.
//
// Invariants: no crash; every option ends with an error the code gives; an
// accepted interface is in use; an accepted route can be found under its
// key and is for a group or the all-zero address; after the state is put
// back nothing is leaked.
#include "ip6mr_env.h"

using namespace ip6mrf;

namespace {

bool option_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -EFAULT:
	case -ENFILE:
	case -EADDRINUSE:
	case -EADDRNOTAVAIL:
	case -ENOBUFS:
	case -ENOENT:
	case -EBUSY:
	case -ENOPROTOOPT:
	case -EACCES:
	case -ENOMEM:
		return true;
	default:
		return false;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ip6mr_fuzz_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	int name = IP6_MR_OPT_INIT + in.u8() % 13;
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 128)
		return 0;
	std::string val((const char *)rest, len);
	// The static base stays: slots 0 and 1 and the static-interface flush are not the input's.
	if ((name == IP6_MR_OPT_ADD_IF || name == IP6_MR_OPT_DEL_IF) && val.size() >= 2) {
		u16 slot;
		memcpy(&slot, val.data(), 2);
		if (slot < 2)
			slot = (u16)(slot + 2);
		memcpy(val.data(), &slot, 2);
	}
	if (name == IP6_MR_OPT_FLUSH && val.size() >= 4) {
		val[0] = (char)((u8)val[0] & ~IP6_MR_FLUSH_STATIC_IFS);
		memset(val.data() + 1, 0, 3);
	}
	// Other tables are only 5 or refused ids, so that none is left behind.
	if (name == IP6_MR_OPT_TABLE && val.size() == 4) {
		u32 id;
		memcpy(&id, val.data(), 4);
		if (id <= IP6MR_TABLE_ID_MAX)
			id = 5;
		memcpy(val.data(), &id, 4);
	}
	int rc = opt(ctl, name, val.data(), (unsigned)val.size());
	fuzz_check(option_error(rc), "option %d answered %d", name, rc);
	if (rc == 0 && name == IP6_MR_OPT_ADD_IF) {
		struct ip6_mr_if_request r;
		memcpy(&r, val.data(), sizeof(r));
		fuzz_check(r.slot < IP6_MR_MAX_IFS && mr_vif_used(&table()->vifs[r.slot]), "interface %u added but unused",
			   r.slot);
	}
	if (rc == 0 && (name == IP6_MR_OPT_ADD_ROUTE || name == IP6_MR_OPT_ADD_ROUTE_PARENT)) {
		struct ip6_mr_route_request r;
		memcpy(&r, val.data(), sizeof(r));
		rcu_read_lock();
		fuzz_check(ip6mr_cache_lookup(table(), &r.origin.sin6_addr, &r.group.sin6_addr), "route added but not found");
		rcu_read_unlock();
		const struct in6_addr &g = r.group.sin6_addr;
		bool zero = !(g.s6_addr32[0] | g.s6_addr32[1] | g.s6_addr32[2] | g.s6_addr32[3]);
		fuzz_check(zero || g.s6_addr[0] == 0xff, "route for a non-group accepted");
	}
	ip6mr_restore();
	rcu_test_end_grace_period();
	return 0;
}
