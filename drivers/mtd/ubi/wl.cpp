/*
 * Wear levelling: the record of every good PEB and the pool of erased
 * PEBs that writers take from. For now a PEB given back is erased at once
 * and the least worn free PEB is handed out; the background erasing,
 * scrubbing, protection queue and moving of data between PEBs are still
 * to come.
 */
#include "ubi.h"

#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/byteorder.h>

/* The free tree is ordered by erase counter, then PEB number. */
static void wl_tree_add(struct ubi_wl_entry *e, struct rb_root *root)
{
	struct rb_node **p = &root->node, *parent = nullptr;

	while (*p) {
		parent = *p;
		auto *e1 = rb_entry(parent, struct ubi_wl_entry, link);
		bool left = e->ec < e1->ec || (e->ec == e1->ec && e->pnum < e1->pnum);
		p = left ? &(*p)->left : &(*p)->right;
	}
	rb_link_node(&e->link, parent, p);
	rb_insert_color(&e->link, root);
}

/* Erase the PEB and write its raised erase counter. */
static int wl_sync_erase(struct ubi_device *ubi, struct ubi_wl_entry *e, int torture)
{
	auto *ec_hdr = (struct ubi_ec_hdr *)kzalloc((size_t)ubi->ec_hdr_alsize, GFP_KERNEL);
	if (!ec_hdr)
		return -ENOMEM;
	int err = ubi_io_sync_erase(ubi, e->pnum, torture);
	if (err < 0)
		goto out;
	{
		unsigned long long ec = (unsigned long long)e->ec + (unsigned int)err;
		if (ec > UBI_MAX_ERASECOUNTER) {
			ubi_err(ubi, "erase counter overflow at PEB %d, EC %llu", e->pnum, ec);
			err = -EINVAL;
			goto out;
		}
		ec_hdr->ec = cpu_to_be64(ec);
		err = ubi_io_write_ec_hdr(ubi, e->pnum, ec_hdr);
		if (err)
			goto out;
		e->ec = (int)ec;
		spin_lock(&ubi->wl_guard);
		if (e->ec > ubi->max_ec)
			ubi->max_ec = e->ec;
		spin_unlock(&ubi->wl_guard);
	}
out:
	kfree(ec_hdr);
	return err;
}

static struct ubi_wl_entry *wl_entry_new(struct ubi_device *ubi, int pnum, int ec)
{
	auto *e = (struct ubi_wl_entry *)kzalloc(sizeof(struct ubi_wl_entry), GFP_KERNEL);
	if (!e)
		return nullptr;
	e->pnum = pnum;
	e->ec = ec;
	ubi->peb_entries[pnum] = e;
	return e;
}

static void wl_free_entries(struct ubi_device *ubi)
{
	if (!ubi->peb_entries)
		return;
	for (int pnum = 0; pnum < ubi->peb_count; pnum++)
		kfree(ubi->peb_entries[pnum]);
	kfree(ubi->peb_entries);
	ubi->peb_entries = nullptr;
	ubi->free = RB_ROOT;
	ubi->free_count = 0;
}

/* An erased PEB joins the free pool. */
static void wl_add_free(struct ubi_device *ubi, struct ubi_wl_entry *e)
{
	spin_lock(&ubi->wl_guard);
	wl_tree_add(e, &ubi->free);
	ubi->free_count += 1;
	spin_unlock(&ubi->wl_guard);
}

/* A PEB the scan found to need erasing gets its entry, is erased and joins the free pool. */
static int wl_erase_new(struct ubi_device *ubi, const struct ubi_aeb *aeb, int *found_pebs)
{
	struct ubi_wl_entry *e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
	if (!e)
		return -ENOMEM;
	*found_pebs += 1;
	int err = wl_sync_erase(ubi, e, 0);
	if (!err)
		wl_add_free(ubi, e);
	return err;
}

int ubi_wl_init(struct ubi_device *ubi, struct ubi_attach_info *ai)
{
	struct ubi_aeb *aeb;
	struct ubi_wl_entry *e;
	int err, found_pebs = 0;

	ubi->free = RB_ROOT;
	ubi->free_count = 0;
	ubi->max_ec = ai->max_ec;
	snprintf(ubi->bgt_name, sizeof(ubi->bgt_name), "ubi_bgt%dd", ubi->ubi_num);
	ubi->peb_entries = (struct ubi_wl_entry **)kcalloc((size_t)ubi->peb_count, sizeof(e), GFP_KERNEL);
	if (!ubi->peb_entries)
		return -ENOMEM;

	/* PEBs to erase are erased here and now, before anything is written. */
	list_for_each_entry(aeb, &ai->erase, link.list) {
		cond_resched();
		err = wl_erase_new(ubi, aeb, &found_pebs);
		if (err)
			goto out_free;
	}
	list_for_each_entry(aeb, &ai->free, link.list) {
		cond_resched();
		ubi_assert_check(aeb->ec >= 0);
		e = wl_entry_new(ubi, aeb->pnum, aeb->ec);
		if (!e) {
			err = -ENOMEM;
			goto out_free;
		}
		found_pebs += 1;
		wl_add_free(ubi, e);
	}
	for (struct rb_node *v = rb_first(&ai->volumes); v; v = rb_next(v)) {
		auto *av = rb_entry(v, struct ubi_attach_volume, rb);
		for (struct rb_node *l = rb_first(&av->lebs); l; l = rb_next(l)) {
			cond_resched();
			aeb = rb_entry(l, struct ubi_aeb, link.rb);
			if (!wl_entry_new(ubi, aeb->pnum, aeb->ec)) {
				err = -ENOMEM;
				goto out_free;
			}
			found_pebs += 1;
		}
	}
	list_for_each_entry(aeb, &ai->fastmap_pebs, link.list) {
		cond_resched();
		if (ubi->peb_entries[aeb->pnum])
			continue;
		err = wl_erase_new(ubi, aeb, &found_pebs);
		if (err)
			goto out_free;
	}
	/* Corrupted and preserved PEBs are good PEBs nobody may touch: they get no entry. */
	ubi_assert_check(ubi->good_peb_count == found_pebs + ai->corrupted_count + ai->preserved_count);

	err = ubi_reserve_one_peb(ubi);
	if (err)
		goto out_free;
	return 0;

out_free:
	wl_free_entries(ubi);
	return err;
}

void wl_close(struct ubi_device *ubi) { wl_free_entries(ubi); }

/*
 * The least worn free PEB, its headers still to be written. fm_eba_sem
 * stays held for reading until the caller has recorded the PEB in its
 * table (on success only).
 */
int ubi_wl_get_peb(struct ubi_device *ubi)
{
	down_read(&ubi->fm_eba_sem);
	spin_lock(&ubi->wl_guard);
	struct rb_node *rb = rb_first(&ubi->free);
	if (!rb) {
		spin_unlock(&ubi->wl_guard);
		up_read(&ubi->fm_eba_sem);
		ubi_err(ubi, "no free eraseblocks");
		return -ENOSPC;
	}
	rb_erase(rb, &ubi->free);
	ubi->free_count -= 1;
	spin_unlock(&ubi->wl_guard);
	return rb_entry(rb, struct ubi_wl_entry, link)->pnum;
}

/* A PEB its user no longer needs: erased (after a torture test when asked) and free again. */
int ubi_wl_put_peb(struct ubi_device *ubi, int vol_id, int lnum, int pnum, int torture)
{
	(void)vol_id;
	(void)lnum;
	ubi_assert_check(pnum >= 0 && pnum < ubi->peb_count);
	down_read(&ubi->fm_protect);
	struct ubi_wl_entry *e = ubi->peb_entries[pnum];
	int err = -EINVAL;
	if (e) {
		err = wl_sync_erase(ubi, e, torture);
		if (!err)
			wl_add_free(ubi, e);
		else
			ubi_set_ro_mode(ubi);
	}
	up_read(&ubi->fm_protect);
	return err;
}
