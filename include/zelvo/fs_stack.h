/* What stacked file systems copy from the inode below (fs/stack.cpp). */
#pragma once

struct inode;

/* Size and block count. */
void fsstack_copy_inode_size(struct inode *dst, struct inode *src);
/* Mode, owner, group, device, times, block-size bits, flags and link count. */
void fsstack_copy_attr_all(struct inode *dest, const struct inode *src);
