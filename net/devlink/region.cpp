/*
 * Devlink regions: the instance's regions announced when the instance
 * comes (in creation order) and goes (last first); port regions are not
 * part of these. Their messages carry the handle until the region
 * operations fill them out; nothing creates regions before then, so the
 * list stays empty.
 */
#include "core.h"

void devlink_regions_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->region_list, offsetof(struct devlink_region, list),
			       added ? DL_CMD_REGION_NEW : DL_CMD_REGION_DEL, !added, nullptr);
}
