/*
 * Mounting proper: the eraseblock array, the scan, then link counts from
 * the directory entries found, inodes nobody links to discarded (a whole
 * unlinked subtree through a work list, without recursion), the block
 * lists rotated so that wear spreads across mounts, and the reservation
 * thresholds.
 */
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/vmalloc.h>
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/bug.h>
#include <zelvo/mtd/mtd.h>

#include "records.h"
#include "summary.h"

/* Above this the eraseblock array comes from virtually contiguous memory. */
#define JFFS2_BLOCKS_KMALLOC_MAX (128u * 1024)

// The inode caches in hash order: each bucket's chain in turn.
static struct jffs2_inode_cache *first_inode_chain(int *i, struct jffs2_sb_info *c)
{
	for (; *i < c->inocache_hashsize; (*i)++)
		if (c->inocache_list[*i])
			return c->inocache_list[*i];
	return nullptr;
}

static struct jffs2_inode_cache *next_inode(int *i, struct jffs2_inode_cache *ic, struct jffs2_sb_info *c)
{
	if (ic->next)
		return ic->next;
	(*i)++;
	return first_inode_chain(i, c);
}

#define for_each_inode(i, c, ic) \
	for (i = 0, ic = first_inode_chain(&i, (c)); ic; ic = next_inode(&i, ic, (c)))

static void jffs2_build_inode_pass1(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, int *dir_hardlinks)
{
	for (struct jffs2_full_dirent *fd = ic->scan_dents; fd; fd = fd->next) {
		struct jffs2_inode_cache *child;

		if (!fd->ino) {
			// A deletion entry names no child; later passes must not take its node for one.
			fd->ic = nullptr;
			continue;
		}
		child = jffs2_get_ino_cache(c, fd->ino);
		if (!child) {
			jffs2_mark_node_obsolete(c, fd->raw);
			fd->ic = nullptr;
			continue;
		}
		fd->ic = child;
		child->pino_nlink++;
		if (fd->type == DT_DIR) {
			child->flags |= INO_FLAGS_IS_DIR;
			if (child->pino_nlink > 1)
				*dir_hardlinks = 1;
		}
	}
}

static void jffs2_build_remove_unlinked_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic,
					      struct jffs2_full_dirent **dead_fds)
{
	struct jffs2_raw_node_ref *raw = ic->nodes;

	while (raw != (struct jffs2_raw_node_ref *)ic) {
		struct jffs2_raw_node_ref *next = raw->next_in_ino;

		jffs2_mark_node_obsolete(c, raw);
		raw = next;
	}
	while (ic->scan_dents) {
		struct jffs2_full_dirent *fd = ic->scan_dents;

		ic->scan_dents = fd->next;
		if (!fd->ino || !fd->ic) {
			jffs2_free_full_dirent(fd);
			continue;
		}
		// The child goes too once this was its last name.
		if (!--fd->ic->pino_nlink) {
			fd->next = *dead_fds;
			*dead_fds = fd;
		} else {
			jffs2_free_full_dirent(fd);
		}
	}
	// The cache stays: the erase code frees it once its nodes are gone.
}

static void free_scan_dents(struct jffs2_sb_info *c)
{
	struct jffs2_inode_cache *ic;
	int i;

	for_each_inode(i, c, ic) {
		while (ic->scan_dents) {
			struct jffs2_full_dirent *fd = ic->scan_dents;

			ic->scan_dents = fd->next;
			jffs2_free_full_dirent(fd);
		}
	}
}

static int jffs2_build_filesystem(struct jffs2_sb_info *c)
{
	struct jffs2_full_dirent *dead_fds = nullptr;
	struct jffs2_inode_cache *ic;
	int dir_hardlinks = 0;
	int ret, i;

	c->flags |= JFFS2_SB_FLAG_SCANNING;
	ret = jffs2_scan_medium(c);
	c->flags &= ~JFFS2_SB_FLAG_SCANNING;
	if (ret)
		goto exit;

	if (c->flags & JFFS2_SB_FLAG_EOF_MARKER) {
		printk("%s(): unlocking the mtd device... ", __func__);
		(void)mtd_unlock(c->mtd, 0, c->mtd->size);
		pr_cont("done.\n");
		printk("%s(): erasing all blocks after the end marker... ", __func__);
		jffs2_erase_pending_blocks(c, -1);
		pr_cont("done.\n");
	}

	c->flags |= JFFS2_SB_FLAG_BUILDING;

	// Pass 1: every name counts a link of its child.
	for_each_inode(i, c, ic) {
		if (ic->scan_dents) {
			jffs2_build_inode_pass1(c, ic, &dir_hardlinks);
			cond_resched();
		}
	}

	// Pass 2: inodes nobody names, and what only they named.
	for_each_inode(i, c, ic) {
		if (ic->pino_nlink)
			continue;
		jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
		cond_resched();
	}
	while (dead_fds) {
		struct jffs2_full_dirent *fd = dead_fds;

		dead_fds = fd->next;
		ic = jffs2_get_ino_cache(c, fd->ino);
		if (ic)
			jffs2_build_remove_unlinked_inode(c, ic, &dead_fds);
		jffs2_free_full_dirent(fd);
	}

	// With a directory named twice, the next pass must see which ones have a parent already.
	if (dir_hardlinks) {
		for_each_inode(i, c, ic) {
			if (ic->flags & INO_FLAGS_IS_DIR)
				ic->pino_nlink = 0;
		}
	}

	// Pass 3: the temporary entries go; a directory keeps its parent's number.
	for_each_inode(i, c, ic) {
		while (ic->scan_dents) {
			struct jffs2_full_dirent *fd = ic->scan_dents;

			ic->scan_dents = fd->next;
			if (fd->type == DT_DIR && fd->ino && fd->ic) {
				BUG_ON(!(fd->ic->flags & INO_FLAGS_IS_DIR));
				if (dir_hardlinks && fd->ic->pino_nlink)
					jffs2_error("child dir \"%s\" (ino #%u) of dir ino #%u is also hard linked from dir ino #%u\n",
						    fd->name, fd->ino, ic->ino, fd->ic->pino_nlink);
				fd->ic->pino_nlink = ic->ino;
			}
			jffs2_free_full_dirent(fd);
		}
		ic->scan_dents = nullptr;
		cond_resched();
	}

	ret = jffs2_build_xattr_subsystem(c);
	if (ret)
		goto exit;
	c->flags &= ~JFFS2_SB_FLAG_BUILDING;
	jffs2_rotate_block_lists(c);
	return 0;

exit:
	free_scan_dents(c);
	jffs2_clear_xattr_subsystem(c);
	return ret;
}

void jffs2_rotate_list(struct list_head *head, u32 count)
{
	struct list_head *n = head->next;

	list_del(head);
	while (count--)
		n = n->next;
	list_add(head, n);
}

static u32 count_list(struct list_head *l)
{
	u32 count = 0;

	for (struct list_head *p = l->next; p != l; p = p->next)
		count++;
	return count;
}

void jffs2_rotate_block_lists(struct jffs2_sb_info *c)
{
	struct list_head *lists[] = {&c->clean_list, &c->very_dirty_list, &c->dirty_list, &c->erasable_list};

	for (auto *l : lists) {
		u32 x = count_list(l);

		if (x)
			jffs2_rotate_list(l, list_rotation_sum % x);
	}
	// These two go by their counters; an empty list has nothing to turn.
	if (c->nr_erasing_blocks && !list_empty(&c->erase_pending_list))
		jffs2_rotate_list(&c->erase_pending_list, list_rotation_sum % c->nr_erasing_blocks);
	if (c->nr_free_blocks && !list_empty(&c->free_list))
		jffs2_rotate_list(&c->free_list, list_rotation_sum % c->nr_free_blocks);
}

int jffs2_do_mount_fs(struct jffs2_sb_info *c)
{
	size_t size;
	int ret;

	c->free_size = c->flash_size;
	c->nr_blocks = c->flash_size / c->sector_size;
	size = sizeof(struct jffs2_eraseblock) * c->nr_blocks;
	if (size > JFFS2_BLOCKS_KMALLOC_MAX)
		c->blocks = (struct jffs2_eraseblock *)vzalloc(size);
	else
		c->blocks = (struct jffs2_eraseblock *)kzalloc(size, GFP_KERNEL);
	if (!c->blocks)
		return -ENOMEM;
	for (u32 i = 0; i < c->nr_blocks; i++) {
		INIT_LIST_HEAD(&c->blocks[i].list);
		c->blocks[i].offset = i * c->sector_size;
		c->blocks[i].free_size = c->sector_size;
	}
	struct list_head *lists[] = {&c->clean_list,	    &c->very_dirty_list,    &c->dirty_list,
				     &c->erasable_list,	    &c->erasable_pending_wbuf_list,
				     &c->erasing_list,	    &c->erase_checking_list, &c->erase_pending_list,
				     &c->erase_complete_list, &c->free_list,	     &c->bad_list,
				     &c->bad_used_list};
	for (auto *l : lists)
		INIT_LIST_HEAD(l);
	c->highest_ino = 1;
	c->summary = nullptr;

	ret = jffs2_sum_init(c);
	if (ret)
		goto out_free;

	if (jffs2_build_filesystem(c)) {
		jffs2_free_ino_caches(c);
		jffs2_free_raw_node_refs(c);
		ret = -EIO;
		goto out_sum_exit;
	}
	jffs2_set_reserve_levels(c);
	return 0;

out_sum_exit:
	jffs2_sum_exit(c);
out_free:
	kvfree(c->blocks);
	c->blocks = nullptr;
	return ret;
}
