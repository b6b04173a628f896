// Kernfs file nodes. Open files, their contents and mappings come with the
// file side of kernfs; until then no node has open files, so removal has
// none to unmap or release.
#include "kernfs-internal.h"

bool kernfs_should_drain_open_files(struct kernfs_node *kn)
{
	// Only a file node can have open files, and without the open-file
	// record nobody has one open.
	return kernfs_type(kn) == KERNFS_NODE_FILE && kn->attr.open;
}

void kernfs_drain_open_files(struct kernfs_node *kn) { (void)kn; }
