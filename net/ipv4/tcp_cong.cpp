// Congestion-control algorithms by name. The registry is not built yet;
// the built-in algorithms answer, each keyed by the hash of its
// zero-padded 16-byte name with the name's length as the seed.
#include <net/tcp_cong.h>
#include <zelvo/jhash.h>
#include <zelvo/string.h>

namespace {

struct tcp_ca_name {
	char name[TCP_CA_NAME_MAX];
	bool needs_ecn;
};

const struct tcp_ca_name tcp_builtin_ca[] = {
	{ "reno", false },
	{ "cubic", false },
};

u32 tcp_ca_key(const char *name)
{
	char buf[TCP_CA_NAME_MAX] = {};

	strscpy(buf, name, sizeof(buf));
	return jhash(buf, sizeof(buf), (u32)strlen(buf));
}

} // namespace

u32 tcp_ca_get_key_by_name(const char *name, bool *ecn_ca)
{
	for (const struct tcp_ca_name &ca : tcp_builtin_ca) {
		if (!strcmp(ca.name, name)) {
			*ecn_ca = ca.needs_ecn;
			return tcp_ca_key(ca.name);
		}
	}
	return 0;
}

char *tcp_ca_key_to_name(u32 key, char *buffer)
{
	for (const struct tcp_ca_name &ca : tcp_builtin_ca) {
		if (tcp_ca_key(ca.name) == key) {
			strscpy(buffer, ca.name, TCP_CA_NAME_MAX);
			return buffer;
		}
	}
	return nullptr;
}
