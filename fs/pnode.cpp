// Mount propagation. Peer groups and slaves come with propagation; until
// a mount can be shared, a mount propagates to nothing, and only its own
// references can keep it busy.
#include "mount.h"

int propagate_mount_busy(struct mount *mnt, int refcnt) { return mnt_get_count(mnt) > refcnt; }
