// The test-only link kind "zt" in the network test images, beside the tp
// devices; vmzelvo never has it.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include "../../../support/zt_link.h"

static int zt_kind_boot(void)
{
	int err = zt_link_register();

	if (err)
		pr_err("zt: link kind not registered: %d\n", err);
	return err;
}
late_initcall(zt_kind_boot);
