/*
 * SPI: controllers, the devices on their chip selects, drivers for those
 * devices, and synchronous messages. What exists so far is what GPIO
 * expanders need: device records, set-up, driver registration on the
 * "spi" bus, and one synchronous transfer path per controller.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>

#define SPI_NAME_SIZE 32

/* Mode bits. */
#define SPI_CPHA 0x01
#define SPI_CPOL 0x02
#define SPI_CS_HIGH 0x04
#define SPI_LSB_FIRST 0x08
#define SPI_3WIRE 0x10

struct spi_device;
struct spi_message;

struct spi_controller {
	struct device dev;
	s16 bus_num;
	/* Mode bits the controller understands. */
	u32 mode_bits;
	/* Checks and applies one device's mode, word size and speed. */
	int (*setup)(struct spi_device *spi);
	/* Moves a whole message; sets its status and length and returns the status. */
	int (*transfer_one_message)(struct spi_controller *ctlr, struct spi_message *msg);
	/* Held around each synchronous message. */
	struct mutex bus_lock_mutex;
};

struct spi_device {
	struct device dev;
	struct spi_controller *controller;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	u32 mode;
	int irq;
	/* The name drivers are matched by and GPIO chips are labelled with. */
	char modalias[SPI_NAME_SIZE];
};

static inline struct spi_device *to_spi_device(struct device *dev) { return container_of(dev, struct spi_device, dev); }
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	int status;
	unsigned int actual_length;
};

static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	INIT_LIST_HEAD(&m->transfers);
}

static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	unsigned long driver_data;
};

struct spi_driver {
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	void (*remove)(struct spi_device *spi);
	struct device_driver driver;
};

static inline struct spi_driver *to_spi_driver(const struct device_driver *drv)
{
	return container_of(drv, struct spi_driver, driver);
}

extern const struct bus_type spi_bus_type;

/* Registers a driver on the "spi" bus (owner may be null for built-in code). */
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
#define spi_register_driver(driver) __spi_register_driver(nullptr, driver)
void spi_unregister_driver(struct spi_driver *sdrv);

/* Checks the device's mode against its controller and applies it (a word size of 0 means 8). */
int spi_setup(struct spi_device *spi);
/* Moves the message and waits for it, holding the controller's bus lock: the message's status. */
int spi_sync(struct spi_device *spi, struct spi_message *message);

/* Controllers and their devices. */
void spi_controller_init(struct spi_controller *ctlr, struct device *parent, s16 bus_num);
struct spi_device *spi_alloc_device(struct spi_controller *ctlr);
/* Adds the device as "spi<bus>.<chip select>"; drivers are tried on it. */
int spi_add_device(struct spi_device *spi);
void spi_unregister_device(struct spi_device *spi);
