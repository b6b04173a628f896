// Test image: the first root. The boot carries an archive whose /init is a
// usr/ program; once the unpacking job is done, a kernel thread reads that
// /init back from the tmpfs root the archive was unpacked into and runs it
// as a user program (exec of a program file is not there yet). The program
// makes a directory and a file on that root, writes it, reads it back and
// lists the root; its exit status says which step failed. The thread then
// reads the program's file from the kernel side.
#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/fs_struct.h>
#include <zelvo/sched.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include "image_thread.h"
#include "image_user_prog.h"

// The whole of a file of the root, in a vmalloc buffer the caller frees; or null.
static u8 *rootfs_read_all(const char *path, loff_t *size)
{
	struct file *f = filp_open(path, O_RDONLY, 0);
	u8 *buf;

	if (IS_ERR(f)) {
		pr_info("test rootfs: open %s -> %ld\n", path, PTR_ERR(f));
		return nullptr;
	}
	*size = file_inode(f)->i_size;
	buf = (u8 *)vmalloc(*size ? (unsigned long)*size : 1);
	loff_t pos = 0;
	ssize_t n = buf ? kernel_read(f, buf, (size_t)*size, &pos) : -ENOMEM;
	fput(f);
	if (n != *size) {
		pr_info("test rootfs: read %s -> %zd of %lld\n", path, n, (long long)*size);
		vfree(buf);
		return nullptr;
	}
	return buf;
}

static int rootfs_run(void)
{
	static const char *const argv[] = {"/init", nullptr};
	static const char *const envp[] = {"HOME=/", nullptr};
	loff_t size = 0;
	bool ok = false;

	wait_for_initramfs();
	// The rootfs type is tmpfs underneath: its super block says so.
	bool tmpfs_root = current->fs->root.mnt->mnt_sb->s_magic == TMPFS_MAGIC;
	pr_info("test rootfs: the root is %s\n", tmpfs_root ? "tmpfs" : "NOT tmpfs");
	u8 *elf = rootfs_read_all("/init", &size);
	if (elf) {
		pr_info("test rootfs: /init from the archive is %lld bytes, starts %s\n", (long long)size,
			size >= 4 && !memcmp(elf, "\x7f" "ELF", 4) ? "ELF" : "with something else");
		const struct image_user_prog prog = {"init-prog", elf, elf + size, argv, envp};
		pid_t pid;
		int status = -1;
		int err = image_user_prog_run(&prog, &pid, &status);
		pr_info("test rootfs: /init ran (%d), status %#06x\n", err, status);
		vfree(elf);
		loff_t note_size = 0;
		u8 *note = rootfs_read_all("/data/note", &note_size);
		if (note) {
			pr_info("test rootfs: /data/note holds \"%.*s\"\n", (int)note_size - 1, (const char *)note);
			vfree(note);
		}
		ok = !err && status == 0 && note && tmpfs_root;
	}
	pr_info("test rootfs: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int rootfs_tests(void)
{
	image_run_in_thread("rootfs-test", rootfs_run);
	return 0;
}
late_initcall(rootfs_tests);
