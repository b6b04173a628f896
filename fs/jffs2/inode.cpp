// The inodes garbage collection works on. No JFFS2 inode is ever in memory
// before the file system's inode operations exist, so there is none to hand out.
#include "records.h"

struct jffs2_inode_info *jffs2_gc_fetch_inode(struct jffs2_sb_info *c, int inum, int unlinked)
{
	(void)c;
	(void)inum;
	(void)unlinked;
	return nullptr;
}

void jffs2_gc_release_inode(struct jffs2_sb_info *c, struct jffs2_inode_info *f)
{
	(void)c;
	(void)f;
}
