/*
 * Devlink line cards: their announcements when the instance comes (in
 * creation order) and goes (last first). A card's message carries the
 * handle and its index until the line-card operations fill it out;
 * nothing creates cards before then, so the list stays empty.
 */
#include "core.h"

static int devlink_linecard_msg_fill(struct sk_buff *msg, const void *obj)
{
	const struct devlink_linecard *linecard = (const struct devlink_linecard *)obj;

	return nla_put_u32(msg, DL_A_LINECARD_INDEX, linecard->index) ? -EMSGSIZE : 0;
}

void devlink_linecards_announce_all(struct devlink *devlink, bool added)
{
	devlink_nl_list_notify(devlink, &devlink->linecard_list, offsetof(struct devlink_linecard, list),
			       added ? DL_CMD_LINECARD_NEW : DL_CMD_LINECARD_DEL, !added, devlink_linecard_msg_fill);
}
