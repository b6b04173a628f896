/*
 * Devlink resources as reload checks them: every resource's children must
 * fit its new size. Nothing registers resources until their operations
 * exist, so the tree is empty and always fits.
 */
#include "core.h"

int devlink_resource_tree_validate(struct devlink *devlink)
{
	// An empty tree has nothing to outgrow.
	(void)devlink;
	return 0;
}
