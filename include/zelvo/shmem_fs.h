/* Tmpfs (mm/shmem.cpp): the memory file system whose pages can be swapped. */
#pragma once

struct fs_context;
struct vfsmount;
struct file_system_type;

extern struct file_system_type tmpfs_fs_type;
/* The kernel-internal tmpfs mount unnamed files live on, or an error pointer. */
extern struct vfsmount *shmem_internal_mount;

/* A tmpfs mount context: 0 or -ENOMEM. */
int shmem_init_mount_context(struct fs_context *fc);
/* Start-up: registers tmpfs and makes its internal mount. */
void shmem_init_at_boot(void);
