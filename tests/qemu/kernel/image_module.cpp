// Test image: loads the embedded module object with the loader, as
// init_module would after copying it in, then warns so that the report
// lists the module.
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

extern const char test_module_image[], test_module_image_end[];

static int load_embedded_module(void)
{
	unsigned long len = (unsigned long)(test_module_image_end - test_module_image);
	void *image = vmalloc(len);

	if (!image)
		return -12;
	memcpy(image, test_module_image, len);
	int ret = module_load(image, len, nullptr, 0);
	pr_info("test module: module_load returned %d\n", ret);
	WARN(ret == 0, "test module: loaded\n");
	return 0;
}
late_initcall(load_embedded_module);
