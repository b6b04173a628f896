/*
 * Socket buffers: growing the linear data. Running past the data area is
 * a caller's programming error and stops the system.
 */
#include <zelvo/skbuff.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>

static __noreturn void skb_panic(struct sk_buff *skb, unsigned int sz, void *addr, const char msg[])
{
	pr_emerg("skbuff: %s: text:%px len:%d put:%d head:%px data:%px tail:%#lx end:%#lx dev:%s\n", msg, addr,
		 skb->len, sz, skb->head, skb->data, (unsigned long)skb->tail, (unsigned long)skb->end, "<NULL>");
	BUG();
}

void *skb_put(struct sk_buff *skb, unsigned int len)
{
	void *tmp = skb->tail;

	BUG_ON(skb_is_nonlinear(skb));
	skb->tail += len;
	skb->len += len;
	if (unlikely(skb->tail > skb->end))
		skb_panic(skb, len, __builtin_return_address(0), "skb_over_panic");
	return tmp;
}
