/*
 * The capability rules (security/commoncap.cpp): the system's only
 * security policy. Other subsystems call these checks directly.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/capability.h>
#include <zelvo/uidgid.h>

struct cred;
struct task_struct;
struct user_namespace;
struct timespec64;
struct timezone;
struct binprm;
struct file;
struct dentry;
struct inode;
struct mm_struct;
struct mnt_idmap;
struct ctl_table;

/* Ptrace access modes: read or attach, with file-system or real credentials. */
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02
#define PTRACE_MODE_NOAUDIT 0x04
#define PTRACE_MODE_FSCREDS 0x08
#define PTRACE_MODE_REALCREDS 0x10

/* The prctl options the capability rules answer. */
#define PR_GET_KEEPCAPS 7
#define PR_SET_KEEPCAPS 8
#define PR_CAPBSET_READ 23
#define PR_CAPBSET_DROP 24
#define PR_GET_SECUREBITS 27
#define PR_SET_SECUREBITS 28
#define PR_CAP_AMBIENT 47
#define PR_CAP_AMBIENT_IS_SET 1
#define PR_CAP_AMBIENT_RAISE 2
#define PR_CAP_AMBIENT_LOWER 3
#define PR_CAP_AMBIENT_CLEAR_ALL 4

/* "security.capability": revision in the top byte of the first word, one size each. */
#define VFS_CAP_REVISION_1 0x01000000U
#define VFS_CAP_REVISION_2 0x02000000U
#define VFS_CAP_REVISION_3 0x03000000U
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define XATTR_CAPS_SZ_3 24

/* A file's capabilities, decoded. */
struct cpu_vfs_cap_data {
	u32 magic_etc;
	kuid_t rootid;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

/* Cleared by "no_file_caps". */
extern int file_caps_active;
/* The sysctl "vm.mmap_min_addr" and what mappings obey. */
extern unsigned long mmap_min_addr_setting;
extern unsigned long mmap_min_addr;

/* Kinds of uid change passed to cap_task_fix_setuid. */
#define SETID_UID 1
#define SETID_REUID 2
#define SETID_RESUID 4
#define SETID_FSUID 8

/* 0 when the credentials hold cap in ns, else -1; the options do not change the answer. */
int cap_capable(const struct cred *cred, struct user_namespace *ns, int cap, unsigned int opts);
/* The target's sets, from its objective credentials: 0. */
int cap_get_task_sets(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
		      kernel_cap_t *permitted);
/* Checks the sets capset asks for against old and stores them in new: 0, -1 or -22. */
int cap_set_task_sets(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
		      const kernel_cap_t *inheritable, const kernel_cap_t *permitted);
/* Adjusts new's capability sets after a uid change of the given kind: 0 or -22. */
int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int kind);
/* 0 when the caller may set the time or the time zone, else -1. */
int cap_time_setting_allowed(const struct timespec64 *ts, const struct timezone *tz);
/* 0 when the caller may change the task's scheduling, else -1. */
int cap_task_setscheduler(struct task_struct *p);
/* 0 when the caller may set the task's nice value, else -1. */
int cap_task_setnice(struct task_struct *p, int nice);
/* 0 when the caller may change the task's I/O priority, else -1. */
int cap_task_set_io_priority(struct task_struct *p);

/* Ptrace: mode bit 0x8 checks against the caller's effective set. */
int cap_ptrace_access_allowed(struct task_struct *child, unsigned int mode);
int cap_ptrace_trace_me_check(struct task_struct *parent);

/* The capability prctl options: a result, an error, or -38 for other options. */
int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
/* 1 when the caller may use the administrator's overcommit reserve. */
int cap_vm_enough_memory(struct mm_struct *mm, long pages);
/* 0 when a mapping may start at addr, else -1. */
int cap_mmap_low_address_check(unsigned long addr);
int vm_mmap_min_addr_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos);

/* File capabilities. */
int cap_inode_need_killpriv(struct dentry *dentry);
int cap_inode_drop_file_caps(struct mnt_idmap *idmap, struct dentry *dentry);
/* The attribute as the caller may see it (in *buffer, kmalloc'd, with alloc): size or error. */
int cap_inode_getsecurity(struct mnt_idmap *idmap, struct inode *inode, const char *name, void **buffer, bool alloc);
/* Checks a value to be written; a converted one replaces *ivalue (kmalloc'd): new size or error. */
int cap_convert_nscap(struct mnt_idmap *idmap, struct dentry *dentry, const void **ivalue, size_t size);
int cap_inode_xattr_set_check(struct dentry *dentry, const char *name, const void *value, size_t size, int flags);
int cap_inode_xattr_remove_check(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int cap_read_file_caps(struct mnt_idmap *idmap, struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps);
/* Fills the exec's credentials from the caller's and the file's capabilities. */
int cap_bprm_creds_from_file(struct binprm *bprm, const struct file *file);
