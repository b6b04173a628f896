/* The journal's LEBs (buds) by number. */
#include "misc.h"

/* The bud at lnum; the caller holds buds_lock. */
static struct ubifs_bud *find_bud(struct ubifs_info *c, int lnum)
{
	struct rb_node *p = c->buds.node;

	while (p) {
		struct ubifs_bud *bud = rb_entry(p, struct ubifs_bud, rb);

		if (lnum < bud->lnum)
			p = p->left;
		else if (lnum > bud->lnum)
			p = p->right;
		else
			return bud;
	}
	return nullptr;
}

struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum)
{
	spin_lock(&c->buds_lock);
	struct ubifs_bud *bud = find_bud(c, lnum);
	spin_unlock(&c->buds_lock);
	return bud;
}

struct ubifs_wbuf *ubifs_get_wbuf(struct ubifs_info *c, int lnum)
{
	if (!c->jheads)
		return nullptr;
	spin_lock(&c->buds_lock);
	struct ubifs_bud *bud = find_bud(c, lnum);
	int jhead = bud ? bud->jhead : -1;
	spin_unlock(&c->buds_lock);
	return jhead < 0 ? nullptr : &c->jheads[jhead].wbuf;
}
