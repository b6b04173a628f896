/*
 * Devlink packet traps, trap groups and trap policers: their
 * announcements when the instance comes (each list in order) and goes
 * (each last first). Their messages carry the handle until the trap
 * operations fill them out; nothing registers traps before then, so the
 * lists stay empty.
 */
#include "core.h"

void devlink_trap_policers_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->trap_policer_list, offsetof(struct devlink_trap_policer_item, list),
			       added ? DL_CMD_TRAP_POLICER_NEW : DL_CMD_TRAP_POLICER_DEL, !added, nullptr);
}

void devlink_trap_groups_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->trap_group_list, offsetof(struct devlink_trap_group_item, list),
			       added ? DL_CMD_TRAP_GROUP_NEW : DL_CMD_TRAP_GROUP_DEL, !added, nullptr);
}

void devlink_traps_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->trap_list, offsetof(struct devlink_trap_item, list),
			       added ? DL_CMD_TRAP_NEW : DL_CMD_TRAP_DEL, !added, nullptr);
}
