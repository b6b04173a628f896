// Kernfs start-up. The node and attribute caches it makes come with the
// kernfs node tree; until then nothing of kernfs needs setting up, and the
// call keeps its place in the mount-tree start-up.
#include <zelvo/kernfs.h>

void kernfs_start(void) {}
