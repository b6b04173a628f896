// The scan's services the summary reader shares: the state a scanned block
// is filed by, and the inode cache of an inode number met on the medium.
#include <zelvo/string.h>

#include "records.h"
#include "summary.h"

int jffs2_classify_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	u32 live = jeb->used_size + jeb->unchecked_size;

	if (live == PAD(c->cleanmarker_size) && !jeb->dirty_size &&
	    (!jeb->first_node || !jffs2_ref_successor(jeb->first_node)))
		return SCAN_CLEANMARKER;
	if (!jffs2_is_dirty(c->sector_size - live)) {
		// Too little dirt to be worth collecting.
		c->dirty_size -= jeb->dirty_size;
		c->wasted_size += jeb->dirty_size;
		jeb->wasted_size += jeb->dirty_size;
		jeb->dirty_size = 0;
		return SCAN_CLEAN;
	}
	return live ? SCAN_PARTDIRTY : SCAN_ALLDIRTY;
}

struct jffs2_inode_cache *jffs2_scan_make_ino_cache(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_inode_cache *ic = jffs2_get_ino_cache(c, ino);

	if (ic)
		return ic;
	if (ino > c->highest_ino)
		c->highest_ino = ino;
	ic = jffs2_alloc_inode_cache();
	if (!ic) {
		pr_notice("jffs2: %s(): allocation of inode cache failed\n", __func__);
		return nullptr;
	}
	memset(ic, 0, sizeof(*ic));
	ic->ino = ino;
	ic->nodes = (struct jffs2_raw_node_ref *)ic;
	ic->state = INO_STATE_UNCHECKED;
	jffs2_add_ino_cache(c, ic);
	if (ino == 1)
		ic->pino_nlink = 1;
	return ic;
}
