/*
 * Socket buffers, in the least form the netlink attribute builders need:
 * the linear data area [head, end) with the packet in [data, tail). The
 * record keeps the fields of the full head in their order; the rest of it
 * joins with the socket-buffer code.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/string.h>

struct sk_buff {
	struct sk_buff *next;
	struct sk_buff *prev;
	/* Bytes from data on (linear and paged), and those outside the linear part. */
	unsigned int len;
	unsigned int data_len;
	/* End of the linear data, end of the usable area, start of the area, start of the packet. */
	unsigned char *tail;
	unsigned char *end;
	unsigned char *head;
	unsigned char *data;
	unsigned int truesize;
};

static inline bool skb_is_nonlinear(const struct sk_buff *skb) { return skb->data_len; }

/* Room after the linear data; none when the buffer has paged data. */
static inline int skb_tailroom(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

/* Extends the linear data by len bytes; the caller has made room (net/core/skbuff.cpp). */
void *skb_put(struct sk_buff *skb, unsigned int len);

static inline void *skb_put_zero(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	memset(tmp, 0, len);
	return tmp;
}

static inline void *skb_put_data(struct sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);

	memcpy(tmp, data, len);
	return tmp;
}
