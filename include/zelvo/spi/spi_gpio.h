/* A GPIO SPI controller described without a device tree. */
#pragma once

#include <zelvo/types.h>

/* Its chip selects are the "cs" lines 0 to num_chipselect - 1 of the device. */
struct spi_gpio_platform_data {
	u16 num_chipselect;
};
