// Lightweight tunnel states: freeing one. No encapsulation kind is
// registered yet, so no state has a kind's destructor to run first and
// nothing can still be reading it through a kind's hooks.
#include <net/lwtunnel.h>
#include <zelvo/slab.h>
#include <zelvo/module.h>

void lwtstate_free(struct lwtunnel_state *lws)
{
	kfree(lws);
}
EXPORT_SYMBOL_GPL(lwtstate_free);
