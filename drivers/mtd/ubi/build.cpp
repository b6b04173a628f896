/*
 * The table of attached UBI devices and the lookups through it. A slot is
 * filled only at the end of a successful attach and cleared at detach.
 */
#include "ubi.h"

#include <zelvo/slab.h>

struct ubi_device *ubi_devices[UBI_MAX_DEVICES];
DEFINE_SPINLOCK(ubi_devices_lock);
DEFINE_MUTEX(ubi_devices_mutex);
BLOCKING_NOTIFIER_HEAD(ubi_notifiers);
struct kmem_cache *ubi_wl_entry_slab;

struct ubi_device *ubi_get_device(int ubi_num)
{
	struct ubi_device *ubi;

	spin_lock(&ubi_devices_lock);
	ubi = ubi_devices[ubi_num];
	if (ubi && ubi->dead)
		ubi = nullptr;
	if (ubi) {
		ubi_assert_check(ubi->ref_count >= 0);
		ubi->ref_count += 1;
		get_device(&ubi->dev);
	}
	spin_unlock(&ubi_devices_lock);
	return ubi;
}

void ubi_put_device(struct ubi_device *ubi)
{
	spin_lock(&ubi_devices_lock);
	ubi->ref_count -= 1;
	spin_unlock(&ubi_devices_lock);
	/* The last reference may free the record: not under the spin lock. */
	put_device(&ubi->dev);
}

void ubi_free_volumes_from(struct ubi_device *ubi, int from)
{
	for (int i = from; i <= ubi->vtbl_slots; i++) {
		struct ubi_volume *vol = ubi->volumes[i];
		if (!vol || vol->dead)
			continue;
		eba_table_replace(vol, nullptr);
		kfree(vol);
		ubi->volumes[i] = nullptr;
	}
}

void ubi_free_all_volumes(struct ubi_device *ubi) { ubi_free_volumes_from(ubi, 0); }
