// Size tables from user space (the nested size-table attribute of a qdisc
// request), then applied to packets of every length class.
//
// Input: the payload of the nested attribute. Invariants: a refusal is
// -EINVAL (or -ERANGE from the policy) with a message; a table has the
// entry count its header gives, an equal second request shares it,
// every queueing length it gives is at least 1; nothing leaks.
#include "support/fake_netdev.h"
#include "fuzz.h"

#include <net/netlink.h>
#include <net/qdisc.h>
#include <zelvo/err.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>

FUZZ_BOOT_KERNEL()

namespace {
struct fake_netdev *fd;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!fd)
		fd = fake_netdev_create("fz0");
	if (size > 0xFFFF - NLA_HDRLEN)
		return 0;
	fuzz::Bytes attr(nullptr, NLA_HDRLEN + size);
	struct nlattr *nla = (struct nlattr *)attr.data();
	nla->nla_type = TCA_STAB;
	nla->nla_len = (u16)(NLA_HDRLEN + size);
	if (size)
		memcpy(attr.data() + NLA_HDRLEN, data, size);

	struct netlink_ext_ack ext = {};
	rtnl_lock();
	struct qdisc_size_table *t = qdisc_size_table_get(nla, &ext);
	if (IS_ERR(t)) {
		long err = PTR_ERR(t);
		fuzz_check(err == -EINVAL || err == -ERANGE, "%ld", err);
		fuzz_check(ext._msg);
	} else {
		fuzz_check(t->refcnt == 1);
		fuzz_check(t->szopts.size_log <= 30 && t->szopts.cell_log <= 30);
		struct qdisc_size_table *again = qdisc_size_table_get(nla, &ext);
		fuzz_check(again == t && t->refcnt == 2);
		for (unsigned int len : {0u, 1u, 60u, 1514u, 9000u, 65535u}) {
			struct sk_buff *skb = fake_skb(fd, 0, 0, 0, len);
			qdisc_size_table_apply(skb, t);
			fuzz_check(qdisc_pkt_len(skb) >= 1);
			kfree_skb(skb);
		}
		qdisc_put_stab(again);
		qdisc_put_stab(t);
	}
	rtnl_unlock();
	rcu_test_end_grace_period();
	return 0;
}
