// SPI memory operations: checked, run on the controller's memory engine
// when it has one, else emulated as one SPI message; direct mappings,
// status polling, sizing to the controller's limits, DMA of the data and
// the driver wrapper that hands memory drivers an spi_mem.
#include <zelvo/spi/spi-mem.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/minmax.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <arch/layout.h>

// Accepts 0, 1, 2, 4 and 8. Zero stands for an unused phase, and 3 fails because it has two bits
// set; spi_mem_check_op separately refuses a width of 0 for a phase that has bytes.
static bool spi_mem_buswidth_is_valid(u8 buswidth)
{
	return __builtin_popcount(buswidth) <= 1 && buswidth <= 8;
}

// Whether the device has the lines for a phase of width buswidth.
static bool spi_mem_check_buswidth_one(struct spi_mem *mem, u8 buswidth, bool tx)
{
	u32 mode = mem->spi->mode;

	// A device with more lines can also use fewer: a quad or octal receive mode is enough for a
	// read of width 2.
	switch (buswidth) {
	case 1:
		return true;
	case 2:
		return tx ? mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL) : mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL);
	case 4:
		return tx ? mode & (SPI_TX_QUAD | SPI_TX_OCTAL) : mode & (SPI_RX_QUAD | SPI_RX_OCTAL);
	case 8:
		return tx ? mode & SPI_TX_OCTAL : mode & SPI_RX_OCTAL;
	default:
		return false;
	}
}

static bool spi_mem_check_buswidth(struct spi_mem *mem, const struct spi_mem_op *op)
{
	if (!spi_mem_check_buswidth_one(mem, op->cmd.buswidth, true))
		return false;
	if (op->addr.nbytes && !spi_mem_check_buswidth_one(mem, op->addr.buswidth, true))
		return false;
	if (op->dummy.nbytes && !spi_mem_check_buswidth_one(mem, op->dummy.buswidth, true))
		return false;
	// The direction picks the set of mode bits: data going out is checked against the transmit
	// modes, data coming in against the receive modes. Opcode, address and dummy bytes count as
	// transmit.
	if (op->data.dir != SPI_MEM_NO_DATA &&
	    !spi_mem_check_buswidth_one(mem, op->data.buswidth, op->data.dir == SPI_MEM_DATA_OUT))
		return false;
	return true;
}

// The rule for controllers without a check of their own. Double-rate in a single phase makes the
// whole operation double-rate, which needs the capability and a two-byte opcode; otherwise the
// opcode must be one byte.
bool spi_mem_default_supports_op(struct spi_mem *mem, const struct spi_mem_op *op)
{
	struct spi_controller *ctlr = mem->spi->controller;
	bool dtr = op->cmd.dtr || op->addr.dtr || op->dummy.dtr || op->data.dtr;

	if (dtr) {
		if (!ctlr->mem_caps || !ctlr->mem_caps->dtr)
			return false;
		if (op->cmd.nbytes != 2)
			return false;
	} else if (op->cmd.nbytes != 1) {
		return false;
	}
	if (op->data.ecc && (!ctlr->mem_caps || !ctlr->mem_caps->ecc))
		return false;
	return spi_mem_check_buswidth(mem, op);
}

static bool spi_mem_buffer_is_on_stack(const void *buf)
{
	const u8 *stack = (const u8 *)current->stack;

	// Covers only the stack of the task that is running now; a buffer on another task's stack is
	// not recognised.
	return stack && (const u8 *)buf >= stack && (const u8 *)buf < stack + THREAD_SIZE;
}

// Checks the operation by itself, without regard to device or controller. The opcode is mandatory,
// while the other phases are optional and need a bus width only if they have bytes.
static int spi_mem_check_op(const struct spi_mem_op *op)
{
	if (!op->cmd.buswidth || !op->cmd.nbytes)
		return -EINVAL;
	if ((op->addr.nbytes && !op->addr.buswidth) || (op->dummy.nbytes && !op->dummy.buswidth) ||
	    (op->data.nbytes && !op->data.buswidth))
		return -EINVAL;
	if (!spi_mem_buswidth_is_valid(op->cmd.buswidth) || !spi_mem_buswidth_is_valid(op->addr.buswidth) ||
	    !spi_mem_buswidth_is_valid(op->dummy.buswidth) || !spi_mem_buswidth_is_valid(op->data.buswidth))
		return -EINVAL;
	// The data may go through DMA, which a task's stack does not allow.
	if ((op->data.dir == SPI_MEM_DATA_IN || op->data.dir == SPI_MEM_DATA_OUT) &&
	    WARN_ONCE(spi_mem_buffer_is_on_stack(op->data.buf.in), "SPI memory data buffer on the stack"))
		return -EINVAL;
	return 0;
}

static bool spi_mem_internal_supports_op(struct spi_mem *mem, const struct spi_mem_op *op)
{
	struct spi_controller *ctlr = mem->spi->controller;

	// A controller's own check replaces the default one rather than adding to it, so it has to
	// cover bus widths and double-rate itself.
	if (ctlr->mem_ops && ctlr->mem_ops->supports_op)
		return ctlr->mem_ops->supports_op(mem, op);
	return spi_mem_default_supports_op(mem, op);
}

bool spi_mem_supports_op(struct spi_mem *mem, const struct spi_mem_op *op)
{
	// The form check comes first, so a controller's check is not asked about a malformed
	// operation. Both kinds of refusal look the same to the caller.
	if (spi_mem_check_op(op))
		return false;
	return spi_mem_internal_supports_op(mem, op);
}

// Whether the controller's own operations may run for this device.
static bool spi_mem_uses_engine(struct spi_mem *mem)
{
	// A device selected through a GPIO line takes the message path even on a controller that has
	// memory operations.
	return mem->spi->controller->mem_ops && !mem->spi->cs_gpiod;
}

// The queue drained in the caller, then the bus and the hardware held.
static void spi_mem_access_start(struct spi_controller *ctlr)
{
	// Messages already queued go out before the memory operation. The two locks are then taken in
	// a fixed order, bus lock first, and spi_mem_access_end releases them in reverse.
	spi_flush_queue(ctlr);
	mutex_lock(&ctlr->bus_lock_mutex);
	mutex_lock(&ctlr->io_mutex);
}

static void spi_mem_access_end(struct spi_controller *ctlr)
{
	mutex_unlock(&ctlr->io_mutex);
	mutex_unlock(&ctlr->bus_lock_mutex);
}

// Runs one operation to its end and may sleep. The engine is tried first, under the bus locks;
// without one, or if it declines, the phases become up to four transfers of a single message, so
// the chip stays selected from opcode to data.
int spi_mem_exec_op(struct spi_mem *mem, const struct spi_mem_op *op)
{
	struct spi_controller *ctlr = mem->spi->controller;
	struct spi_transfer xfers[4] = {};
	struct spi_message msg;
	unsigned int tmpbufsize, xferpos = 0, totalxferlen = 0;
	u8 *tmpbuf;
	int ret;

	ret = spi_mem_check_op(op);
	if (ret)
		return ret;
	if (!spi_mem_internal_supports_op(mem, op))
		return -ENOTSUPP;

	if (spi_mem_uses_engine(mem) && ctlr->mem_ops->exec_op) {
		spi_mem_access_start(ctlr);
		ret = ctlr->mem_ops->exec_op(mem, op);
		spi_mem_access_end(ctlr);
		// The engine may decline an operation; the message path takes it then.
		if (ret != -ENOTSUPP)
			return ret;
	}

	// One heap buffer holds opcode, address and dummy bytes back to back, because the transfers
	// may use DMA and so cannot point into the stack. With 1 + 3 + 1 bytes, the address starts at
	// offset 1 and the dummy byte is at offset 4.
	tmpbufsize = op->cmd.nbytes + op->addr.nbytes + op->dummy.nbytes;
	tmpbuf = (u8 *)kzalloc(tmpbufsize, GFP_KERNEL | GFP_DMA);
	if (!tmpbuf)
		return -ENOMEM;
	spi_message_init(&msg);

	tmpbuf[0] = (u8)op->cmd.opcode;
	xfers[xferpos].tx_buf = tmpbuf;
	xfers[xferpos].len = op->cmd.nbytes;
	xfers[xferpos].tx_nbits = op->cmd.buswidth & 0xf;
	spi_message_add_tail(&xfers[xferpos], &msg);
	xferpos++;
	totalxferlen++;

	if (op->addr.nbytes) {
		// The address goes out most significant byte first: 0x012345 in three bytes is sent as 01
		// 23 45.
		for (int i = 0; i < op->addr.nbytes; i++)
			tmpbuf[i + 1] = (u8)(op->addr.val >> (8 * (op->addr.nbytes - i - 1)));
		xfers[xferpos].tx_buf = tmpbuf + 1;
		xfers[xferpos].len = op->addr.nbytes;
		xfers[xferpos].tx_nbits = op->addr.buswidth & 0xf;
		spi_message_add_tail(&xfers[xferpos], &msg);
		xferpos++;
		totalxferlen += op->addr.nbytes;
	}
	if (op->dummy.nbytes) {
		memset(tmpbuf + op->addr.nbytes + 1, 0xff, op->dummy.nbytes);
		xfers[xferpos].tx_buf = tmpbuf + op->addr.nbytes + 1;
		xfers[xferpos].len = op->dummy.nbytes;
		xfers[xferpos].tx_nbits = op->dummy.buswidth & 0xf;
		// Marks the transfer as filler, so that a controller can tell it from real data.
		xfers[xferpos].dummy_data = 1;
		spi_message_add_tail(&xfers[xferpos], &msg);
		xferpos++;
		totalxferlen += op->dummy.nbytes;
	}
	if (op->data.nbytes) {
		if (op->data.dir == SPI_MEM_DATA_IN) {
			xfers[xferpos].rx_buf = op->data.buf.in;
			xfers[xferpos].rx_nbits = op->data.buswidth & 0xf;
		} else {
			xfers[xferpos].tx_buf = op->data.buf.out;
			xfers[xferpos].tx_nbits = op->data.buswidth & 0xf;
		}
		xfers[xferpos].len = op->data.nbytes;
		spi_message_add_tail(&xfers[xferpos], &msg);
		xferpos++;
		totalxferlen += op->data.nbytes;
	}

	// Waits for the message to finish, so the transfers on the stack and the temporary buffer are
	// no longer in use when the buffer is freed below.
	ret = spi_sync(mem->spi, &msg);
	kfree(tmpbuf);
	if (ret)
		return ret;
	// Success with fewer bytes than the phases add up to is still an error: part of the operation
	// did not take place.
	if (msg.actual_length != totalxferlen)
		return -EIO;
	return 0;
}

const char *spi_mem_get_name(struct spi_mem *mem) { return mem->name; }

// Shortens the data phase to what one operation can carry and leaves the rest to the caller, who
// must look at op->data.nbytes afterwards and issue further operations.
int spi_mem_adjust_op_size(struct spi_mem *mem, struct spi_mem_op *op)
{
	struct spi_controller *ctlr = mem->spi->controller;
	size_t len;

	if (ctlr->mem_ops && ctlr->mem_ops->adjust_op_size)
		return ctlr->mem_ops->adjust_op_size(mem, op);
	// An engine that states no limit of its own gets the operation unchanged; the limits below
	// concern the message path.
	if (ctlr->mem_ops && ctlr->mem_ops->exec_op)
		return 0;

	len = op->cmd.nbytes + op->addr.nbytes + op->dummy.nbytes;
	if (spi_max_transfer_size(mem->spi) < len)
		return -EINVAL;
	// The data must fit in one transfer, and together with the other phases in one message. With
	// both limits at 65536 and 5 bytes of opcode, address and dummy, a request for 100000 bytes is
	// cut to 65531.
	op->data.nbytes = (unsigned int)min3((size_t)op->data.nbytes, spi_max_transfer_size(mem->spi),
					     spi_max_message_size(mem->spi) - len);
	if (!op->data.nbytes)
		return -EINVAL;
	return 0;
}

static void spi_mem_sleep_us(unsigned long us)
{
	// The lower bound is about a quarter of the delay, which gives the timer some slack: 100
	// becomes a range of 26 to 100 microseconds. The added 1 keeps the bound above zero for tiny
	// delays.
	if (us)
		usleep_range(us / 4 + 1, us);
}

// Repeats a status read until the masked value equals match. The engine does the polling if it
// can; otherwise each round is an ordinary spi_mem_exec_op, so the bus is free for others between
// reads.
int spi_mem_poll_status(struct spi_mem *mem, const struct spi_mem_op *op, u16 mask, u16 match,
			unsigned long initial_delay_us, unsigned long polling_delay_us, u16 timeout_ms)
{
	struct spi_controller *ctlr = mem->spi->controller;
	// Points at the operation's own buffer, which each read in the loop fills again.
	const u8 *status = (const u8 *)op->data.buf.in;
	u64 deadline;
	int ret;

	if (op->data.nbytes < 1 || op->data.nbytes > 2 || op->data.dir != SPI_MEM_DATA_IN)
		return -EINVAL;

	if (spi_mem_uses_engine(mem) && ctlr->mem_ops->poll_status) {
		spi_mem_access_start(ctlr);
		ret = ctlr->mem_ops->poll_status(mem, op, mask, match, initial_delay_us, polling_delay_us,
						 timeout_ms);
		spi_mem_access_end(ctlr);
		// Here -EOPNOTSUPP is what sends the engine's refusal to the software loop, unlike in
		// spi_mem_exec_op, where -ENOTSUPP does.
		if (ret != -EOPNOTSUPP)
			return ret;
	}
	if (!spi_mem_supports_op(mem, op))
		return -EOPNOTSUPP;

	// Under 10 microseconds a busy wait is used, since sleeping would cost more than the delay
	// itself.
	if (initial_delay_us < 10)
		udelay(initial_delay_us);
	else
		spi_mem_sleep_us(initial_delay_us);

	// The time limit starts after the initial delay. A timeout of 25 ms becomes 25000000 ns.
	deadline = ktime_get_ns() + (u64)timeout_ms * 1000000;
	for (;;) {
		// The clock is sampled before the read, so a task that was held up past the deadline still
		// gets one more look at the status before giving up. A timeout of 0 means no limit.
		bool timed_out = timeout_ms && ktime_get_ns() >= deadline;
		u16 read;

		ret = spi_mem_exec_op(mem, op);
		if (ret)
			return ret;
		// Two status bytes are joined with the first one on top: 0x12 and 0x34 give 0x1234, and
		// mask and match must use the same order.
		read = op->data.nbytes == 1 ? status[0] : (u16)((status[0] << 8) | status[1]);
		// match may only have bits that are also in mask, or the comparison can never succeed. To
		// wait for bit 0 to clear, mask is 1 and match is 0.
		if ((read & mask) == match)
			return 0;
		// The read after the deadline was the last chance.
		if (timed_out)
			return -ETIMEDOUT;
		spi_mem_sleep_us(polling_delay_us);
	}
}

/* ---- direct mappings ---- */

static ssize_t spi_mem_no_dirmap_rw(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, void *buf)
{
	// Works on a copy, so the template in the descriptor stays as it was for the next access.
	struct spi_mem_op op = desc->info.op_tmpl;
	int ret;

	op.addr.val = desc->info.offset + offs;
	op.data.buf.in = buf;
	op.data.nbytes = (unsigned int)len;
	ret = spi_mem_adjust_op_size(desc->mem, &op);
	if (ret)
		return ret;
	ret = spi_mem_exec_op(desc->mem, &op);
	if (ret)
		return ret;
	// May be less than len after the size adjustment; the caller continues from offs plus this
	// count.
	return op.data.nbytes;
}

// Returns a descriptor or an error pointer, never null. If the controller offers no mapping or
// fails to make one, the descriptor is still created and its accesses become ordinary operations,
// provided the template is supported.
struct spi_mem_dirmap_desc *spi_mem_dirmap_create(struct spi_mem *mem, const struct spi_mem_dirmap_info *info)
{
	struct spi_controller *ctlr = mem->spi->controller;
	struct spi_mem_dirmap_desc *desc;
	// Stands if the controller has no dirmap_create, so that case takes the same fallback as a
	// failed one.
	int ret = -ENOTSUPP;

	if (!info->op_tmpl.addr.nbytes || info->op_tmpl.addr.nbytes > 8)
		return (struct spi_mem_dirmap_desc *)ERR_PTR(-EINVAL);
	if (info->op_tmpl.data.dir == SPI_MEM_NO_DATA)
		return (struct spi_mem_dirmap_desc *)ERR_PTR(-EINVAL);
	desc = (struct spi_mem_dirmap_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
	if (!desc)
		return (struct spi_mem_dirmap_desc *)ERR_PTR(-ENOMEM);
	desc->mem = mem;
	// A copy, so the caller's info need not outlive this call.
	desc->info = *info;
	if (ctlr->mem_ops && ctlr->mem_ops->dirmap_create)
		ret = ctlr->mem_ops->dirmap_create(desc);
	if (ret) {
		desc->nodirmap = true;
		if (!spi_mem_supports_op(desc->mem, &desc->info.op_tmpl)) {
			kfree(desc);
			return (struct spi_mem_dirmap_desc *)ERR_PTR(-EOPNOTSUPP);
		}
	}
	return desc;
}

void spi_mem_dirmap_destroy(struct spi_mem_dirmap_desc *desc)
{
	struct spi_controller *ctlr = desc->mem->spi->controller;

	// With nodirmap set the controller holds nothing for this descriptor, so only a mapping it
	// really made is handed back to it.
	if (!desc->nodirmap && ctlr->mem_ops && ctlr->mem_ops->dirmap_destroy)
		ctlr->mem_ops->dirmap_destroy(desc);
	kfree(desc);
}

static void devm_spi_mem_dirmap_release(struct device *dev, void *res)
{
	(void)dev;
	spi_mem_dirmap_destroy(*(struct spi_mem_dirmap_desc **)res);
}

struct spi_mem_dirmap_desc *devm_spi_mem_dirmap_create(struct device *dev, struct spi_mem *mem,
						       const struct spi_mem_dirmap_info *info)
{
	struct spi_mem_dirmap_desc **ptr, *desc;

	// The managed record is allocated before the mapping, so running out of memory here leaves no
	// mapping to undo.
	ptr = (struct spi_mem_dirmap_desc **)devres_alloc(devm_spi_mem_dirmap_release, sizeof(*ptr), GFP_KERNEL);
	if (!ptr)
		return (struct spi_mem_dirmap_desc *)ERR_PTR(-ENOMEM);
	desc = spi_mem_dirmap_create(mem, info);
	if (IS_ERR(desc)) {
		devres_free(ptr);
	} else {
		*ptr = desc;
		// From here on the device owns the mapping and destroys it on unbind, unless
		// devm_spi_mem_dirmap_destroy does so earlier.
		devres_add(dev, ptr);
	}
	return desc;
}

static int devm_spi_mem_dirmap_match(struct device *dev, void *res, void *data)
{
	struct spi_mem_dirmap_desc **ptr = (struct spi_mem_dirmap_desc **)res;

	(void)dev;
	if (WARN_ON(!ptr || !*ptr))
		return 0;
	// The record stores a pointer to the descriptor, so the descriptors' addresses are compared,
	// not the records'.
	return *ptr == data;
}

void devm_spi_mem_dirmap_destroy(struct device *dev, struct spi_mem_dirmap_desc *desc)
{
	// Removes the record as well as running its release, so the mapping is not destroyed a second
	// time when the device goes away.
	devres_release(dev, devm_spi_mem_dirmap_release, devm_spi_mem_dirmap_match, desc);
}

// Common path of read and write. The result is a byte count, possibly short, or a negative error.
static ssize_t spi_mem_dirmap_access(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, void *buf,
				     enum spi_mem_data_dir dir)
{
	struct spi_controller *ctlr = desc->mem->spi->controller;
	ssize_t ret;

	// A mapping serves one direction, the one its template was created with.
	if (desc->info.op_tmpl.data.dir != dir)
		return -EINVAL;
	if (!len)
		return 0;
	// Must branch off before the locks are taken, because spi_mem_exec_op takes the same ones
	// itself.
	if (desc->nodirmap)
		return spi_mem_no_dirmap_rw(desc, offs, len, buf);
	if (!ctlr->mem_ops ||
	    (dir == SPI_MEM_DATA_IN ? !ctlr->mem_ops->dirmap_read : !ctlr->mem_ops->dirmap_write))
		return -ENOTSUPP;
	spi_mem_access_start(ctlr);
	if (dir == SPI_MEM_DATA_IN)
		ret = ctlr->mem_ops->dirmap_read(desc, offs, len, buf);
	else
		ret = ctlr->mem_ops->dirmap_write(desc, offs, len, buf);
	spi_mem_access_end(ctlr);
	return ret;
}

ssize_t spi_mem_dirmap_read(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, void *buf)
{
	return spi_mem_dirmap_access(desc, offs, len, buf, SPI_MEM_DATA_IN);
}

ssize_t spi_mem_dirmap_write(struct spi_mem_dirmap_desc *desc, u64 offs, size_t len, const void *buf)
{
	// The const is dropped only so that both directions can share one signature; the outgoing
	// direction passed here selects the paths that send from the buffer.
	return spi_mem_dirmap_access(desc, offs, len, const_cast<void *>(buf), SPI_MEM_DATA_OUT);
}

/* ---- DMA of the data ---- */

static struct device *spi_mem_dma_dev(struct spi_controller *ctlr)
{
	// No DMA channel records exist here: the controller's parent maps.
	return ctlr->dev.parent;
}

// Maps the data phase for a controller that moves it by DMA. An operation without data is an error
// here, while the unmap function ignores it.
int spi_controller_dma_map_mem_op_data(struct spi_controller *ctlr, const struct spi_mem_op *op,
				       struct sg_table *sgt)
{
	enum dma_data_direction dir;

	if (!op->data.nbytes)
		return -EINVAL;
	if (op->data.dir == SPI_MEM_DATA_OUT)
		dir = DMA_TO_DEVICE;
	else if (op->data.dir == SPI_MEM_DATA_IN)
		dir = DMA_FROM_DEVICE;
	else
		return -EINVAL;
	return spi_map_buf(ctlr, spi_mem_dma_dev(ctlr), sgt, op->data.buf.in, op->data.nbytes, dir, 0);
}

void spi_controller_dma_unmap_mem_op_data(struct spi_controller *ctlr, const struct spi_mem_op *op,
					  struct sg_table *sgt)
{
	if (!op->data.nbytes)
		return;
	// Device and direction have to be the same as in the mapping call, so op must still describe
	// the same data phase.
	spi_unmap_buf(ctlr, spi_mem_dma_dev(ctlr), sgt,
		      op->data.dir == SPI_MEM_DATA_OUT ? DMA_TO_DEVICE : DMA_FROM_DEVICE, 0);
}

/* ---- the driver wrapper ---- */

static struct spi_mem_driver *to_spi_mem_drv(struct device_driver *drv)
{
	// Works because spi_mem_driver embeds the spi_driver; it may only be used for drivers
	// registered through spi_mem_driver_register_with_owner.
	return container_of(to_spi_driver(drv), struct spi_mem_driver, spidrv);
}

static int spi_mem_probe(struct spi_device *spi)
{
	struct spi_mem_driver *memdrv = to_spi_mem_drv(spi->dev.driver);
	struct spi_controller *ctlr = spi->controller;
	// Tied to the device's lifetime, which is why spi_mem_remove does not free it.
	struct spi_mem *mem = (struct spi_mem *)devm_kzalloc(&spi->dev, sizeof(*mem), GFP_KERNEL);

	if (!mem)
		return -ENOMEM;
	mem->spi = spi;
	if (ctlr->mem_ops && ctlr->mem_ops->get_name)
		mem->name = ctlr->mem_ops->get_name(mem);
	else
		mem->name = dev_name(&spi->dev);
	if (IS_ERR(mem->name))
		return (int)PTR_ERR(mem->name);
	if (!mem->name)
		return 0;
	// Set before the memory driver's probe runs, and the place where remove and shutdown find the
	// spi_mem again.
	spi_set_drvdata(spi, mem);
	return memdrv->probe(mem);
}

static void spi_mem_remove(struct spi_device *spi)
{
	struct spi_mem_driver *memdrv = to_spi_mem_drv(spi->dev.driver);
	struct spi_mem *mem = (struct spi_mem *)spi_get_drvdata(spi);

	// mem is null if spi_mem_probe returned before storing it, in which case the memory driver was
	// never probed and has nothing to remove.
	if (memdrv->remove && mem)
		memdrv->remove(mem);
}

static void spi_mem_shutdown(struct spi_device *spi)
{
	struct spi_mem_driver *memdrv = to_spi_mem_drv(spi->dev.driver);
	struct spi_mem *mem = (struct spi_mem *)spi_get_drvdata(spi);

	if (memdrv->shutdown && mem)
		memdrv->shutdown(mem);
}

// Puts the wrappers into the embedded SPI driver, replacing whatever callbacks it had, before the
// core can call them. memdrv must stay valid until spi_mem_driver_unregister.
int spi_mem_driver_register_with_owner(struct spi_mem_driver *memdrv, struct module *owner)
{
	memdrv->spidrv.probe = spi_mem_probe;
	memdrv->spidrv.remove = spi_mem_remove;
	memdrv->spidrv.shutdown = spi_mem_shutdown;
	return __spi_register_driver(owner, &memdrv->spidrv);
}

void spi_mem_driver_unregister(struct spi_mem_driver *memdrv) { spi_unregister_driver(&memdrv->spidrv); }
