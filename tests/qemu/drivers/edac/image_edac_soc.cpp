// Test image: the SoC's error drivers on QEMU's board, whose DDR and L2
// error blocks read as zeros. The image adds /proc/ras_consumers, whose
// read prints the RAS core's count of listening daemons on the console;
// a usr/ program goes through the EDAC directories and holds the RAS
// daemon file open.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <zelvo/ras.h>
#include <zelvo/seq_file.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(edacsoc);

static int ras_consumers_show(struct seq_file *m, void *v)
{
	int n = ras_userspace_consumers();

	pr_info("ras: consumers %d\n", n);
	seq_printf(m, "%d\n", n);
	return 0;
}

static int edacsoc_run(void)
{
	static const char *const argv[] = {"/bin/edacsoc", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"edacsoc", IMAGE_USER_PROG_BYTES(edacsoc), argv, envp};
	pid_t pid;
	int status = -1;

	if (!proc_create_single("ras_consumers", 0444, nullptr, ras_consumers_show)) {
		pr_info("test edac soc: FAILED (no /proc/ras_consumers)\n");
		return 0;
	}
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test edac soc: status %d\n", status);
	pr_info("test edac soc: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int edac_soc_tests(void)
{
	image_run_in_thread("edac-soc-test", edacsoc_run);
	return 0;
}
late_initcall(edac_soc_tests);
