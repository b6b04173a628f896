// Socket addresses from text: an address of a chosen family with an
// optional port text and, for link-local IPv6 addresses, a scope naming a
// device of the namespace or a number.
//
// Input: a family choice, then the address text and the port text split
// at a NUL (no NUL: no port). Invariants: the result is 0 or -22;
// nothing is written on failure and nothing past the record's family on
// success; the family is the one asked for (either for 0); an IPv4 result
// agrees with in4_pton on the same text, and the device's index is the
// scope whenever its name follows a link-local address.
#include "fuzz.h"

#include <zelvo/inet.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <uapi/in.h>
#include <uapi/in6.h>

namespace {

struct net_namespace net;
struct net_device eth0;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	// A namespace with one device is all the scope lookup reads.
	if (netdev_ns_init(&net))
		abort();
	strscpy(eth0.name, "eth0", sizeof(eth0.name));
	eth0.ifindex = 3;
	eth0.nd_net = &net;
	refcount_set(&eth0.refcnt, 1);
	if (netdev_name_entry_alloc(&eth0))
		abort();
	rtnl_lock();
	list_netdevice(&eth0);
	rtnl_unlock();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	static const unsigned short families[] = {AF_UNSPEC, AF_INET, AF_INET6, 7};
	fuzz::Input in(data, size);
	unsigned short af = families[in.u8() % 4];
	size_t n;
	const uint8_t *rest = in.remaining(&n);
	const uint8_t *nul = (const uint8_t *)memchr(rest, 0, n);
	fuzz::Text addr(rest, nul ? (size_t)(nul - rest) : n);
	std::unique_ptr<fuzz::Text> port;
	if (nul)
		port.reset(new fuzz::Text(nul + 1, n - (size_t)(nul - rest) - 1));

	struct sockaddr_storage ss;
	memset(&ss, 0xa5, sizeof(ss));
	int ret = inet_pton_with_scope(&net, af, addr.str(), port ? port->str() : nullptr, &ss);
	fuzz_check(ret == 0 || ret == -EINVAL, "%d", ret);
	fuzz_check(refcount_read(&eth0.refcnt) == 1, "a device reference was kept");
	const u8 *raw = (const u8 *)&ss;
	if (ret) {
		for (size_t i = 0; i < sizeof(ss); i++)
			fuzz_check(raw[i] == 0xa5, "byte %zu written on failure", i);
		return 0;
	}
	size_t used = ss.ss_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
	fuzz_check(ss.ss_family == AF_INET || ss.ss_family == AF_INET6);
	fuzz_check(af == AF_UNSPEC || af == ss.ss_family, "asked %u, got %u", af, ss.ss_family);
	for (size_t i = used; i < sizeof(ss); i++)
		fuzz_check(raw[i] == 0xa5, "byte %zu beyond the record", i);
	if (ss.ss_family == AF_INET) {
		u8 bytes[4];
		fuzz_check(in4_pton(addr.str(), -1, bytes, '\n', nullptr) == 1);
		fuzz_check(!memcmp(bytes, &((struct sockaddr_in *)&ss)->sin_addr, 4));
	} else {
		auto *sin6 = (struct sockaddr_in6 *)&ss;
		const char *pct = strchr(addr.str(), '%');
		if (pct && !strcmp(pct + 1, "eth0") && sin6->sin6_addr.s6_addr[0] == 0xfe &&
		    (sin6->sin6_addr.s6_addr[1] & 0xc0) == 0x80)
			fuzz_check(sin6->sin6_scope_id == 3, "scope %u", sin6->sin6_scope_id);
	}
	return 0;
}
