// Multicast-database entry attributes as a request carries them, checked
// by the entry validation of MDBA_SET_ENTRY.
//
// Invariants: the result is 0 or -EINVAL; a refusal always says why and an
// acceptance never does; an accepted entry is exactly 28 bytes with a
// port, a known protocol, state 0 or 1 and a VLAN id below 4095.
#include <cstring>
#include <gtest/gtest.h>

#include "fuzz.h"
#include <net/netlink.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/byteorder.h>
#include <uapi/rtnetlink.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 64)
		return 0;
	fuzz::Bytes in(nullptr, NLA_HDRLEN + size);
	auto *attr = (struct nlattr *)in.data();
	attr->nla_len = (u16)(NLA_HDRLEN + size);
	attr->nla_type = MDBA_SET_ENTRY;
	memcpy(in.data() + NLA_HDRLEN, data, size);
	struct netlink_ext_ack extack = {};
	int err = rtnl_validate_mdb_entry(attr, &extack);
	fuzz_check(err == 0 || err == -EINVAL, "error %d", err);
	fuzz_check((err != 0) == (extack._msg != nullptr), "error %d with message %s", err, extack._msg ? extack._msg : "none");
	if (err)
		return 0;
	fuzz_check(size == sizeof(struct br_mdb_entry));
	struct br_mdb_entry e;
	memcpy(&e, data, sizeof(e));
	u16 proto = ntohs(e.proto);
	fuzz_check(e.ifindex && e.state <= 1 && e.vid < 4095 && (proto == 0 || proto == 0x0800 || proto == 0x86dd));
	return 0;
}
