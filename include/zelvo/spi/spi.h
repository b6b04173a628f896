/*
 * SPI: controllers register buses, devices sit on their chip selects
 * (from the device tree or made by drivers), drivers bind to devices, and
 * messages of transfers move either in the caller or through each
 * controller's queue, drained by its message pump thread.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/completion.h>
#include <zelvo/kthread.h>
#include <zelvo/scatterlist.h>
#include <zelvo/dma-mapping.h>

/* One size serves the device's modalias, the board info's modalias and the id table's name, so a
   name copied between them is not cut short. With its terminator, a name has at most 31
   characters. */
#define SPI_NAME_SIZE 32

/* Device mode bits. */
#define SPI_CPHA 0x01
#define SPI_CPOL 0x02
/* Polarity is bit 1 and phase is bit 0, so the mode number is polarity x 2 + phase: SPI_MODE_3 is
   2 | 1 = 3. This is the same numbering that indexes the word functions of a bit-banging
   controller, so masking a device mode with SPI_MODE_3 gives an index from 0 to 3. */
#define SPI_MODE_0 0
#define SPI_MODE_1 SPI_CPHA
#define SPI_MODE_2 SPI_CPOL
#define SPI_MODE_3 (SPI_CPOL | SPI_CPHA)
#define SPI_CS_HIGH 0x04
#define SPI_LSB_FIRST 0x08
#define SPI_3WIRE 0x10
#define SPI_LOOP 0x20
#define SPI_NO_CS 0x40
#define SPI_TX_DUAL 0x100
#define SPI_TX_QUAD 0x200
#define SPI_RX_DUAL 0x400
#define SPI_RX_QUAD 0x800
#define SPI_CS_WORD 0x1000
#define SPI_TX_OCTAL 0x2000
#define SPI_RX_OCTAL 0x4000
#define SPI_3WIRE_HIZ 0x8000
#define SPI_NO_RX 0x40000000u
#define SPI_NO_TX 0x80000000u

/* Controller flags. */
#define SPI_CONTROLLER_HALF_DUPLEX 0x1
#define SPI_CONTROLLER_NO_RX 0x2
#define SPI_CONTROLLER_NO_TX 0x4
#define SPI_CONTROLLER_MUST_RX 0x8
#define SPI_CONTROLLER_MUST_TX 0x10
#define SPI_CONTROLLER_GPIO_SS 0x20
#define SPI_CONTROLLER_SUSPENDED 0x40

/* Bits 0 to 31 of bits_per_word_mask: word sizes 1 to 32. */
#define SPI_BPW_MASK(bits) BIT((bits) - 1)

struct spi_device;
struct spi_message;
struct spi_transfer;
/* Only declared here: spi-mem.h includes this header and defines the type itself, so including it
   back would be circular. The controller can therefore hold only pointers to it. */
struct spi_controller_mem_ops;
struct spi_controller_mem_caps;
struct gpio_desc;
struct dma_chan;
struct software_node;

/* System times around a transfer's chosen words, for callers that ask. */
struct ptp_system_timestamp {
	u64 pre_ns;
	u64 post_ns;
};

/* A count of transfers and bytes, readable under its sequence counter. */
struct spi_statistics {
	/* Guards the counts below: on a 32-bit machine a u64 takes two loads, and a reader without the
	   counter could combine halves of an old and a new value. */
	u32 syncp;
	u64 messages;
	u64 transfers;
	u64 errors;
	u64 timedout;
	u64 spi_sync;
	u64 spi_sync_immediate;
	u64 spi_async;
	u64 bytes;
	u64 bytes_rx;
	u64 bytes_tx;
#define SPI_STATISTICS_HISTO_SIZE 17
	u64 transfer_bytes_histo[SPI_STATISTICS_HISTO_SIZE];
	u64 transfers_split_maxsize;
};

#define SPI_DELAY_UNIT_USECS 0
#define SPI_DELAY_UNIT_NSECS 1
#define SPI_DELAY_UNIT_SCK 2

/* A zeroed delay is 0 microseconds, that is none, because the microsecond unit is 0. The value is
   16 bits wide, so the longest delay is 65535 units: about 65.5 ms in microseconds but only about
   65.5 us in nanoseconds. A delay in clock cycles has no fixed length, so converting it depends on
   a clock rate. */
struct spi_delay {
	u16 value;
	u8 unit;
};

struct spi_controller {
	/* Carries the reference count that spi_controller_get and spi_controller_put work on, so the
	   controller's lifetime is that of this embedded device. */
	struct device dev;
	struct list_head list;
	s16 bus_num;
	u16 num_chipselect;
	u32 mode_bits;
	u32 buswidth_override_bits;
	/* One bit for each word size, set with SPI_BPW_MASK. Support for 8- and 16-bit words is bits 7
	   and 15, 0x8080; a size of 0 has no bit and must not be passed to the macro. */
	u32 bits_per_word_mask;
	u32 min_speed_hz;
	u32 max_speed_hz;
	u16 flags;
	bool devm_allocated;
	bool slave;
	size_t (*max_transfer_size)(struct spi_device *spi);
	size_t (*max_message_size)(struct spi_device *spi);
	struct mutex io_mutex;
	struct mutex add_lock;
	struct mutex bus_lock_mutex;
	bool bus_lock_flag;
	int (*setup)(struct spi_device *spi);
	int (*set_cs_timing)(struct spi_device *spi);
	int (*transfer)(struct spi_device *spi, struct spi_message *mesg);
	void (*cleanup)(struct spi_device *spi);
	bool (*can_dma)(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *xfer);
	struct device *dma_map_dev;
	struct device *cur_rx_dma_dev;
	struct device *cur_tx_dma_dev;
	/* The message queue and its pump. */
	bool queued;
	struct kthread_worker *kworker;
	struct kthread_work pump_messages;
	struct list_head queue;
	struct spi_message *cur_msg;
	struct completion cur_msg_completion;
	bool cur_msg_incomplete;
	bool cur_msg_need_completion;
	bool busy;
	bool running;
	bool rt;
	bool auto_runtime_pm;
	bool cur_msg_mapped;
	s8 last_cs;
	bool last_cs_mode_high;
	bool fallback;
	struct completion xfer_completion;
	u32 max_dma_len;
	int (*prepare_transfer_hardware)(struct spi_controller *ctlr);
	int (*transfer_one_message)(struct spi_controller *ctlr, struct spi_message *mesg);
	int (*unprepare_transfer_hardware)(struct spi_controller *ctlr);
	int (*prepare_message)(struct spi_controller *ctlr, struct spi_message *message);
	int (*unprepare_message)(struct spi_controller *ctlr, struct spi_message *message);
	void (*set_cs)(struct spi_device *spi, bool enable);
	/* 0 done, positive: finished later through spi_finalize_current_transfer, negative an error. */
	int (*transfer_one)(struct spi_controller *ctlr, struct spi_device *spi, struct spi_transfer *transfer);
	void (*handle_err)(struct spi_controller *ctlr, struct spi_message *message);
	const struct spi_controller_mem_ops *mem_ops;
	const struct spi_controller_mem_caps *mem_caps;
	struct gpio_desc **cs_gpiods;
	bool use_gpio_descriptors;
	s8 unused_native_cs;
	s8 max_native_cs;
	struct spi_statistics *pcpu_statistics;
	struct dma_chan *dma_tx;
	struct dma_chan *dma_rx;
	void *dummy_rx;
	void *dummy_tx;
	bool ptp_sts_supported;
	unsigned long irq_flags;
	bool queue_empty;
	bool must_async;
};

/* Reads the driver-data slot of the embedded device. There is one such slot, so setting driver
   data directly on ctlr->dev replaces what this returns. */
static inline void *spi_controller_get_devdata(struct spi_controller *ctlr) { return dev_get_drvdata(&ctlr->dev); }
/* Takes a reference and returns the controller, or null when given null or when no device
   reference was obtained. Each non-null result needs its own spi_controller_put. */
static inline struct spi_controller *spi_controller_get(struct spi_controller *ctlr)
{
	return ctlr && get_device(&ctlr->dev) ? ctlr : nullptr;
}
/* Accepts null, so error paths can call it unconditionally. The put may drop the last reference,
   so the caller must not touch the controller afterwards unless it holds another one. */
static inline void spi_controller_put(struct spi_controller *ctlr)
{
	if (ctlr)
		put_device(&ctlr->dev);
}

struct spi_device {
	struct device dev;
	struct spi_controller *controller;
	struct spi_controller *master;
	u32 max_speed_hz;
	u8 chip_select;
	u8 bits_per_word;
	bool rt;
	u32 mode;
	int irq;
	void *controller_state;
	void *controller_data;
	/* The name drivers are matched by and GPIO chips are labelled with. */
	char modalias[SPI_NAME_SIZE];
	const char *driver_override;
	struct gpio_desc *cs_gpiod;
	struct spi_delay word_delay;
	struct spi_delay cs_setup;
	struct spi_delay cs_hold;
	struct spi_delay cs_inactive;
	struct spi_statistics *pcpu_statistics;
};

/* Valid only for a device embedded in an spi_device; for a device of another bus the result would
   point at unrelated memory. The const of the argument is cast away, so the caller must respect it
   itself. */
static inline struct spi_device *to_spi_device(const struct device *dev)
{
	return container_of(const_cast<struct device *>(dev), struct spi_device, dev);
}
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline void spi_dev_put(struct spi_device *spi)
{
	if (spi)
		put_device(&spi->dev);
}

struct spi_transfer {
	const void *tx_buf;
	void *rx_buf;
	unsigned int len;
	u16 error;
/* A bit rather than a code, so error can carry several conditions at once and is tested with a
   mask. */
#define SPI_TRANS_FAIL_NO_START BIT(0)
	dma_addr_t tx_dma;
	dma_addr_t rx_dma;
	struct sg_table tx_sg;
	struct sg_table rx_sg;
	/* The flag word: bit 15 first, as the hardware-independent layout has it. */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	u16 dummy_data : 1;
	u16 cs_off : 1;
	u16 cs_change : 1;
	u16 tx_nbits : 4;
	u16 rx_nbits : 4;
	u16 timestamped : 1;
	u16 : 4;
#else
	/* The same fields in reverse, since little-endian bit-fields fill from bit 0. Both branches
	   give one u16 value: cs_change 1 (bit 13), tx_nbits 4 (bits 9 to 12) and rx_nbits 1 (bits 5
	   to 8) make 0x2000 + 0x800 + 0x20 = 0x2820. A new field must take its bits from the unnamed
	   four and be added to both branches at the same position. */
	u16 : 4;
	u16 timestamped : 1;
	u16 rx_nbits : 4;
	u16 tx_nbits : 4;
	u16 cs_change : 1;
	u16 cs_off : 1;
	u16 dummy_data : 1;
#endif
/* Each value is the number of data lines itself, and the largest, 8, still fits the 4-bit tx_nbits
   and rx_nbits. A zeroed transfer holds 0, which is none of these. */
#define SPI_NBITS_SINGLE 0x01
#define SPI_NBITS_DUAL 0x02
#define SPI_NBITS_QUAD 0x04
#define SPI_NBITS_OCTAL 0x08
	u8 bits_per_word;
	struct spi_delay delay;
	struct spi_delay cs_change_delay;
	struct spi_delay word_delay;
	u32 speed_hz;
	u32 effective_speed_hz;
	unsigned int ptp_sts_word_pre;
	unsigned int ptp_sts_word_post;
	/* Points at storage the caller owns, which must stay valid until the transfer has finished. */
	struct ptp_system_timestamp *ptp_sts;
	/* The transfer's only link for a message's list, so it can be in one message at a time. Adding
	   it to a second while it is still in the first corrupts the first list. */
	struct list_head transfer_list;
};

struct spi_message {
	struct list_head transfers;
	struct spi_device *spi;
	bool is_dma_mapped;
	bool prepared;
	int status;
	void (*complete)(void *context);
	void *context;
	unsigned int frame_length;
	unsigned int actual_length;
	/* The link is inside the message, so queueing allocates nothing, but the message must stay in
	   place and must not be queued again until it has been taken off. */
	struct list_head queue;
	void *state;
	/* Newest first matters when splits are stacked: a later one may have replaced transfers that
	   an earlier one inserted, so undoing the earlier one first would release transfers still in
	   use. */
	struct list_head resources;
};

/* Makes the two list heads empty and leaves every other field as found, so it suits memory that is
   already zeroed. Zeroing alone is not enough: an empty list head points at itself, and adding to
   one with null links would write through a null pointer. */
static inline void spi_message_init_no_memset(struct spi_message *m)
{
	INIT_LIST_HEAD(&m->transfers);
	INIT_LIST_HEAD(&m->resources);
}

/* Zeroing has to come first, since it also wipes the list heads. Transfers already linked are
   forgotten, not unlinked. The empty heads point into the message itself, so an initialised
   message must not be copied by assignment. */
static inline void spi_message_init(struct spi_message *m)
{
	*m = {};
	spi_message_init_no_memset(m);
}

/* Links the caller's transfer without copying it, so both it and its buffers must outlive the
   message's use. Adding at the tail keeps the transfers in the order of the calls. */
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
	list_add_tail(&t->transfer_list, &m->transfers);
}

/* The transfer must currently be in a list. It is only unlinked; its memory stays with its owner. */
static inline void spi_transfer_del(struct spi_transfer *t) { list_del(&t->transfer_list); }

/* A message with n transfers, in one allocation; freed with spi_message_free. */
struct spi_message *spi_message_alloc(unsigned int ntrans, gfp_t flags);
void spi_message_free(struct spi_message *m);

/* A resource released when its message is finalised, newest first. */
typedef void (*spi_res_release_t)(struct spi_controller *ctlr, struct spi_message *msg, void *res);
struct spi_res {
	struct list_head entry;
	spi_res_release_t release;
	/* The payload follows the header in the same allocation, whose size is therefore the header
	   plus the payload. The element type aligns the payload for 64-bit values. */
	unsigned long long data[];
};

/* What a split left: the removed transfers and the inserted ones. */
struct spi_replaced_transfers {
	spi_res_release_t release;
	void *extradata;
	struct list_head replaced_transfers;
	struct list_head *replaced_after;
	size_t inserted;
	/* Holds as many entries as inserted says, and the allocation must include room for them. These
	   entries are themselves linked into the message, so they must be unlinked before this block
	   is freed. */
	struct spi_transfer inserted_transfers[];
};

struct spi_device_id {
	char name[SPI_NAME_SIZE];
	unsigned long driver_data;
};

struct spi_driver {
	/* No count comes with the table, so its end has to be recognisable from an entry. */
	const struct spi_device_id *id_table;
	int (*probe)(struct spi_device *spi);
	void (*remove)(struct spi_device *spi);
	void (*shutdown)(struct spi_device *spi);
	struct device_driver driver;
};

/* Checks for null because driver is not the first member: subtracting its offset from a null
   pointer would give a non-null address that looks like a driver. */
static inline struct spi_driver *to_spi_driver(const struct device_driver *drv)
{
	return drv ? container_of(const_cast<struct device_driver *>(drv), struct spi_driver, driver) : nullptr;
}

/* A device declared ahead of its controller. */
struct spi_board_info {
	char modalias[SPI_NAME_SIZE];
	const void *platform_data;
	const struct software_node *swnode;
	void *controller_data;
	int irq;
	u32 max_speed_hz;
	u16 bus_num;
	u16 chip_select;
	u32 mode;
};

extern const struct bus_type spi_bus_type;
extern struct device_class spi_master_class;

/* Drivers. */
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
/* Registers with no owning module; code that has one calls the function directly. */
#define spi_register_driver(driver) __spi_register_driver(nullptr, driver)
void spi_unregister_driver(struct spi_driver *sdrv);
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);
const void *spi_get_device_match_data(const struct spi_device *sdev);

/* Controllers. */
struct spi_controller *__spi_alloc_controller(struct device *dev, unsigned int size, bool slave);
struct spi_controller *__devm_spi_alloc_controller(struct device *dev, unsigned int size, bool slave);
#define spi_alloc_master(dev, size) __spi_alloc_controller(dev, size, false)
#define devm_spi_alloc_master(dev, size) __devm_spi_alloc_controller(dev, size, false)
int spi_register_controller(struct spi_controller *ctlr);
int devm_spi_register_controller(struct device *dev, struct spi_controller *ctlr);
void spi_unregister_controller(struct spi_controller *ctlr);
int spi_controller_suspend(struct spi_controller *ctlr);
int spi_controller_resume(struct spi_controller *ctlr);

/* Devices. */
struct spi_device *spi_alloc_device(struct spi_controller *ctlr);
int spi_add_device(struct spi_device *spi);
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip);
struct spi_device *spi_new_ancillary_device(struct spi_device *spi, u8 chip_select);
void spi_unregister_device(struct spi_device *spi);
/* Checks the device's mode and word size against its controller and applies them. */
int spi_setup(struct spi_device *spi);

/* Messages. */
int spi_sync(struct spi_device *spi, struct spi_message *message);
/* For a caller that already holds the bus through spi_bus_lock; the plain spi_sync would wait for
   that same lock. */
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
int spi_async(struct spi_device *spi, struct spi_message *message);
int spi_bus_lock(struct spi_controller *ctlr);
int spi_bus_unlock(struct spi_controller *ctlr);
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned int n_tx, void *rxbuf,
			unsigned int n_rx);

/* The message can live on this stack frame only because spi_sync returns after the message is
   finished; an asynchronous call would leave the queue pointing at a dead frame. On return the
   transfers' links still refer to that frame, so they must not be passed to spi_transfer_del,
   though adding them to a new message overwrites the links. */
static inline int spi_sync_transfer(struct spi_device *spi, struct spi_transfer *xfers, unsigned int num_xfers)
{
	struct spi_message msg;

	spi_message_init(&msg);
	for (unsigned int i = 0; i < num_xfers; i++)
		spi_message_add_tail(&xfers[i], &msg);
	return spi_sync(spi, &msg);
}
/* Zeroing the transfer leaves rx_buf null, which marks it as send-only, and leaves its delays and
   flags at 0. Returns the result of spi_sync. */
static inline int spi_write(struct spi_device *spi, const void *buf, size_t len)
{
	struct spi_transfer t = {};

	t.tx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}
/* The reverse of spi_write: tx_buf stays null, so there is nothing of the caller's to send while
   len bytes are received. */
static inline int spi_read(struct spi_device *spi, void *buf, size_t len)
{
	struct spi_transfer t = {};

	t.rx_buf = buf;
	t.len = (unsigned int)len;
	return spi_sync_transfer(spi, &t, 1);
}

/* Size limits of a device's controller (SIZE_MAX when it has none). */
size_t spi_max_transfer_size(struct spi_device *spi);
size_t spi_max_message_size(struct spi_device *spi);

/* The controller driver's side of the queue. */
struct spi_message *spi_get_next_queued_message(struct spi_controller *ctlr);
void spi_finalize_current_message(struct spi_controller *ctlr);
void spi_finalize_current_transfer(struct spi_controller *ctlr);
void spi_take_timestamp_pre(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress,
			    bool irqs_off);
void spi_take_timestamp_post(struct spi_controller *ctlr, struct spi_transfer *xfer, size_t progress,
			     bool irqs_off);

/* Runs what waits in the controller's queue in the caller's context. */
void spi_flush_queue(struct spi_controller *ctlr);

/* Delays and splitting. */
int spi_delay_to_ns(struct spi_delay *_delay, struct spi_transfer *xfer);
int spi_delay_exec(struct spi_delay *_delay, struct spi_transfer *xfer);
void spi_transfer_cs_change_delay_exec(struct spi_message *msg, struct spi_transfer *xfer);
int spi_split_transfers_maxsize(struct spi_controller *ctlr, struct spi_message *msg, size_t maxsize,
				gfp_t gfp);
int spi_split_transfers_maxwords(struct spi_controller *ctlr, struct spi_message *msg, size_t maxwords,
				 gfp_t gfp);

/* A buffer as a scatter table for DMA on dev, and its undoing. */
int spi_map_buf(struct spi_controller *ctlr, struct device *dev, struct sg_table *sgt, void *buf, size_t len,
		enum dma_data_direction dir, unsigned long attrs);
/* Needs the device, direction and attributes that were given to spi_map_buf for this table, since
   the DMA interface requires an unmapping to match its mapping. */
void spi_unmap_buf(struct spi_controller *ctlr, struct device *dev, struct sg_table *sgt,
		   enum dma_data_direction dir, unsigned long attrs);
