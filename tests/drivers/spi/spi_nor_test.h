// Shared fixture of the serial NOR tests: a chip model on chip select 0
// of the SPI core's model controller, scanned by spi_nor_scan.
#pragma once

#include "spi_test.h"
#include "sim/spi_nor_chip.h"

#include <zelvo/of.h>
#include <zelvo/mtd/spi-nor.h>

namespace spitest {

inline constexpr u32 MiB = 1024 * 1024;

struct SpiNor : SpiTest {
	std::unique_ptr<spi_test_ctrl> m;
	struct spi_device *spi = nullptr;
	struct spi_mem mem = {};
	std::unique_ptr<spi_nor_chip> chip;
	struct spi_nor *nor = nullptr;

	// The SPI fixture's start-up, then this program's own device tree.
	static void SetUpTestSuite()
	{
		SpiTest::SetUpTestSuite();
		static oftest::Blob *nor_blob = new oftest::Blob(oftest::load(DTB_SPI_NOR));
		ASSERT_NE(oftest::unflatten_live(*nor_blob), nullptr);
	}
	void TearDown() override
	{
		if (spi)
			spi_unregister_device(spi);
		m.reset();
	}
	// A chip on chip select 0 of a controller offering the device's mode lines.
	void attach(std::vector<u8> id, u64 size, u32 dev_mode = 0)
	{
		chip = std::make_unique<spi_nor_chip>(std::move(id), size);
		m = std::make_unique<spi_test_ctrl>(&parent->dev);
		m->ctlr->num_chipselect = 1;
		m->ctlr->mode_bits = SPI_CPHA | SPI_CPOL | SPI_RX_DUAL | SPI_TX_DUAL | SPI_RX_QUAD | SPI_TX_QUAD;
		ASSERT_EQ(m->register_controller(), 0);
		spi = spi_alloc_device(m->ctlr);
		ASSERT_NE(spi, nullptr);
		strscpy(spi->modalias, "probe-none", sizeof(spi->modalias));
		spi->mode |= dev_mode;
		ASSERT_EQ(spi_add_device(spi), 0);
		m->slaves[0] = chip.get();
		mem.spi = spi;
		mem.name = dev_name(&spi->dev);
	}
	// spi_nor_scan with every capability; node is a path in the fixture tree or none.
	int scan(const char *name = nullptr, const char *node = nullptr)
	{
		int ret = -1;
		nor = (struct spi_nor *)devm_kzalloc(&spi->dev, sizeof(*nor), GFP_KERNEL);
		nor->spimem = &mem;
		nor->dev = &spi->dev;
		spi_mem_set_drvdata(&mem, nor);
		spi_set_drvdata(spi, &mem);
		if (node)
			nor->mtd.dev.of_node = of_find_node_by_path(node);
		run([&] {
			const u32 caps = SNOR_HWCAPS_ALL;
			ret = spi_nor_scan(nor, name, &caps);
		});
		return ret;
	}
	std::vector<unsigned int> lens(u8 opcode) const
	{
		std::vector<unsigned int> r;
		for (const auto &c : chip->with(opcode))
			r.push_back(c.len);
		return r;
	}
	std::string ops() const
	{
		std::string s;
		for (const auto &c : chip->log) {
			char b[8];
			snprintf(b, sizeof(b), "%02x ", c.opcode);
			s += b;
		}
		return s;
	}
};

} // namespace spitest
