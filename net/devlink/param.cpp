/*
 * Devlink configuration parameters: their announcements when the
 * instance comes and goes (both in id order), and, for reload, their
 * pending driver-initialisation values. Nothing registers parameters
 * until their operations exist, so the table stays empty and no value is
 * ever pending.
 */
#include "core.h"

void devlink_params_announce_all(struct devlink *devlink, bool added)
{
	void *item;
	unsigned long id;

	// A parameter's message carries the handle until the parameters' operations fill it out.
	xa_for_each(&devlink->params, id, item)
		devlink_nl_obj_notify(devlink, added ? DL_CMD_PARAM_NEW : DL_CMD_PARAM_DEL, nullptr, item);
}

void devlink_params_apply_pending(struct devlink *devlink)
{
	// No parameter can hold a pending value yet.
	(void)devlink;
}
