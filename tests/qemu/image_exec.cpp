// Test image: programs started by exec. The archive's /init is run as the
// first process; its descriptors 0-2 and those of the programs it starts
// are a console device at 5:1 of this image (there is no terminal driver
// yet), whose writes go to the consoles. An ioctl of that device runs a
// user-mode helper, so that /init decides when the helper's line comes.
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/cdev.h>
#include <zelvo/kdev_t.h>
#include <zelvo/printk.h>
#include <zelvo/umh.h>
#include "image_memfs.h"

#define EXEC_TEST_RUN_HELPER 0x5a01

static long exec_console_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	static char arg0[] = "/bin/args", arg1[] = "umh";
	static char *argv[] = {arg0, arg1, nullptr};
	static char *envp[] = {nullptr};

	if (cmd != EXEC_TEST_RUN_HELPER)
		return -ENOTTY;
	// The helper's exit status (42 from /bin/args) in wait's form.
	return call_usermodehelper(arg0, argv, envp, UMH_WAIT_PROC);
}

static const struct file_operations exec_console_fops = {
	.write = image_console_write,
	.unlocked_ioctl = exec_console_ioctl,
};

static struct cdev exec_console;

static int exec_console_init(void)
{
	int err = register_chrdev_region(MKDEV(5, 1), 1, "/dev/console");
	if (!err) {
		cdev_init(&exec_console, &exec_console_fops);
		err = cdev_add(&exec_console, MKDEV(5, 1), 1);
	}
	pr_info("test exec: console device 5:1 added (%d)\n", err);
	return 0;
}
device_initcall(exec_console_init);
