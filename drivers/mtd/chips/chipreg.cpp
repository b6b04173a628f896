// The chip-driver registry: map drivers ask for a probe method by name
// ("cfi_probe"), loading a module of that name when none is registered.
#include <zelvo/mtd/map.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/spinlock.h>
#include <zelvo/list.h>
#include <zelvo/string.h>
#include <zelvo/kmod.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>

static DEFINE_SPINLOCK(chip_drvs_lock);
static LIST_HEAD(chip_drvs_list);

void register_mtd_chip_driver(struct mtd_chip_driver *drv)
{
	spin_lock(&chip_drvs_lock);
	list_add(&drv->list, &chip_drvs_list);
	spin_unlock(&chip_drvs_lock);
}
EXPORT_SYMBOL(register_mtd_chip_driver);

void unregister_mtd_chip_driver(struct mtd_chip_driver *drv)
{
	spin_lock(&chip_drvs_lock);
	list_del(&drv->list);
	spin_unlock(&chip_drvs_lock);
}
EXPORT_SYMBOL(unregister_mtd_chip_driver);

// The first driver of that name whose module is not going away, with a reference on it.
static struct mtd_chip_driver *get_mtd_chip_driver(const char *name)
{
	struct mtd_chip_driver *ret = nullptr, *this_drv;

	spin_lock(&chip_drvs_lock);
	list_for_each_entry(this_drv, &chip_drvs_list, list) {
		if (!strcmp(this_drv->name, name)) {
			ret = this_drv;
			break;
		}
	}
	if (ret && !try_module_get(ret->module))
		ret = nullptr;
	spin_unlock(&chip_drvs_lock);
	return ret;
}

struct mtd_info *do_map_probe(const char *name, struct map_info *map)
{
	struct mtd_chip_driver *drv;
	struct mtd_info *ret;

	drv = get_mtd_chip_driver(name);
	if (!drv) {
		(void)request_module("%s", name);
		drv = get_mtd_chip_driver(name);
	}
	if (!drv)
		return nullptr;
	ret = drv->probe(map);
	// A command set that took the map holds its own reference from now on.
	module_put(drv->module);
	return ret;
}
EXPORT_SYMBOL(do_map_probe);

void map_destroy(struct mtd_info *mtd)
{
	struct map_info *map = (struct map_info *)mtd->priv;

	if (map->fldrv->destroy)
		map->fldrv->destroy(mtd);
	module_put(map->fldrv->module);
	kfree(mtd);
}
EXPORT_SYMBOL(map_destroy);
