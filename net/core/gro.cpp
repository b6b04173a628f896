// Receive offload: the buffer a driver fills with page fragments.
#include <zelvo/netdevice.h>

// The linear room of a fragment-receive buffer: headers pulled from the fragments.
#define GRO_FRAG_HEAD_SIZE 304

struct sk_buff *napi_get_frags(struct napi_struct *napi)
{
	struct sk_buff *skb = napi->frag_skb;

	if (!skb) {
		skb = napi_alloc_skb(napi, GRO_FRAG_HEAD_SIZE);
		if (skb) {
			napi->frag_skb = skb;
			// Ids 0 and 1 name no context.
			if (skb->napi_id < 2)
				skb->napi_id = napi->napi_id;
		}
	}
	return skb;
}
