// Transform types and modes: the per-family state operations the IPv4
// and IPv6 glue register, the registry of loadable transform and ESP
// offload types kept in them, the constant mode tables, and the binding
// of an SA to its modes and type before it is inserted.
#include <net/xfrm.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/netlink.h>
#include <zelvo/rcupdate.h>
#include <zelvo/spinlock.h>

// Keeps one record pointer per address family, written under a spinlock and read under RCU. A
// record holds a slot per protocol, and registering, removing or looking up a type goes through
// xfrm_state_afinfo_get, whose read section the caller has to close. A family's record must
// therefore be in place before its types can register. Lookups pin the owning module and may try
// to load a missing one once. __xfrm_init_state draws on all this in a fixed order: inner mode,
// type, offload, the type's own setup, outer mode, replay.
#define XFRM_STATE_AF_SLOTS 46

static const struct xfrm_state_afinfo *xfrm_state_afinfo_table[XFRM_STATE_AF_SLOTS];
static DEFINE_SPINLOCK(xfrm_state_afinfo_lock);

// A family's first record wins: a second one gets -EEXIST and changes nothing. rcu_assign_pointer
// makes the record's fields visible before the pointer, since readers take no lock and may follow
// it at once.
int xfrm_state_register_afinfo(const struct xfrm_state_afinfo *afinfo)
{
	int err = 0;

	if (WARN_ON(afinfo->family >= XFRM_STATE_AF_SLOTS))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_state_afinfo_lock);
	if (xfrm_state_afinfo_table[afinfo->family])
		err = -EEXIST;
	else
		rcu_assign_pointer(xfrm_state_afinfo_table[afinfo->family], afinfo);
	spin_unlock_bh(&xfrm_state_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_state_register_afinfo);

int xfrm_state_unregister_afinfo(const struct xfrm_state_afinfo *afinfo)
{
	int err = 0, family = afinfo->family;

	if (WARN_ON(family >= XFRM_STATE_AF_SLOTS))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_state_afinfo_lock);
	if (xfrm_state_afinfo_table[family]) {
		if (xfrm_state_afinfo_table[family] != afinfo)
			err = -EINVAL;
		else
			RCU_INIT_POINTER(xfrm_state_afinfo_table[family], nullptr);
	}
	spin_unlock_bh(&xfrm_state_afinfo_lock);
	// Waits for readers that fetched the record before its slot was cleared, so the owner may
	// release it after a successful return. This can sleep, hence it comes after the spinlock is
	// dropped.
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL(xfrm_state_unregister_afinfo);

// The caller must already be in an RCU read section and stay there while it uses the record;
// xfrm_state_afinfo_get enters one itself.
const struct xfrm_state_afinfo *xfrm_state_afinfo_get_rcu(unsigned int family)
{
	if (family >= XFRM_STATE_AF_SLOTS)
		return nullptr;
	return rcu_dereference(xfrm_state_afinfo_table[family]);
}
EXPORT_SYMBOL(xfrm_state_afinfo_get_rcu);

// Leaves the caller in the read section when a record is returned.
const struct xfrm_state_afinfo *xfrm_state_afinfo_get(unsigned int family)
{
	const struct xfrm_state_afinfo *afinfo;

	if (family >= XFRM_STATE_AF_SLOTS)
		return nullptr;
	rcu_read_lock();
	afinfo = rcu_dereference(xfrm_state_afinfo_table[family]);
	if (!afinfo)
		rcu_read_unlock();
	return afinfo;
}

/* ---- Type registry ---- */

// The record's slot for a protocol, or null for a protocol without one.
static const struct xfrm_type **xfrm_type_slot(struct xfrm_state_afinfo *afinfo, u8 proto)
{
	switch (proto) {
	case 50:
		return &afinfo->esp;
	case 4:
		return &afinfo->ipip;
	case 41:
		return &afinfo->ipv6_in_ip;
	case 108:
		return &afinfo->comp;
	case 51:
		return &afinfo->ah;
	case 43:
		return &afinfo->routing;
	case 60:
		return &afinfo->dstopts;
	default:
		return nullptr;
	}
}

int xfrm_register_type(const struct xfrm_type *type, unsigned short family)
{
	// The cast drops const because the slot inside the shared record is written below.
	auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);
	const struct xfrm_type **slot;
	int err = 0;

	if (!afinfo)
		return -EAFNOSUPPORT;
	slot = xfrm_type_slot(afinfo, type->proto);
	if (!slot) {
		WARN(1, "xfrm: no slot for type of protocol %u\n", type->proto);
		err = -EPROTONOSUPPORT;
	} else {
		// An occupied slot only causes a warning: the new type still takes it and the call returns
		// 0.
		WARN(*slot != nullptr, "xfrm: type of protocol %u replaced\n", type->proto);
		WRITE_ONCE(*slot, type);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(xfrm_register_type);

void xfrm_unregister_type(const struct xfrm_type *type, unsigned short family)
{
	auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);
	const struct xfrm_type **slot;

	if (!afinfo)
		return;
	slot = xfrm_type_slot(afinfo, type->proto);
	if (WARN_ON(!slot)) {
		rcu_read_unlock();
		return;
	}
	WARN_ON(*slot != type);
	WRITE_ONCE(*slot, nullptr);
	rcu_read_unlock();
}
EXPORT_SYMBOL(xfrm_unregister_type);

int xfrm_register_type_offload(const struct xfrm_type_offload *type, unsigned short family)
{
	auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);
	int err = 0;

	if (!afinfo)
		return -EAFNOSUPPORT;
	if (WARN_ON(type->proto != 50)) {
		err = -EPROTONOSUPPORT;
	} else {
		WARN_ON(afinfo->offload_esp != nullptr);
		WRITE_ONCE(afinfo->offload_esp, type);
	}
	rcu_read_unlock();
	return err;
}
EXPORT_SYMBOL(xfrm_register_type_offload);

void xfrm_unregister_type_offload(const struct xfrm_type_offload *type, unsigned short family)
{
	auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);

	if (!afinfo)
		return;
	if (!WARN_ON(type->proto != 50)) {
		WARN_ON(afinfo->offload_esp != type);
		WRITE_ONCE(afinfo->offload_esp, nullptr);
	}
	rcu_read_unlock();
}
EXPORT_SYMBOL(xfrm_unregister_type_offload);

// Returns the type with a reference on its module, or null. There are at most two rounds: if the
// first finds nothing, a module is requested by name, such as xfrm-type-2-50 for protocol 50 over
// family 2, and the second round's answer is final.
static const struct xfrm_type *xfrm_type_lookup(u8 proto, unsigned short family)
{
	bool try_load = true;

	for (;;) {
		auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);
		const struct xfrm_type **slot, *type = nullptr;

		if (!afinfo)
			return nullptr;
		slot = xfrm_type_slot(afinfo, proto);
		if (slot)
			type = READ_ONCE(*slot);
		// A type whose module is going away is as good as none.
		if (type && !try_module_get(type->owner))
			type = nullptr;
		// From here the module reference, not the read section, keeps the type usable. The section
		// has to end before request_module, which sleeps.
		rcu_read_unlock();
		if (type || !try_load)
			return type;
		request_module("xfrm-type-%d-%d", family, proto);
		try_load = false;
	}
}

// Works like xfrm_type_lookup, except that the caller decides whether a module may be loaded. With
// try_load false, an offload already registered is still found.
static const struct xfrm_type_offload *xfrm_type_offload_lookup(u8 proto, unsigned short family, bool try_load)
{
	for (;;) {
		auto *afinfo = (struct xfrm_state_afinfo *)xfrm_state_afinfo_get(family);
		const struct xfrm_type_offload *type = nullptr;

		if (!afinfo)
			return nullptr;
		if (proto == 50)
			type = READ_ONCE(afinfo->offload_esp);
		if (type && !try_module_get(type->owner))
			type = nullptr;
		rcu_read_unlock();
		if (type || !try_load)
			return type;
		request_module("xfrm-offload-%d-%d", family, proto);
		try_load = false;
	}
}

/* ---- Modes ---- */

static constexpr struct xfrm_mode xfrm4_mode_map[XFRM_MODE_MAX] = {
	{XFRM_MODE_TRANSPORT, 2, 0},
	{XFRM_MODE_TUNNEL, 2, XFRM_MODE_FLAG_TUNNEL},
	{},
	{},
	{XFRM_MODE_BEET, 2, XFRM_MODE_FLAG_TUNNEL},
};
static constexpr struct xfrm_mode xfrm6_mode_map[XFRM_MODE_MAX] = {
	{XFRM_MODE_TRANSPORT, 10, 0},
	{XFRM_MODE_TUNNEL, 10, XFRM_MODE_FLAG_TUNNEL},
	{XFRM_MODE_ROUTEOPTIMIZATION, 10, 0},
	{},
	{XFRM_MODE_BEET, 10, XFRM_MODE_FLAG_TUNNEL},
};

// Empty table rows have family 0, so the family test turns them into null. Route optimisation, for
// instance, has a row for family 10 but none for family 2.
static const struct xfrm_mode *xfrm_mode_lookup(unsigned int mode, unsigned short family)
{
	const struct xfrm_mode *m;

	if (mode >= XFRM_MODE_MAX)
		return nullptr;
	switch (family) {
	case 2:
		m = &xfrm4_mode_map[mode];
		return m->family == 2 ? m : nullptr;
	case 10:
		m = &xfrm6_mode_map[mode];
		return m->family == 10 ? m : nullptr;
	default:
		return nullptr;
	}
}

/* ---- SA initialisation ---- */

int __xfrm_init_state(struct xfrm_state *x, bool init_replay, bool offload, struct netlink_ext_ack *extack)
{
	const struct xfrm_mode *inner, *outer;
	unsigned short family = x->props.family;
	int err;

	if (family == 2 && READ_ONCE(x->net->ipv4.inet.sysctl_ip_no_pmtu_disc))
		x->props.flags |= XFRM_STATE_NOPMTUDISC;

	// A selector family fixes what the SA carries. Only modes flagged as tunnel may differ from
	// the outer family: selector family 10 over outer family 2 passes in tunnel mode and fails in
	// transport mode.
	if (x->sel.family) {
		inner = xfrm_mode_lookup(x->props.mode, x->sel.family);
		if (!inner) {
			nl_set_err_msg(extack, "Requested mode not found");
			return -EPROTONOSUPPORT;
		}
		if (!(inner->flags & XFRM_MODE_FLAG_TUNNEL) && family != x->sel.family) {
			nl_set_err_msg(extack, "Only tunnel modes can accommodate a change of family");
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = *inner;
	} else {
		const struct xfrm_mode *other;
		// With no selector family, the traffic inside may be of either one. Tunnel mode over
		// family 2 puts the family 2 row in inner_mode and the family 10 row in inner_mode_other;
		// transport mode leaves the latter untouched.
		unsigned short other_family = family == 2 ? 10 : 2;

		inner = xfrm_mode_lookup(x->props.mode, family);
		if (!inner) {
			nl_set_err_msg(extack, "Requested mode not found");
			return -EPROTONOSUPPORT;
		}
		x->inner_mode = *inner;
		other = xfrm_mode_lookup(x->props.mode, other_family);
		if (other && (other->flags & XFRM_MODE_FLAG_TUNNEL))
			x->inner_mode_other = *other;
	}

	x->type = xfrm_type_lookup(x->id.proto, family);
	if (!x->type) {
		nl_set_err_msg(extack, "Requested type not found");
		return -EPROTONOSUPPORT;
	}
	// Offload is optional, so a null result is stored and is no error.
	x->type_offload = xfrm_type_offload_lookup(x->id.proto, family, offload);

	// The type's setup finds the inner mode and type already filled in; the outer mode and replay
	// state follow only if it succeeds.
	err = x->type->init_state(x, extack);
	if (err)
		return err;

	outer = xfrm_mode_lookup(x->props.mode, family);
	if (!outer) {
		nl_set_err_msg(extack, "Requested mode not found");
		return -EPROTONOSUPPORT;
	}
	x->outer_mode = *outer;
	if (init_replay)
		return xfrm_init_replay(x, extack);
	return 0;
}
EXPORT_SYMBOL(__xfrm_init_state);

int xfrm_init_state(struct xfrm_state *x)
{
	int err = __xfrm_init_state(x, true, false, nullptr);

	// __xfrm_init_state does not set this state itself, so its direct callers have to. On failure
	// the state is not raised to valid.
	if (!err)
		x->km.state = XFRM_STATE_VALID;
	return err;
}
EXPORT_SYMBOL(xfrm_init_state);
