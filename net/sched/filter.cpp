// Filter blocks: a qdisc's private block with its chain 0.
#include <net/pkt_cls.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/netlink.h>
#include <zelvo/slab.h>

// Publishes the head of chain 0 to the block's owner.
static void tcf_chain_head_change_dflt(struct tcf_block *block)
{
	if (block->p_filter_chain)
		WRITE_ONCE(*block->p_filter_chain, block->chain0.filter_chain);
}

int tcf_block_get(struct tcf_block **p_block, struct tcf_proto **p_filter_chain, struct Qdisc *q,
		  struct netlink_ext_ack *extack)
{
	WARN_ON(!p_filter_chain);
	struct tcf_block *block = (struct tcf_block *)kzalloc(sizeof(*block), GFP_KERNEL);
	if (!block) {
		nl_set_err_msg(extack, "Memory allocation for block failed");
		return -ENOMEM;
	}
	block->refcnt = 1;
	block->q = q;
	block->chain0.block = block;
	block->p_filter_chain = p_filter_chain;
	tcf_chain_head_change_dflt(block);
	*p_block = block;
	return 0;
}

void tcf_block_put(struct tcf_block *block)
{
	if (!block)
		return;
	if (--block->refcnt)
		return;
	block->chain0.filter_chain = nullptr;
	tcf_chain_head_change_dflt(block);
	kfree(block);
}

void tcf_block_bind_class(struct tcf_block *block, u32 classid, unsigned long cl, struct Qdisc *q,
			  unsigned long base)
{
	// No classifier kind exists to hold filters: chain 0 is always empty.
	(void)classid, (void)cl, (void)q, (void)base;
	WARN_ON_ONCE(block->chain0.filter_chain);
}
