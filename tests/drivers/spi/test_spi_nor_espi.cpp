// A serial NOR chip behind the eSPI controller, as boards carry their boot
// flash: the controller's tree node names the chip, the "spi-nor" driver
// identifies it through real transactions (FIFOs, interrupts, receive
// skip), registers it with its fixed partitions, and MTD users erase,
// program and read it back.
#define DTB_ESPI DTB_SPI_NOR_ESPI
#include "espi_test.h"
#include "fs/proc/proc_env.h"
#include "support/kdebugfs.h"
#include "sim/spi_nor_chip.h"

#include <zelvo/mtd/mtd.h>
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

int mtd_core_start(void);
int ofpart_parser_init(void);

using namespace espitest;

namespace {

struct EspiNor : EspiTest {
	static void SetUpTestSuite()
	{
		// /proc before the device model, as start-up orders them.
		ktest_vfs_boot();
		proc_test_boot();
		EspiTest::SetUpTestSuite();
		ktest_debugfs_start();
		ASSERT_EQ(mtd_core_start(), 0);
		ASSERT_EQ(ofpart_parser_init(), 0);
		ASSERT_EQ(spi_nor_driver_init(), 0);
	}
};

TEST_F(EspiNor, a_chip_on_the_controller_is_identified_split_erased_programmed_and_read)
{
	spi_nor_chip chip({0x20, 0x20, 0x14}, 1024 * 1024);
	espi = std::make_unique<espi_model>(0xe0007000, pic.get(), 59);
	espi->raise_cpu = [] { host_irq_inject(&cpu_irq); };
	espi->slaves[0] = &chip;
	// The controller's probe adds the chip's device, whose probe talks to it:
	// a kernel thread, so that its messages can wait for the interrupt.
	run([&] { pdev = of_platform_device_create(oftest::node_at("/soc@e0000000/spi@7000"), nullptr, nullptr); });
	ASSERT_NE(pdev, nullptr);
	ASSERT_NE(device(0), nullptr);
	EXPECT_TRUE(logged("m25p80 (1024 Kbytes)")) << log.joined();
	EXPECT_TRUE(logged("2 fixed-partitions partitions found on MTD device boot-flash"));
	// Identification ran over the controller, not around it.
	ASSERT_FALSE(espi->transactions.empty());
	EXPECT_EQ(espi->transactions[0].tx.at(0), 0x9f);

	struct mtd_info *loader = get_mtd_device_nm("loader");
	struct mtd_info *settings = get_mtd_device_nm("settings");
	ASSERT_FALSE(IS_ERR_OR_NULL(loader));
	ASSERT_FALSE(IS_ERR_OR_NULL(settings));
	EXPECT_EQ(settings->size, 0xf0000u);

	chip.array.assign(chip.array.size(), 0x00);
	std::vector<u8> buf(600), back(600);
	for (size_t i = 0; i < buf.size(); i++)
		buf[i] = (u8)(i * 7 + 3);
	int erased = -1, written = -1, read = -1;
	size_t wlen = 0, rlen = 0;
	struct erase_info e = {0, 65536, 0};
	size_t before = espi->transactions.size();
	run([&] {
		erased = mtd_erase(settings, &e);
		written = mtd_write(settings, 250, buf.size(), &wlen, buf.data());
		read = mtd_read(settings, 250, back.size(), &rlen, back.data());
	});
	EXPECT_EQ(erased, 0);
	EXPECT_EQ(written, 0);
	EXPECT_EQ(read, 0);
	EXPECT_EQ(wlen, buf.size());
	EXPECT_EQ(rlen, back.size());
	EXPECT_EQ(back, buf);
	EXPECT_EQ(memcmp(&chip.array[0x10000 + 250], buf.data(), buf.size()), 0);
	EXPECT_EQ(chip.array[0x10000], 0xff);
	EXPECT_EQ(chip.array[0xffff], 0x00) << "the loader partition was touched";
	ASSERT_EQ(chip.count(0xd8), 1u);
	EXPECT_EQ(chip.with(0xd8)[0].addr, 0x10000u);
	// The fast read went as one transaction: command, address, a dummy byte, then the data.
	bool fast_read = false;
	for (size_t i = before; i < espi->transactions.size(); i++) {
		const auto &t = espi->transactions[i];
		if (!t.tx.empty() && t.tx[0] == 0x0b && t.len == 1 + 3 + 1 + back.size())
			fast_read = true;
	}
	EXPECT_TRUE(fast_read);

	put_mtd_device(settings);
	put_mtd_device(loader);
	run([&] {
		of_platform_device_destroy(&pdev->dev, nullptr);
		pdev = nullptr;
	});
	EXPECT_TRUE(IS_ERR_OR_NULL(get_mtd_device_nm("settings")));
}

} // namespace
