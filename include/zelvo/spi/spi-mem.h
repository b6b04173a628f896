/*
 * SPI memory operations: a command, an optional address, dummy cycles and
 * an optional data phase, each on its own number of lines. A controller
 * with a memory engine runs them directly; otherwise they become one SPI
 * message of up to four transfers.
 */
#pragma once

#include <zelvo/spi/spi.h>

enum spi_mem_data_dir {
	SPI_MEM_NO_DATA = 0,
	SPI_MEM_DATA_IN = 1,
	SPI_MEM_DATA_OUT = 2,
};

/* A byte whose top bit is the phase's double-rate flag. */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define SPI_MEM_DTR_BYTE \
	u8 dtr : 1;      \
	u8 : 7
#else
#define SPI_MEM_DTR_BYTE \
	u8 : 7;          \
	u8 dtr : 1
#endif

struct spi_mem_op {
	struct {
		u8 nbytes;
		u8 buswidth;
		SPI_MEM_DTR_BYTE;
		u16 opcode;
	} cmd;
	struct {
		u8 nbytes;
		u8 buswidth;
		SPI_MEM_DTR_BYTE;
		u64 val;
	} addr;
	struct {
		u8 nbytes;
		u8 buswidth;
		SPI_MEM_DTR_BYTE;
	} dummy;
	struct {
		u8 buswidth;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
		u8 dtr : 1;
		u8 ecc : 1;
		u8 : 6;
#else
		u8 : 6;
		u8 ecc : 1;
		u8 dtr : 1;
#endif
		enum spi_mem_data_dir dir;
		unsigned int nbytes;
		union {
			void *in;
			const void *out;
		} buf;
	} data;
};

/* The memory a driver reaches through an SPI device. */
struct spi_mem {
	struct spi_device *spi;
	void *drvpriv;
	const char *name;
};

static inline void spi_mem_set_drvdata(struct spi_mem *mem, void *data) { mem->drvpriv = data; }
static inline void *spi_mem_get_drvdata(struct spi_mem *mem) { return mem->drvpriv; }

/* A read or write window on the memory, described by an operation template. */
struct spi_mem_dirmap_info {
	struct spi_mem_op op_tmpl;
	u64 offset;
	u64 length;
};

struct spi_mem_dirmap_desc {
	struct spi_mem *mem;
	struct spi_mem_dirmap_info info;
	/* Accesses are emulated with spi_mem_exec_op. */
	bool nodirmap;
	void *priv;
};

struct spi_controller_mem_ops {
	int (*adjust_op_size)(struct spi_mem *mem, struct spi_mem_op *op);
	bool (*supports_op)(struct spi_mem *mem, const struct spi_mem_op *op);
	int (*exec_op)(struct spi_mem *mem, const struct spi_mem_op *op);
	const char *(*get_name)(struct spi_mem *mem);
	int (*dirmap_create)(struct spi_mem_dirmap_desc *desc);
	void (*dirmap_destroy)(struct spi_mem_dirmap_desc *desc);
	ssize_t (*dirmap_read)(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, void *buf);
	ssize_t (*dirmap_write)(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, const void *buf);
	int (*poll_status)(struct spi_mem *mem, const struct spi_mem_op *op, u16 mask, u16 match,
			   unsigned long initial_delay_us, unsigned long polling_rate_us, unsigned long timeout_ms);
};

struct spi_controller_mem_caps {
	bool dtr;
	bool ecc;
};

struct spi_mem_driver {
	struct spi_driver spidrv;
	int (*probe)(struct spi_mem *mem);
	int (*remove)(struct spi_mem *mem);
	void (*shutdown)(struct spi_mem *mem);
};

int spi_mem_exec_op(struct spi_mem *mem, const struct spi_mem_op *op);
bool spi_mem_supports_op(struct spi_mem *mem, const struct spi_mem_op *op);
bool spi_mem_default_supports_op(struct spi_mem *mem, const struct spi_mem_op *op);
int spi_mem_adjust_op_size(struct spi_mem *mem, struct spi_mem_op *op);
const char *spi_mem_get_name(struct spi_mem *mem);
int spi_mem_poll_status(struct spi_mem *mem, const struct spi_mem_op *op, u16 mask, u16 match,
			unsigned long initial_delay_us, unsigned long polling_delay_us, u16 timeout_ms);

struct spi_mem_dirmap_desc *spi_mem_dirmap_create(struct spi_mem *mem, const struct spi_mem_dirmap_info *info);
void spi_mem_dirmap_destroy(struct spi_mem_dirmap_desc *desc);
struct spi_mem_dirmap_desc *devm_spi_mem_dirmap_create(struct device *dev, struct spi_mem *mem,
						       const struct spi_mem_dirmap_info *info);
void devm_spi_mem_dirmap_destroy(struct device *dev, struct spi_mem_dirmap_desc *desc);
ssize_t spi_mem_dirmap_read(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, void *buf);
ssize_t spi_mem_dirmap_write(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, const void *buf);

int spi_controller_dma_map_mem_op_data(struct spi_controller *ctlr, const struct spi_mem_op *op,
				       struct sg_table *sgt);
void spi_controller_dma_unmap_mem_op_data(struct spi_controller *ctlr, const struct spi_mem_op *op,
					  struct sg_table *sgt);

int spi_mem_driver_register_with_owner(struct spi_mem_driver *memdrv, struct module *owner);
void spi_mem_driver_unregister(struct spi_mem_driver *memdrv);
#define spi_mem_driver_register(drv) spi_mem_driver_register_with_owner(drv, nullptr)
