/*
 * Devlink rate objects: their announcements when the instance comes (in
 * list order) and goes (last first). Their messages carry the handle
 * until the rate operations fill them out; nothing creates rate objects
 * before then, so the list stays empty.
 */
#include "core.h"

void devlink_rates_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->rate_list, offsetof(struct devlink_rate, list),
			       added ? DL_CMD_RATE_NEW : DL_CMD_RATE_DEL, !added, nullptr);
}
