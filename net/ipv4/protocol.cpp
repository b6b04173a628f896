// The IPv4 protocol and offload tables. Writers take no lock: each change
// is one compare-and-exchange on the slot, so the first of two racing
// registrations wins and the other sees -1. Readers load a slot once under
// RCU; a removal returns only after a grace period, so the caller may then
// free what it removed.
#include <net/protocol.h>
#include <zelvo/atomic.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>

struct net_protocol *inet_protos[MAX_INET_PROTOS];
const struct net_offload *inet_offloads[MAX_INET_PROTOS];

// Both tables: install into an empty slot, or empty a slot holding entry.
template <typename T> static int proto_slot_add(T **slot, T *entry)
{
	return cmpxchg(slot, (T *)nullptr, entry) == nullptr ? 0 : -1;
}

template <typename T> static int proto_slot_del(T **slot, T *entry)
{
	int ret = cmpxchg(slot, entry, (T *)nullptr) == entry ? 0 : -1;

	// Even a refused removal waits: a caller that raced another writer
	// may still free what it believed it removed.
	synchronize_net();
	return ret;
}

int inet_add_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return proto_slot_add(&inet_protos[protocol], (struct net_protocol *)prot);
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char protocol)
{
	return proto_slot_del(&inet_protos[protocol], (struct net_protocol *)prot);
}

int inet_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	return proto_slot_add(&inet_offloads[protocol], prot);
}

int inet_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	return proto_slot_del(&inet_offloads[protocol], prot);
}
