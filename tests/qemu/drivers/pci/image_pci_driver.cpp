// A driver for QEMU's "edu" card (1234:11e8), registered once the buses
// are scanned: its probe enables the function, reserves its BARs, maps
// BAR 0 and writes the liveness register, which reads back inverted; then
// the driver is unregistered again, which removes it from the card. A
// driver for QEMU's pci-testdev (1b36:0005) maps its expansion ROM and
// prints the size its images span and the first image's signature.
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>

#define EDU_LIVENESS 0x04

static void *edu_regs;

static int edu_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	int ret = pci_enable_device(dev);

	if (ret)
		return ret;
	ret = pci_request_regions(dev, "edu");
	if (ret)
		goto disable;
	edu_regs = pci_iomap(dev, 0, 0);
	if (!edu_regs) {
		ret = -ENOMEM;
		goto release;
	}
	out_le32((volatile u32 *)((u8 *)edu_regs + EDU_LIVENESS), 0x12345678);
	pr_info("pci_driver: edu bound, live %#010x\n", in_le32((volatile u32 *)((u8 *)edu_regs + EDU_LIVENESS)));
	return 0;
release:
	pci_release_regions(dev);
disable:
	pci_disable_device(dev);
	return ret;
}

static void edu_remove(struct pci_dev *dev)
{
	pci_iounmap(dev, edu_regs);
	pci_release_regions(dev);
	pci_disable_device(dev);
	pr_info("pci_driver: edu removed\n");
}

static const struct pci_device_id edu_ids[] = {
	{PCI_DEVICE(0x1234, 0x11e8)},
	{},
};

static struct pci_driver edu_driver = {.name = "edu", .id_table = edu_ids, .probe = edu_probe, .remove = edu_remove};

static int testdev_probe(struct pci_dev *dev, const struct pci_device_id *)
{
	size_t size;
	// The ROM answers only while the function decodes memory.
	int ret = pci_enable_device(dev);

	if (ret)
		return ret;
	u8 *rom = (u8 *)pci_map_rom(dev, &size);
	if (!rom) {
		pr_err("pci_rom: no ROM\n");
		pci_disable_device(dev);
		return -ENODEV;
	}
	pr_info("pci_rom: size %zu sig %#06x\n", size, in_8(rom) | in_8(rom + 1) << 8);
	pci_unmap_rom(dev, rom);
	pci_disable_device(dev);
	return 0;
}

static const struct pci_device_id testdev_ids[] = {
	{PCI_DEVICE(0x1b36, 0x0005)},
	{},
};

static struct pci_driver testdev_driver = {.name = "pci_rom", .id_table = testdev_ids, .probe = testdev_probe};

static int edu_driver_test(void)
{
	int ret = pci_register_driver(&edu_driver);

	if (ret) {
		pr_err("pci_driver: register failed %d\n", ret);
		return ret;
	}
	pci_unregister_driver(&edu_driver);
	ret = pci_register_driver(&testdev_driver);
	if (ret)
		pr_err("pci_rom: register failed %d\n", ret);
	return ret;
}
late_initcall(edu_driver_test);
