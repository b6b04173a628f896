// Mount propagation. Peer groups and slaves come with propagation; until
// a mount can be shared, every mount is private: it propagates to nothing,
// and only its own references can keep it busy.
#include "mount.h"
#include <zelvo/mount.h>
#include <uapi/mount.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// Busy: children, or users beyond the expected references.
int propagate_mount_busy(struct mount *mnt, int refcnt)
{
	if (!mnt_has_parent(mnt))
		return mnt_get_count(mnt) > refcnt;
	return !list_empty(&mnt->mnt_mounts) || mnt_get_count(mnt) > refcnt;
}

void propagate_mount_unlock(struct mount *mnt) { BUG_ON(!mnt_has_parent(mnt)); }

int propagate_mnt(struct mount *dest_mnt, struct mountpoint *dest_mp, struct mount *source_mnt)
{
	(void)dest_mnt;
	(void)dest_mp;
	(void)source_mnt;
	return 0;
}

void propagate_umount(struct list_head *list) { (void)list; }

// Shared and slave mounts need peer groups, which are not there yet.
int change_mnt_propagation(struct mount *mnt, int type)
{
	switch (type) {
	case MS_PRIVATE:
		mnt->mnt.mnt_flags &= ~MNT_UNBINDABLE;
		return 0;
	case MS_UNBINDABLE:
		mnt->mnt.mnt_flags |= MNT_UNBINDABLE;
		return 0;
	default:
		return -EINVAL;
	}
}

int invent_group_ids(struct mount *mnt, int recurse)
{
	(void)mnt;
	(void)recurse;
	return -EINVAL;
}
