/*
 * Traffic-control actions (net/sched/action.cpp): what the offload code
 * calls of them so far.
 */
#pragma once

#include <net/flow_offload.h>

/*
 * Offers the offloadable actions already installed to an indirect block
 * driver (add) or withdraws them from it; called without the indirect
 * block lock held. 0 or a negative error.
 */
int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t *cb, void *cb_priv, bool add);
