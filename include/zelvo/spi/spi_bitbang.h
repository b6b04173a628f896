/*
 * SPI controllers that shift words a bit at a time: the driver gives a
 * chip-select function and a word function per clock mode; the framework
 * supplies the controller's per-device set-up, per-transfer clock and word
 * size, the buffer loops for 8-, 16- and 32-bit words and the chip-select
 * timing.
 */
#pragma once

#include <zelvo/spi/spi.h>
#include <zelvo/mutex.h>

#define BITBANG_CS_ACTIVE 1
#define BITBANG_CS_INACTIVE 0

/* The longest half clock period a word function is asked to keep: 5 ms. */
#define SPI_BITBANG_MAX_NSECS 5000000u

typedef u32 (*spi_bitbang_txrx_word_t)(struct spi_device *spi, unsigned int nsecs, u32 word, u8 bits,
				       unsigned int flags);

/* Embedded first in the controller driver's private area. */
struct spi_bitbang {
	struct mutex lock;
	u8 busy;
	u8 use_dma;
	u16 flags;
	struct spi_controller *master;
	int (*setup_transfer)(struct spi_device *spi, struct spi_transfer *t);
	void (*chipselect)(struct spi_device *spi, int is_on);
	int (*txrx_bufs)(struct spi_device *spi, struct spi_transfer *t);
	/* Indexed by the clock mode: polarity x 2 + phase. */
	spi_bitbang_txrx_word_t txrx_word[4];
	int (*set_line_direction)(struct spi_device *spi, bool output);
};

/* A device's state: the half clock period, its word function and buffer loop. */
struct spi_bitbang_cs {
	unsigned int nsecs;
	spi_bitbang_txrx_word_t txrx_word;
	int (*txrx_bufs)(struct spi_device *spi, spi_bitbang_txrx_word_t txrx_word, unsigned int nsecs,
			 struct spi_transfer *t, unsigned int flags);
};

int spi_bitbang_init(struct spi_bitbang *bitbang);
int spi_bitbang_start(struct spi_bitbang *bitbang);
void spi_bitbang_stop(struct spi_bitbang *bitbang);
int spi_bitbang_setup(struct spi_device *spi);
void spi_bitbang_cleanup(struct spi_device *spi);
int spi_bitbang_setup_transfer(struct spi_device *spi, struct spi_transfer *t);
