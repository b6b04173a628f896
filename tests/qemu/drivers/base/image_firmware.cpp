// Test image: a firmware file from the initial RAM file system. A late
// start-up call asks the loader for lib/firmware/zelvo-test.bin, which the
// boot's archive carries; the loader waits for the unpacking and reads it
// from the system's root.
#include <zelvo/firmware.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

static int firmware_image_request(void)
{
	const struct firmware *fw;
	int ret = request_firmware(&fw, "zelvo-test.bin", nullptr);

	if (ret) {
		pr_info("firmware: zelvo-test.bin failed with error %d\n", ret);
		return 0;
	}
	pr_info("firmware: zelvo-test.bin %zu bytes\n", fw->size);
	// The archive's file ends in a newline, left out here.
	pr_info("firmware: zelvo-test.bin holds \"%.*s\"\n", fw->size ? (int)fw->size - 1 : 0, (const char *)fw->data);
	release_firmware(fw);
	return 0;
}
late_initcall(firmware_image_request);
