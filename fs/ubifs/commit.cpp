/*
 * The commit state: requests for a background commit and notes that a
 * commit must run before journal or garbage-collection work goes on.
 */
#include <zelvo/sched.h>

#include "misc.h"

void ubifs_request_bg_commit(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	if (c->cmt_state == COMMIT_RESTING) {
		c->cmt_state = COMMIT_BACKGROUND;
		spin_unlock(&c->cs_lock);
		if (c->bgt && !c->need_bgt) {
			c->need_bgt = 1;
			wake_up_process(c->bgt);
		}
		return;
	}
	spin_unlock(&c->cs_lock);
}

void ubifs_commit_required(struct ubifs_info *c)
{
	spin_lock(&c->cs_lock);
	switch (c->cmt_state) {
	case COMMIT_RESTING:
	case COMMIT_BACKGROUND:
		c->cmt_state = COMMIT_REQUIRED;
		break;
	case COMMIT_RUNNING_BACKGROUND:
		c->cmt_state = COMMIT_RUNNING_REQUIRED;
		break;
	default:
		break;
	}
	spin_unlock(&c->cs_lock);
}
