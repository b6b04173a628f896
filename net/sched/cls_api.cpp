// Packet classification. No classifier kind is built: a chain matches nothing.
#include <net/pkt_cls.h>

int tcf_classify(struct sk_buff *skb, const struct tcf_block *block, const struct tcf_proto *tp,
		 struct tcf_result *res, bool compat_mode)
{
	(void)skb, (void)block, (void)tp, (void)res, (void)compat_mode;
	return TC_VERDICT_NEXT;
}
