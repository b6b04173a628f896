// One garbage-collection step. Moving live nodes out of a block comes with
// the collector proper; until then a pass only erases what is pending.
#include <zelvo/errno.h>
#include <zelvo/list.h>

#include "records.h"

int jffs2_garbage_collect_pass(struct jffs2_sb_info *c)
{
	if (mutex_lock_interruptible(&c->alloc_sem))
		return -EINTR;
	if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
		mutex_unlock(&c->alloc_sem);
		if (jffs2_erase_pending_blocks(c, 1))
			return 0;
		mutex_lock(&c->alloc_sem);
	}
	mutex_unlock(&c->alloc_sem);
	return c->nr_erasing_blocks ? -EAGAIN : -EIO;
}
