// Netfilter core: the connection-tracking gate.
#include <zelvo/netfilter.h>
#include <zelvo/bug.h>
#include <zelvo/rcupdate.h>

const struct nf_ct_hook *nf_ct_hook;

void nf_conntrack_destroy(struct nf_conntrack *nfct)
{
	rcu_read_lock();
	const struct nf_ct_hook *ct_hook = rcu_dereference(nf_ct_hook);
	// An entry only a registered tracker could have made.
	if (!WARN_ON(!ct_hook))
		ct_hook->destroy(nfct);
	rcu_read_unlock();
}

// The hook tables arrive with the hook core; until then there is nothing to set up.
void netfilter_init(void) {}

// No hook can be registered yet: a chain accepts.
int nf_hook_slow(struct sk_buff *skb, struct nf_hook_state *state, const struct nf_hook_entries *e, unsigned int i)
{
	(void)skb, (void)state, (void)e, (void)i;
	return NF_VERDICT_ACCEPT;
}
