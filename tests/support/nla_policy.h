/*
 * Netlink policy entries for the attribute tests and fuzz target: a data
 * type, a validation kind and a length; the caller fills the union.
 * Include after <net/netlink.h>.
 */
#pragma once

namespace nlatest {

inline struct nla_policy make(u8 type, u8 vt = 0, u16 len = 0)
{
	struct nla_policy p = {};
	p.type = type;
	p.validation_type = vt;
	p.len = len;
	return p;
}

} // namespace nlatest
