// Test image: an nvmem provider on the running system. A RAM-backed
// EEPROM of 64 bytes (byte i holds i, but for the base MAC address
// 02:00:5e:10:00:01 at 0 and "ZLV12345" at 0x10) is registered for the
// tree's "zelvo,test-nvmem-ram" node, whose fixed layout names the two
// cells; the program nvmem_probe then reads it all through sysfs.
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/nvmem-consumer.h>
#include <zelvo/nvmem-provider.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(nvmem_probe);

static u8 nvmem_test_ram[64];

static int nvmem_test_read(void *, unsigned int offset, void *val, size_t bytes)
{
	if (offset + bytes > sizeof(nvmem_test_ram))
		return -EINVAL;
	memcpy(val, nvmem_test_ram + offset, bytes);
	return 0;
}

static int nvmem_test_write(void *, unsigned int offset, void *val, size_t bytes)
{
	if (offset + bytes > sizeof(nvmem_test_ram))
		return -EINVAL;
	memcpy(nvmem_test_ram + offset, val, bytes);
	return 0;
}

static int nvmem_run(void)
{
	static const char *const argv[] = {"/bin/nvmem_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"nvmem_probe", IMAGE_USER_PROG_BYTES(nvmem_probe), argv, envp};
	static const u8 mac[6] = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-nvmem-ram");
	struct nvmem_provider_config config = {};
	struct platform_device *pdev;
	struct nvmem_device *nvmem;
	int status = -1;
	pid_t pid;

	for (unsigned int i = 0; i < sizeof(nvmem_test_ram); i++)
		nvmem_test_ram[i] = (u8)i;
	memcpy(nvmem_test_ram, mac, sizeof(mac));
	memcpy(nvmem_test_ram + 0x10, "ZLV12345", 8);

	pdev = platform_device_register_simple("nvmem-test-ram", -1, nullptr, 0);
	if (!np || IS_ERR(pdev)) {
		pr_info("test nvmem: FAILED, no node or device\n");
		return 0;
	}
	config.dev = &pdev->dev;
	config.name = "test-eeprom";
	config.id = NVMEM_ID_AUTO;
	config.of_node = np;
	config.kind = NVMEM_KIND_EEPROM;
	config.read_op = nvmem_test_read;
	config.write_op = nvmem_test_write;
	config.size = sizeof(nvmem_test_ram);
	config.word_size = 1;
	config.stride = 1;
	nvmem = nvmem_register(&config);
	if (IS_ERR(nvmem)) {
		pr_info("test nvmem: FAILED, register %ld\n", PTR_ERR(nvmem));
		return 0;
	}
	pr_info("test nvmem: registered %s\n", nvmem_dev_name(nvmem));
	int err = image_user_prog_run(&prog, &pid, &status);
	pr_info("test nvmem: nvmem_probe %d, status %d\n", err, status);
	pr_info("test nvmem: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
	return 0;
}

static int nvmem_tests(void)
{
	image_run_in_thread("nvmem-test", nvmem_run);
	return 0;
}
late_initcall(nvmem_tests);
