// Receive offload: the buffer a driver fills with page fragments.
#include <zelvo/netdevice.h>
#include <net/busy_poll.h>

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

// Segments the batch collects before list receive takes it ("gro_normal_batch").
int gro_normal_batch = 8;

static void gro_batch_add(struct napi_struct *napi, struct sk_buff *skb, int segs)
{
	list_add_tail(&skb->list, &napi->rx_batch);
	napi->rx_batch_len += segs;
	if (napi->rx_batch_len >= READ_ONCE(gro_normal_batch))
		gro_batch_flush(napi);
}

// No offload merges packets yet: every packet is passed on unchanged, through the batch.
enum gro_result napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb)
{
	// Ids 0 and 1 name no context.
	if (skb->napi_id < MIN_NAPI_ID)
		skb->napi_id = napi->napi_id;
	gro_batch_add(napi, skb, 1);
	return GRO_NORMAL;
}

// Nothing is ever held, so there is nothing to complete.
void napi_gro_flush(struct napi_struct *napi, bool flush_old)
{
	(void)flush_old;
	napi->gro_mask = 0;
}
