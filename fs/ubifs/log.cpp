/* The journal's LEBs (buds) by number. */
#include "misc.h"

struct ubifs_bud *ubifs_search_bud(struct ubifs_info *c, int lnum)
{
	struct rb_node *p;

	spin_lock(&c->buds_lock);
	p = c->buds.node;
	while (p) {
		struct ubifs_bud *bud = rb_entry(p, struct ubifs_bud, rb);

		if (lnum < bud->lnum) {
			p = p->left;
		} else if (lnum > bud->lnum) {
			p = p->right;
		} else {
			spin_unlock(&c->buds_lock);
			return bud;
		}
	}
	spin_unlock(&c->buds_lock);
	return nullptr;
}
