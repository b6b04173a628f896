// Test image: opening by name. A kernel thread makes the image's in-memory
// file system its root and working directory and runs a usr/ program that
// opens, creates, truncates and makes unnamed files there through the
// system calls. The thread then opens under a given root, on the mount
// made read-only (an existing name still opens with O_CREAT for reading,
// O_EXCL still reports it, a new name is refused) and as a user who may
// not write the directory (the same, with -EACCES for the new name).
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include "image_thread.h"
#include "image_user_prog.h"
#include "image_memfs.h"

IMAGE_USER_PROG_EXTERN(open_names);

// 0 when name opens under root with flags (closed again), else the error.
static long open_under(const struct path *root, const char *name, int flags)
{
	struct file *f = file_open_root(root, name, flags, 0644);
	if (IS_ERR(f))
		return PTR_ERR(f);
	fput(f);
	return 0;
}

static int open_run(void)
{
	static const char *const argv[] = {"/bin/open_names", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"open_names", IMAGE_USER_PROG_BYTES(open_names), argv, envp};
	struct vfsmount *mnt = image_memfs_mount();
	bool ok = mnt != nullptr;

	if (ok) {
		struct path root = {mnt, mnt->mnt_root};
		pid_t pid;
		int status = -1;

		set_fs_root(current->fs, &root);
		set_fs_pwd(current->fs, &root);
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test open: %s reaped (%s), status %d\n", prog.name, err ? "FAILED" : "ok", status);
		ok = !err && status == 0;

		struct path dir;
		err = kern_path("/o", WALK_DIRECTORY, &dir);
		ok = ok && !err;
		if (!err) {
			long found = open_under(&dir, "/f", O_RDONLY);
			pr_info("test open: \"/f\" under /o -> %ld\n", found);
			mnt->mnt_flags |= MNT_READONLY;
			long existing = open_under(&dir, "f", O_RDONLY | O_CREAT);
			long excl = open_under(&dir, "f", O_RDONLY | O_CREAT | O_EXCL);
			long fresh = open_under(&dir, "new", O_RDONLY | O_CREAT);
			long trunc = open_under(&dir, "f", O_RDONLY | O_TRUNC);
			mnt->mnt_flags &= ~MNT_READONLY;
			pr_info("test open: read-only: O_CREAT of f -> %ld, O_CREAT|O_EXCL -> %ld, O_CREAT of new -> %ld, O_TRUNC -> %ld\n",
				existing, excl, fresh, trunc);
			ok = ok && !found && !existing && excl == -EEXIST && fresh == -EROFS && trunc == -EROFS;

			// A user who may not write the directory still opens an existing name with O_CREAT.
			struct cred *user = prepare_creds();
			ok = ok && user;
			if (user) {
				user->fsuid = 1000;
				user->fsgid = 1000;
				user->cap_effective = 0;
				const struct cred *old = override_creds(user);
				existing = open_under(&dir, "f", O_RDONLY | O_CREAT);
				fresh = open_under(&dir, "new", O_RDONLY | O_CREAT);
				revert_creds(old);
				put_cred(user);
				pr_info("test open: uid 1000: O_CREAT of f -> %ld, O_CREAT of new -> %ld\n", existing, fresh);
				ok = ok && !existing && fresh == -EACCES;
			}
			path_put(&dir);
		}
	}
	pr_info("test open: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int open_tests(void)
{
	image_run_in_thread("open-test", open_run);
	return 0;
}
late_initcall(open_tests);
