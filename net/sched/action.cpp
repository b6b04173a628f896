// Traffic-control actions. No action can be installed yet, so there is
// nothing to offer an indirect driver that registers, or to withdraw from
// one that goes.
#include <net/act_api.h>

int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add)
{
	(void)cb;
	(void)cb_priv;
	(void)add;
	return 0;
}
