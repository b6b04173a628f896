// A serial NOR chip end to end: the "spi-nor" driver binds to an SPI
// device, identifies the chip model behind the SPI core's model
// controller, registers it with the partitions of its "fixed-partitions"
// child, and MTD users erase, program and read it back.
#include <memory>
#include <vector>

#include "mtd_test.h"
#include "support/klog.h"
#include "sim/spi_nor_chip.h"
#include "support/ksysfs.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/of.h>
#include <zelvo/platform_device.h>
#include <zelvo/err.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

int spi_bus_init(void);

namespace {

struct spi_nor_mtd_test : ::testing::Test {
	static inline oftree::Blob *blob;
	static inline struct platform_device *parent;
	KlogCapture log;

	static void SetUpTestSuite()
	{
		mtd_test_boot(DTB_SPI_NOR_MTD, blob);
		ktest_boot_irq();
		ktest_sched_boot();
		ktest_time_boot();
		ktest_kthreadd_start();
		ASSERT_EQ(spi_bus_init(), 0);
		ASSERT_EQ(ofpart_parser_init(), 0);
		// The bus must exist before the driver registers on it, and the parser before a chip is
		// added, since the partitions are made during the driver's probe.
		ASSERT_EQ(spi_nor_driver_init(), 0);
		parent = platform_device_register_simple("spi-host", 0, nullptr, 0);
		ASSERT_FALSE(IS_ERR(parent));
	}
	// Runs the body in a kernel task, where SPI transfers may sleep, and returns once it is done,
	// so bodies may capture the test's locals by reference. A failed assertion leaves only this
	// function; results that start at -1 then show that the body never set them.
	static void run(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("spinor", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
};

TEST_F(spi_nor_mtd_test, a_chip_is_registered_split_erased_programmed_and_read)
{
	spi_nor_chip chip({0x20, 0x20, 0x14}, 1024 * 1024);
	auto m = std::make_unique<spi_test_ctrl>(&parent->dev);
	m->ctlr->num_chipselect = 1;
	m->ctlr->mode_bits = SPI_CPHA | SPI_CPOL;
	ASSERT_EQ(m->register_controller(), 0);
	// The chip is connected before the device is added, because binding the driver already reads
	// its ID.
	m->slaves[0] = &chip;
	struct spi_device *spi = spi_alloc_device(m->ctlr);
	ASSERT_NE(spi, nullptr);
	strscpy(spi->modalias, "spi-nor", sizeof(spi->modalias));
	spi->dev.of_node = of_find_node_by_path("/parted-flash");
	int added = -1;
	run([&] { added = spi_add_device(spi); });
	ASSERT_EQ(added, 0);
	EXPECT_TRUE(log.contains("m25p80 (1024 Kbytes)"));
	EXPECT_TRUE(log.contains("2 fixed-partitions partitions found on MTD device serial-flash"));
	// The driver's "spi-nor" group came with the binding.
	std::string files = std::string("bus/spi/devices/") + dev_name(&spi->dev) + "/spi-nor/";
	EXPECT_EQ(ksysfs_read((files + "manufacturer").c_str()), "st\n");
	EXPECT_EQ(ksysfs_read((files + "partname").c_str()), "m25p80\n");
	EXPECT_EQ(ksysfs_read((files + "jedec_id").c_str()), "202014\n");
	EXPECT_EQ(ksysfs_read_bin((files + "sfdp").c_str()), "(none)");

	struct mtd_info *boot = get_mtd_device_nm("boot");
	struct mtd_info *data = get_mtd_device_nm("data");
	ASSERT_FALSE(IS_ERR_OR_NULL(boot));
	ASSERT_FALSE(IS_ERR_OR_NULL(data));
	EXPECT_EQ(boot->size, 0x10000u);
	EXPECT_EQ(data->size, 0xf0000u);
	EXPECT_EQ(data->erasesize, 65536u);

	// Programming can only clear bits, so over zeros the pattern reads back only if the erase has
	// set the sector to 0xff first. The zeros also mark what the erase must leave alone.
	chip.array.assign(chip.array.size(), 0x00);
	u8 *buf = (u8 *)kmalloc(600, GFP_KERNEL);
	for (int i = 0; i < 600; i++)
		buf[i] = (u8)(i * 13 + 5);
	int erased = -1, written = -1, read = -1;
	size_t wlen = 0, rlen = 0;
	struct erase_info e = {0, 65536, 0};
	u8 *back = (u8 *)kzalloc(600, GFP_KERNEL);
	run([&] {
		erased = mtd_erase(data, &e);
		// From offset 200 the 600 bytes cross the chip's 256-byte pages, so they are programmed as
		// 56, 256, 256 and 32 bytes.
		written = mtd_write(data, 200, 600, &wlen, buf);
		read = mtd_read(data, 200, 600, &rlen, back);
	});
	EXPECT_EQ(erased, 0);
	EXPECT_EQ(written, 0);
	EXPECT_EQ(read, 0);
	EXPECT_EQ(wlen, 600u);
	EXPECT_EQ(rlen, 600u);
	EXPECT_EQ(memcmp(back, buf, 600), 0);
	// The partition's offsets land on the chip 64 KiB further on; the boot partition is untouched.
	EXPECT_EQ(memcmp(&chip.array[0x10000 + 200], buf, 600), 0);
	// The partition's first byte was erased but lies below the write at 200; the last byte before
	// the partition keeps its zero.
	EXPECT_EQ(chip.array[0x10000], 0xff);
	EXPECT_EQ(chip.array[0xffff], 0x00);
	ASSERT_EQ(chip.count(0xd8), 1u);
	EXPECT_EQ(chip.with(0xd8)[0].addr, 0x10000u);

	put_mtd_device(data);
	put_mtd_device(boot);
	kfree(buf);
	kfree(back);
	run([&] { spi_unregister_device(spi); });
	EXPECT_TRUE(IS_ERR_OR_NULL(get_mtd_device_nm("data")));
	EXPECT_EQ(ksysfs_node((files + "partname").c_str()), nullptr);
	// The controller goes last, after the device on it, while the chip it points to still exists.
	m.reset();
}

} // namespace
