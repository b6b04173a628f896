// Buffer heads as far as folio migration and release need them: the
// buffer lock, pointing a buffer at its folio, and freeing the ring of
// an idle folio. There is no per-processor lookup cache yet.
#include <zelvo/buffer_head.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include "internal.h"

// Buffer heads are not counted yet, so the limit is never exceeded.
int too_many_buffer_heads;

void __lock_buffer(struct buffer_head *bh)
{
	while (!trylock_buffer(bh))
		schedule();
}

void unlock_buffer(struct buffer_head *bh) { __atomic_fetch_and(&bh->b_state, ~(1UL << BH_Lock), __ATOMIC_RELEASE); }

void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset)
{
	bh->b_folio = folio;
	bh->b_data = (char *)folio_address(folio) + offset;
}

bool try_to_free_buffers(struct folio *folio)
{
	struct buffer_head *head = folio_buffers(folio);
	if (!head)
		return true;
	if (page_flag_test(&folio->page, PG_writeback))
		return false;
	struct buffer_head *bh = head;
	do {
		if (buffer_busy(bh))
			return false;
		bh = bh->b_this_page;
	} while (bh != head);
	do {
		struct buffer_head *next = bh->b_this_page;
		kfree(bh);
		bh = next;
	} while (bh != head);
	folio->page.private_ = 0;
	page_flag_clear(&folio->page, PG_private);
	// The reference the private data held.
	put_page(&folio->page);
	return true;
}

void invalidate_bh_lrus(void) {}

bool inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_own_map.private_list); }

// Associated buffers are written with the device's buffer cache; none are
// associated until file systems on devices write through it.
bool remove_inode_buffers(struct inode *inode) { return !inode_has_buffers(inode); }
