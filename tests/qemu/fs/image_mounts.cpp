// Test image: the first mount tree. The init thread's root and working
// directory are the root mount of the boot namespace, a "rootfs" instance
// (tmpfs behind it when no root device is named) locked in place; the
// internal tmpfs mount exists; the registry lists what start-up registered.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/dcache.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/err.h>
#include "../../../fs/mount.h"

static char proc_text[512];

static int mounts_report(void)
{
	struct fs_struct *fs = current->fs;
	struct mount *root = current->nsproxy->mnt_ns->root;
	bool ok = root && current->nsproxy->mnt_ns == &init_mnt_ns;

	if (ok) {
		bool root_ok = fs->root.mnt == &root->mnt && fs->root.dentry == root->mnt.mnt_root;
		bool pwd_ok = fs->pwd.mnt == &root->mnt && fs->pwd.dentry == root->mnt.mnt_root;
		pr_info("test mounts: pid %d root %s, pwd %s: %s instance from \"%s\", mount %d%s\n", current->pid,
			root_ok ? "is the rootfs mount" : "ELSEWHERE", pwd_ok ? "is the rootfs mount" : "ELSEWHERE",
			root->mnt.mnt_sb->s_type->name, root->mnt_devname, root->mnt_id,
			(root->mnt.mnt_flags & MNT_LOCKED) ? ", locked" : "");
		ok = root_ok && pwd_ok && !strcmp(root->mnt.mnt_sb->s_type->name, "rootfs") &&
		     S_ISDIR(root->mnt.mnt_root->d_inode->i_mode);
	}
	pr_info("test mounts: initial root is %s\n", rootfs_is_tmpfs ? "tmpfs" : "ramfs");
	if (IS_ERR_OR_NULL(shmem_internal_mount)) {
		ok = false;
	} else {
		pr_info("test mounts: internal tmpfs mount of \"%s\"\n", shmem_internal_mount->mnt_sb->s_type->name);
	}

	struct seq_file m = {};
	m.buf = proc_text;
	m.size = sizeof(proc_text);
	filesystems_proc_show(&m, nullptr);
	for (char *line = proc_text, *end; line < proc_text + m.count; line = end + 1) {
		end = strchr(line, '\n');
		*end = '\0';
		pr_info("test mounts: filesystems: %s\n", line);
	}
	pr_info("test mounts: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(mounts_report);
