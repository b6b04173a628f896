/*
 * Anonymous-inode files (fs/anon_inodes.cpp): open files for kernel
 * objects that have no name in any visible file system.
 */
#pragma once

struct file;
struct inode;
struct super_block;
struct file_operations;

/* A file named name on the shared inode: or an error pointer. */
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv, int flags);
/* The same installed in a new descriptor (O_CLOEXEC in flags marks it): the descriptor or an error. */
int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv, int flags);
/* As anon_inode_getfd, on a fresh inode of its own. */
int anon_inode_getfd_secure(const char *name, const struct file_operations *fops, void *priv, int flags,
			    const struct inode *context_inode);
/* A fresh anonymous inode on sb, not marked internal; or an error pointer. */
struct inode *anon_inode_make_secure_inode(struct super_block *sb, const char *name, const struct inode *context_inode);
/* Start-up (fs level): the internal mount and the shared inode. */
int anon_inode_init(void);
