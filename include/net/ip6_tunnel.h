/*
 * IPv6 tunnel devices: the record a tunnel driver hands to the IPsec
 * receive path, which reads the input key of its parameters. The drivers
 * grow it.
 */
#pragma once

#include <zelvo/types.h>

struct ip6_tnl_parm {
	char name[16];
	int link;
	__be16 i_flags;
	__be16 o_flags;
	__be32 i_key;
	__be32 o_key;
};

struct ip6_tnl {
	struct ip6_tnl_parm parms;
};
