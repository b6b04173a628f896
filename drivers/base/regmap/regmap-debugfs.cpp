/*
 * Debugfs entries of register maps. Until the "regmap" root directory
 * exists every map waits on the pending list, newest first, for the
 * start-up call that creates the root to give it its directory; a map whose
 * locking is disabled never gets one.
 */
#include "internal.h"

#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>

struct regmap_debugfs_node {
	struct regmap *map;
	struct list_head link;
};

static LIST_HEAD(regmap_debugfs_early_list);
static DEFINE_MUTEX(regmap_debugfs_early_lock);

void regmap_debugfs_init(struct regmap *map)
{
	struct regmap_debugfs_node *node;

	if (map->debugfs_disable)
		return;
	// No root yet: an allocation failure only means no directory.
	node = (struct regmap_debugfs_node *)kzalloc(sizeof(*node), GFP_KERNEL);
	if (!node)
		return;
	node->map = map;
	mutex_lock(&regmap_debugfs_early_lock);
	list_add(&node->link, &regmap_debugfs_early_list);
	mutex_unlock(&regmap_debugfs_early_lock);
}

void regmap_debugfs_exit(struct regmap *map)
{
	struct regmap_debugfs_node *node, *tmp;

	mutex_lock(&regmap_debugfs_early_lock);
	list_for_each_entry_safe(node, tmp, &regmap_debugfs_early_list, link) {
		if (node->map == map) {
			list_del(&node->link);
			kfree(node);
		}
	}
	mutex_unlock(&regmap_debugfs_early_lock);
}
