/*
 * Serial NOR flash: identification, parameter assembly, command choice,
 * the register commands and the MTD read, write and erase paths. A chip
 * is reached either through SPI memory operations or through a
 * controller that drives serial NOR itself (controller_ops).
 */
#include <zelvo/mtd/spi-nor.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/math64.h>
#include <zelvo/module_ref.h>
#include <zelvo/init.h>

// Finds out which chip is attached, chooses commands for it and serves MTD requests with them.
// spi_nor_probe calls spi_nor_scan, which detects the part, fills nor->params, picks opcodes and
// protocols, settles the address width, puts the chip into that mode and installs the MTD
// callbacks. Reads, writes and erases then take a claim and send commands, and programs and erases
// poll until the chip is ready. Many register helpers share nor->bounce_buf, so a value left there
// lasts until the next helper that uses it.
#define SZ_16M_BYTES 0x1000000ull
// Chip size that one SPI_NOR_WAIT_TICKS covers when a whole-chip erase works out its time limit.
#define SZ_2M_BYTES 0x200000ull

/* ---- operations on the wire ---- */

void spi_nor_op_setup(struct spi_nor *nor, struct spi_mem_op *op, u32 proto)
{
	u8 ext;

	// Turns a single-line op into one for proto. A phase gets its width here when its byte count
	// is not zero, so a caller that fills in a count later must set that width too, as
	// spi_nor_set_read_dummy does.
	op->cmd.buswidth = spi_nor_get_protocol_inst_nbits(proto);
	if (op->addr.nbytes)
		op->addr.buswidth = spi_nor_get_protocol_addr_nbits(proto);
	if (op->dummy.nbytes)
		op->dummy.buswidth = spi_nor_get_protocol_addr_nbits(proto);
	if (op->data.nbytes)
		op->data.buswidth = spi_nor_get_protocol_data_nbits(proto);
	if (!spi_nor_protocol_is_dtr(proto))
		return;
	op->cmd.dtr = 1;
	op->addr.dtr = 1;
	op->dummy.dtr = 1;
	op->data.dtr = 1;
	// At double rate two transfers fit in one clock cycle, so the count doubles to keep the same
	// number of cycles: 4 bytes on eight lines become 8. A second set-up of the same op would
	// double it again.
	op->dummy.nbytes *= 2;
	switch (nor->cmd_ext) {
	case SPI_NOR_EXT_REPEAT:
		ext = (u8)op->cmd.opcode;
		break;
	case SPI_NOR_EXT_INVERT:
		ext = (u8)~op->cmd.opcode;
		break;
	default:
		dev_err(nor->dev, "Unknown command extension type\n");
		ext = 0;
		break;
	}
	// The opcode goes out first and its extension second: 0x05 becomes 0x0505 with repeat and
	// 0x05fa with invert. Two bytes fill one whole clock cycle on eight lines at double rate.
	op->cmd.opcode = (u16)((op->cmd.opcode << 8) | ext);
	op->cmd.nbytes = 2;
}

// Builds an op for one line at single rate; spi_nor_op_setup then adapts it to the protocol in
// use. Phases without bytes get width 0, and nbytes 0 turns the direction into SPI_MEM_NO_DATA
// whatever dir says.
static struct spi_mem_op spi_nor_op(u8 opcode, u8 naddr, u64 addr, u8 ndummy, enum spi_mem_data_dir dir,
				    unsigned int nbytes, void *buf)
{
	struct spi_mem_op op = {};

	op.cmd.nbytes = 1;
	op.cmd.buswidth = 1;
	op.cmd.opcode = opcode;
	op.addr.nbytes = naddr;
	op.addr.buswidth = naddr ? 1 : 0;
	op.addr.val = addr;
	op.dummy.nbytes = ndummy;
	op.dummy.buswidth = ndummy ? 1 : 0;
	op.data.dir = nbytes ? dir : SPI_MEM_NO_DATA;
	op.data.nbytes = nbytes;
	op.data.buswidth = nbytes ? 1 : 0;
	op.data.buf.in = buf;
	return op;
}

/*
 * One register command without address: through SPI memory with the
 * register protocol, or through the controller's register hooks, which
 * cannot do double transfer rate.
 */
static int spi_nor_reg_cmd(struct spi_nor *nor, u8 opcode, enum spi_mem_data_dir dir, u8 *buf, unsigned int len)
{
	if (nor->spimem) {
		struct spi_mem_op op = spi_nor_op(opcode, 0, 0, 0, dir, len, buf);

		spi_nor_op_setup(nor, &op, nor->reg_protocol);
		return spi_mem_exec_op(nor->spimem, &op);
	}
	if (spi_nor_protocol_is_dtr(nor->reg_protocol))
		return -EOPNOTSUPP;
	if (dir == SPI_MEM_DATA_IN)
		return nor->controller_ops->read_reg(nor, opcode, buf, len);
	return nor->controller_ops->write_reg(nor, opcode, len ? buf : nullptr, len);
}

// In 8-8-8 double rate mode the read asks for two bytes, because a single byte would end in the
// middle of a clock cycle. sr must therefore have room for two bytes, although the status is the
// first one.
static int spi_nor_read_status_op(struct spi_nor *nor, u8 opcode, u8 *sr)
{
	if (nor->spimem && nor->reg_protocol == SNOR_PROTO_8_8_8_DTR) {
		struct spi_mem_op op = spi_nor_op(opcode, nor->params->rdsr_addr_width, 0, nor->params->rdsr_dummy,
						  SPI_MEM_DATA_IN, 2, sr);

		spi_nor_op_setup(nor, &op, nor->reg_protocol);
		return spi_mem_exec_op(nor->spimem, &op);
	}
	return spi_nor_reg_cmd(nor, opcode, SPI_MEM_DATA_IN, sr, 1);
}

struct spi_mem_op spi_nor_mem_op(u8 opcode, u8 naddr, u64 addr, u8 ndummy, enum spi_mem_data_dir dir, unsigned int nbytes,
			     void *buf)
{
	return spi_nor_op(opcode, naddr, addr, ndummy, dir, nbytes, buf);
}

int spi_nor_reg_read(struct spi_nor *nor, u8 opcode, u8 *buf, unsigned int len)
{
	return spi_nor_reg_cmd(nor, opcode, SPI_MEM_DATA_IN, buf, len);
}

int spi_nor_reg_write(struct spi_nor *nor, u8 opcode, u8 *buf, unsigned int len)
{
	return spi_nor_reg_cmd(nor, opcode, len ? SPI_MEM_DATA_OUT : SPI_MEM_NO_DATA, buf, len);
}

int spi_nor_read_status_reg(struct spi_nor *nor, u8 opcode, u8 *buf) { return spi_nor_read_status_op(nor, opcode, buf); }

// Tells whether the chip answers with its known ID when asked through proto. The answer overwrites
// bounce_buf, and a mismatch gives -EINVAL. A part with id_len 0 compares no bytes and so passes
// once the read itself succeeds.
int spi_nor_check_id(struct spi_nor *nor, u8 naddr, u8 ndummy, u32 proto)
{
	int ret = spi_nor_read_jedec_id(nor, naddr, ndummy, nor->bounce_buf, proto);

	if (ret)
		return ret;
	return memcmp(nor->bounce_buf, nor->part->id, nor->part->id_len) ? -EINVAL : 0;
}

int spi_nor_read_sr(struct spi_nor *nor, u8 *sr)
{
	return spi_nor_read_status_op(nor, SPINOR_OP_RDSR, sr);
}

int spi_nor_read_sr2(struct spi_nor *nor, u8 *sr2) { return spi_nor_reg_cmd(nor, SPINOR_OP_RDSR2, SPI_MEM_DATA_IN, sr2, 1); }

int spi_nor_read_cr(struct spi_nor *nor, u8 *cr) { return spi_nor_reg_cmd(nor, SPINOR_OP_RDCR, SPI_MEM_DATA_IN, cr, 1); }

int spi_nor_write_enable(struct spi_nor *nor) { return spi_nor_reg_cmd(nor, SPINOR_OP_WREN, SPI_MEM_NO_DATA, nullptr, 0); }

int spi_nor_write_disable(struct spi_nor *nor) { return spi_nor_reg_cmd(nor, SPINOR_OP_WRDI, SPI_MEM_NO_DATA, nullptr, 0); }

// id must have room for SPI_NOR_MAX_ID_LEN bytes. On the controller path naddr, ndummy and proto
// are not used: read_reg gets just the opcode and the buffer.
int spi_nor_read_jedec_id(struct spi_nor *nor, u8 naddr, u8 ndummy, u8 *id, u32 proto)
{
	if (nor->spimem) {
		struct spi_mem_op op = spi_nor_op(SPINOR_OP_RDID, naddr, 0, ndummy, SPI_MEM_DATA_IN,
						  SPI_NOR_MAX_ID_LEN, id);

		spi_nor_op_setup(nor, &op, proto);
		return spi_mem_exec_op(nor->spimem, &op);
	}
	return nor->controller_ops->read_reg(nor, SPINOR_OP_RDID, id, SPI_NOR_MAX_ID_LEN);
}

// The write enable has to come directly before the command, since serial NOR ignores a status
// write without it. The wait at the end may poll the status into bounce_buf, so data that sr
// pointed to there can be gone on return.
int spi_nor_write_sr(struct spi_nor *nor, const u8 *sr, size_t len)
{
	int ret = spi_nor_write_enable(nor);

	if (ret)
		return ret;
	ret = spi_nor_reg_cmd(nor, SPINOR_OP_WRSR, SPI_MEM_DATA_OUT, const_cast<u8 *>(sr), (unsigned int)len);
	if (ret)
		return ret;
	return spi_nor_wait_ready(nor);
}

// A chip can ignore a status write without reporting an error, so the value is read back and a
// difference gives -EIO. sr1 comes by value because bounce_buf is reused for the read-back.
int spi_nor_write_sr1_and_check(struct spi_nor *nor, u8 sr1)
{
	int ret;

	nor->bounce_buf[0] = sr1;
	ret = spi_nor_write_sr(nor, nor->bounce_buf, 1);
	if (ret)
		return ret;
	ret = spi_nor_read_sr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	return nor->bounce_buf[0] != sr1 ? -EIO : 0;
}

/* Writes status and configuration together, then reads back what can be read. */
static int spi_nor_write_sr_cr_and_check(struct spi_nor *nor, u8 sr1, u8 cr)
{
	u8 *buf = nor->bounce_buf;
	int ret;

	buf[0] = sr1;
	buf[1] = cr;
	ret = spi_nor_write_sr(nor, buf, 2);
	if (ret)
		return ret;
	ret = spi_nor_read_sr(nor, buf);
	if (ret)
		return ret;
	if (buf[0] != sr1)
		return -EIO;
	// When the configuration register cannot be read, the status byte is the one half of the write
	// that can be confirmed.
	if (nor->flags & SNOR_F_NO_READ_CR)
		return 0;
	ret = spi_nor_read_cr(nor, &buf[1]);
	if (ret)
		return ret;
	return buf[1] != cr ? -EIO : 0;
}

// The 16-bit write replaces both registers, so the current status is read first and sent back
// unchanged beside the new configuration byte.
int spi_nor_write_16bit_cr_and_check(struct spi_nor *nor, u8 cr)
{
	int ret = spi_nor_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	return spi_nor_write_sr_cr_and_check(nor, nor->bounce_buf[0], cr);
}

// A chip with SNOR_F_HAS_16BIT_SR takes status and configuration in one write. The second byte has
// to be supplied as well, or configuration bits such as quad enable could be lost when just the
// status is meant to change.
int spi_nor_write_sr_and_check(struct spi_nor *nor, u8 sr1)
{
	u8 second;

	if (!(nor->flags & SNOR_F_HAS_16BIT_SR))
		return spi_nor_write_sr1_and_check(nor, sr1);
	// With no way to read the configuration register, its value is derived from the chosen
	// protocols: the quad enable bit when reads and writes both have width 4 and the part has a
	// quad_enable hook, otherwise 0.
	if (nor->flags & SNOR_F_NO_READ_CR) {
		bool quad = spi_nor_get_protocol_width(nor->read_protocol) == 4 &&
			    spi_nor_get_protocol_width(nor->write_protocol) == 4 && nor->params->quad_enable;
		second = quad ? SR2_QUAD_EN_BIT1 : 0;
	} else {
		int ret = spi_nor_read_cr(nor, &nor->bounce_buf[1]);
		if (ret)
			return ret;
		second = nor->bounce_buf[1];
	}
	return spi_nor_write_sr_cr_and_check(nor, sr1, second);
}

int spi_nor_global_unlock(struct spi_nor *nor)
{
	int ret = spi_nor_write_enable(nor);

	if (ret)
		return ret;
	ret = spi_nor_reg_cmd(nor, SPINOR_OP_GBULK, SPI_MEM_NO_DATA, nullptr, 0);
	if (ret)
		return ret;
	return spi_nor_wait_ready(nor);
}

// Changes op in place, so the caller passes a freshly built one and not one already set up for a
// protocol. The size adjustment may shorten op->data.nbytes, which then tells how much was asked
// for.
int spi_nor_read_any_reg(struct spi_nor *nor, struct spi_mem_op *op, u32 proto)
{
	int ret;

	if (!nor->spimem)
		return -EOPNOTSUPP;
	spi_nor_op_setup(nor, op, proto);
	ret = spi_mem_adjust_op_size(nor->spimem, op);
	if (ret)
		return ret;
	return spi_mem_exec_op(nor->spimem, op);
}

// Sends the write enable itself but does not poll for readiness afterwards, so a caller that needs
// the chip idle has to wait on its own.
int spi_nor_write_any_volatile_reg(struct spi_nor *nor, struct spi_mem_op *op, u32 proto)
{
	int ret;

	if (!nor->spimem)
		return -EOPNOTSUPP;
	ret = spi_nor_write_enable(nor);
	if (ret)
		return ret;
	spi_nor_op_setup(nor, op, proto);
	return spi_mem_exec_op(nor->spimem, op);
}

// Sends one erase with nor->erase_op and leaves the write enable before it and the wait after it
// to the caller, as spi_nor_erase_one does. Without SPI memory the controller's erase hook is
// preferred; failing that, the address travels as the data of a register write.
int spi_nor_erase_sector(struct spi_nor *nor, u32 addr)
{
	if (nor->params->convert_addr)
		addr = nor->params->convert_addr(nor, addr);
	if (nor->spimem) {
		struct spi_mem_op op = spi_nor_op(nor->erase_op, nor->addr_width, addr, 0, SPI_MEM_NO_DATA, 0, nullptr);

		spi_nor_op_setup(nor, &op, nor->reg_protocol);
		return spi_mem_exec_op(nor->spimem, &op);
	}
	if (nor->controller_ops->erase)
		return nor->controller_ops->erase(nor, addr);
	if (spi_nor_protocol_is_dtr(nor->reg_protocol))
		return -EOPNOTSUPP;
	// Most significant byte first, as the address goes on the wire.
	for (int i = nor->addr_width - 1; i >= 0; i--) {
		// Address 0x012000 with three address bytes leaves 01 20 00 in bounce_buf.
		nor->bounce_buf[i] = (u8)addr;
		addr >>= 8;
	}
	return nor->controller_ops->write_reg(nor, nor->erase_op, nor->bounce_buf, nor->addr_width);
}

static int spi_nor_chip_erase(struct spi_nor *nor)
{
	return spi_nor_reg_cmd(nor, SPINOR_OP_CHIP_ERASE, SPI_MEM_NO_DATA, nullptr, 0);
}

/* ---- data transfers ---- */

/* A buffer on the task's stack or outside the linear map cannot take DMA. */
static bool spi_nor_needs_bounce(const void *buf)
{
	const u8 *stack = (const u8 *)current->stack;

	if (stack && (const u8 *)buf >= stack && (const u8 *)buf < stack + THREAD_SIZE)
		return true;
	return !virt_addr_valid(buf);
}

/* Dummy bytes of an array read: the cycles on the address lines, doubled for double rate. */
static void spi_nor_set_read_dummy(struct spi_nor *nor, struct spi_mem_op *op)
{
	u8 width = spi_nor_get_protocol_addr_nbits(nor->read_protocol);
	// read_dummy counts clock cycles. 8 cycles on one line make 8 * 1 / 8 = 1 byte; 20 cycles on
	// eight lines make 20 bytes, or 40 at double rate.
	unsigned int n = (unsigned int)nor->read_dummy * width / 8;

	if (spi_nor_protocol_is_dtr(nor->read_protocol)) {
		n *= 2;
		op->dummy.dtr = 1;
	}
	op->dummy.nbytes = (u8)n;
	op->dummy.buswidth = n ? width : 0;
}

// May return fewer bytes than asked, since a bounced read stops at bounce_size and the controller
// may shorten an op. Callers loop, as spi_nor_mtd_read does: were bounce_size 4096, a 10000-byte
// read into a stack buffer would bring 4096 bytes at first.
ssize_t spi_nor_read_data(struct spi_nor *nor, loff_t from, size_t len, u8 *buf)
{
	struct spi_mem_op op;
	bool bounced;
	ssize_t n;

	if (!nor->spimem)
		return nor->controller_ops->read(nor, from, len, buf);
	op = spi_nor_op(nor->read_op, nor->addr_width, (u64)from, 0, SPI_MEM_DATA_IN, (unsigned int)len, buf);
	spi_nor_op_setup(nor, &op, nor->read_protocol);
	spi_nor_set_read_dummy(nor, &op);
	bounced = spi_nor_needs_bounce(buf);
	if (bounced) {
		op.data.nbytes = min_t(unsigned int, op.data.nbytes, nor->bounce_size);
		op.data.buf.in = nor->bounce_buf;
	}
	// The map does not exist until spi_nor_create_maps has run after the scan, so reads before
	// that go out as single ops.
	if (nor->read_map) {
		n = spi_mem_dirmap_read(nor->read_map, op.addr.val, op.data.nbytes, op.data.buf.in);
	} else {
		int ret = spi_mem_adjust_op_size(nor->spimem, &op);
		if (ret)
			return ret;
		ret = spi_mem_exec_op(nor->spimem, &op);
		if (ret)
			return ret;
		n = op.data.nbytes;
	}
	// Copies n bytes, the count that arrived, so the rest of buf stays untouched after a short
	// read.
	if (bounced && n > 0)
		memcpy(buf, nor->bounce_buf, (size_t)n);
	return n;
}

// Sends one program command and returns how many bytes it took, which may be fewer than len. Write
// enable, page limits and the wait for completion are the caller's work.
ssize_t spi_nor_write_data(struct spi_nor *nor, loff_t to, size_t len, const u8 *buf)
{
	struct spi_mem_op op;
	u8 naddr;

	if (!nor->spimem)
		return nor->controller_ops->write(nor, to, len, buf);
	// In an auto-address-increment sequence the chip counts the address up itself, so commands
	// after the first carry none.
	naddr = (nor->program_op == SPINOR_OP_AAI_WP && nor->aai_next) ? 0 : nor->addr_width;
	op = spi_nor_op(nor->program_op, naddr, (u64)to, 0, SPI_MEM_DATA_OUT, (unsigned int)len,
			const_cast<u8 *>(buf));
	spi_nor_op_setup(nor, &op, nor->write_protocol);
	if (spi_nor_needs_bounce(buf)) {
		op.data.nbytes = min_t(unsigned int, op.data.nbytes, nor->bounce_size);
		memcpy(nor->bounce_buf, buf, op.data.nbytes);
		op.data.buf.out = nor->bounce_buf;
	}
	// The write map was built for one program opcode. If program_op has changed since, the map
	// would send the wrong command, so the op goes out directly. Both opcodes have been through
	// spi_nor_op_setup and can be compared as they are.
	if (nor->write_map && nor->write_map->info.op_tmpl.cmd.opcode == op.cmd.opcode)
		return spi_mem_dirmap_write(nor->write_map, op.addr.val, op.data.nbytes, op.data.buf.out);
	int ret = spi_mem_adjust_op_size(nor->spimem, &op);
	if (ret)
		return ret;
	ret = spi_mem_exec_op(nor->spimem, &op);
	if (ret)
		return ret;
	return op.data.nbytes;
}

/* ---- serialisation ---- */

static int spi_nor_prep(struct spi_nor *nor)
{
	if (nor->controller_ops && nor->controller_ops->prepare)
		return nor->controller_ops->prepare(nor);
	return 0;
}

static void spi_nor_unprep(struct spi_nor *nor)
{
	if (nor->controller_ops && nor->controller_ops->unprepare)
		nor->controller_ops->unprepare(nor);
}

static bool spi_nor_use_rww(const struct spi_nor *nor) { return nor->flags & SNOR_F_RWW; }

/*
 * What a user claims on a read-while-write chip: register work takes the
 * whole chip, a program or erase its banks and the program slot, a read
 * its banks and the bus, one command (or status poll) the bus alone.
 */
enum spi_nor_claim { SPI_NOR_CLAIM_EXCLUSIVE, SPI_NOR_CLAIM_PE, SPI_NOR_CLAIM_READ, SPI_NOR_CLAIM_IO, SPI_NOR_CLAIM_POLL };

// Gives one bit for each bank the range touches, both ends included. With 1 MiB banks, start
// 0xffff0 and len 0x20 end at 0x10000f, so banks 0 and 1 give mask 0x3. A zero len counts as the
// bank that holds start.
static u32 spi_nor_banks_of(const struct spi_nor *nor, loff_t start, size_t len)
{
	u64 first = div64_u64((u64)start, nor->params->bank_size);
	u64 last = div64_u64((u64)start + (len ? len - 1 : 0), nor->params->bank_size);
	u32 mask = 0;

	for (u64 b = first; b <= last && b < 32; b++)
		mask |= 1u << b;
	return mask;
}

// Must run under nor->lock. A read does not test pe_busy, so it can join a program or erase in
// another bank; a second program or erase cannot, because there is one slot. The single-command
// claim tests the bus alone, since its caller already holds the program or erase claim.
static bool spi_nor_rww_free(const struct spi_nor *nor, enum spi_nor_claim kind, u32 banks)
{
	const auto &r = nor->rww;

	switch (kind) {
	case SPI_NOR_CLAIM_EXCLUSIVE:
		return !r.io_busy && !r.read_busy && !r.pe_busy;
	case SPI_NOR_CLAIM_PE:
		return !r.io_busy && !r.read_busy && !r.pe_busy && !(r.busy_banks & banks);
	case SPI_NOR_CLAIM_READ:
		return !r.io_busy && !r.read_busy && !(r.busy_banks & banks);
	case SPI_NOR_CLAIM_POLL:
		return !r.io_busy && !r.read_busy;
	case SPI_NOR_CLAIM_IO:
		return !r.io_busy;
	}
	return false;
}

// The same rules set and clear the flags, so a release must name the kind and banks of its claim.
// If an erase holds bank 0 and a read takes bank 1, busy_banks goes from 0x1 to 0x3 and back to
// 0x1 when the read ends.
static void spi_nor_rww_mark(struct spi_nor *nor, enum spi_nor_claim kind, u32 banks, bool on)
{
	auto &r = nor->rww;

	// A program or erase leaves the bus to other banks' reads between its commands.
	if (kind != SPI_NOR_CLAIM_PE)
		r.io_busy = on;
	if (kind == SPI_NOR_CLAIM_EXCLUSIVE || kind == SPI_NOR_CLAIM_READ || kind == SPI_NOR_CLAIM_POLL)
		r.read_busy = on;
	if (kind == SPI_NOR_CLAIM_EXCLUSIVE || kind == SPI_NOR_CLAIM_PE)
		r.pe_busy = on;
	if (on)
		r.busy_banks |= banks;
	else
		r.busy_banks &= ~banks;
}

/* Takes the claim when it is free, under lock; true when taken. */
static bool spi_nor_rww_try(struct spi_nor *nor, enum spi_nor_claim kind, u32 banks)
{
	bool ok;

	mutex_lock(&nor->lock);
	ok = spi_nor_rww_free(nor, kind, banks);
	if (ok)
		spi_nor_rww_mark(nor, kind, banks, true);
	mutex_unlock(&nor->lock);
	return ok;
}

// Wakes all waiters because they may want different claims; each tests its own again through
// spi_nor_rww_try, which needs the lock that has just been dropped.
static void spi_nor_rww_release(struct spi_nor *nor, enum spi_nor_claim kind, u32 banks)
{
	mutex_lock(&nor->lock);
	spi_nor_rww_mark(nor, kind, banks, false);
	mutex_unlock(&nor->lock);
	wake_up_all(&nor->rww.wait);
}

/* Prepares the controller and takes the claim: lock alone on a chip without read-while-write. */
static int spi_nor_claim(struct spi_nor *nor, enum spi_nor_claim kind, loff_t start, size_t len)
{
	// The controller is prepared before the lock is taken and released after it is dropped, so
	// spi_nor_unclaim works in the reverse order.
	int ret = spi_nor_prep(nor);

	if (ret)
		return ret;
	if (!spi_nor_use_rww(nor)) {
		mutex_lock(&nor->lock);
		return 0;
	}
	// An exclusive claim needs no bank bits: its io_busy, read_busy and pe_busy flags already keep
	// the other kinds out.
	u32 banks = kind == SPI_NOR_CLAIM_EXCLUSIVE ? 0 : spi_nor_banks_of(nor, start, len);
	// A fatal signal ends the wait with an error. The claim is then not held and the preparation
	// is undone, so the caller must not unclaim.
	ret = wait_event_killable(nor->rww.wait, spi_nor_rww_try(nor, kind, banks));
	if (ret)
		spi_nor_unprep(nor);
	return ret;
}

// start and len must be those given to spi_nor_claim, or the wrong bank bits are cleared. Callers
// whose loops move these values keep the original range for this call.
static void spi_nor_unclaim(struct spi_nor *nor, enum spi_nor_claim kind, loff_t start, size_t len)
{
	if (!spi_nor_use_rww(nor))
		mutex_unlock(&nor->lock);
	else
		spi_nor_rww_release(nor, kind, kind == SPI_NOR_CLAIM_EXCLUSIVE ? 0 : spi_nor_banks_of(nor, start, len));
	spi_nor_unprep(nor);
}

int spi_nor_lock_exclusive(struct spi_nor *nor) { return spi_nor_claim(nor, SPI_NOR_CLAIM_EXCLUSIVE, 0, 0); }
void spi_nor_unlock_exclusive(struct spi_nor *nor) { spi_nor_unclaim(nor, SPI_NOR_CLAIM_EXCLUSIVE, 0, 0); }
int spi_nor_lock_pe(struct spi_nor *nor, loff_t start, size_t len) { return spi_nor_claim(nor, SPI_NOR_CLAIM_PE, start, len); }
void spi_nor_unlock_pe(struct spi_nor *nor, loff_t start, size_t len) { spi_nor_unclaim(nor, SPI_NOR_CLAIM_PE, start, len); }
int spi_nor_lock_read(struct spi_nor *nor, loff_t start, size_t len)
{
	return spi_nor_claim(nor, SPI_NOR_CLAIM_READ, start, len);
}
void spi_nor_unlock_read(struct spi_nor *nor, loff_t start, size_t len)
{
	spi_nor_unclaim(nor, SPI_NOR_CLAIM_READ, start, len);
}

/* One command inside a program or erase: neither prepares nor takes lock on a plain chip. */
int spi_nor_lock_io(struct spi_nor *nor)
{
	// On a plain chip the surrounding program or erase claim already holds nor->lock, and taking
	// the mutex again would deadlock.
	if (!spi_nor_use_rww(nor))
		return 0;
	return wait_event_killable(nor->rww.wait, spi_nor_rww_try(nor, SPI_NOR_CLAIM_IO, 0));
}

void spi_nor_unlock_io(struct spi_nor *nor)
{
	if (spi_nor_use_rww(nor))
		spi_nor_rww_release(nor, SPI_NOR_CLAIM_IO, 0);
}

/* ---- readiness ---- */

int spi_nor_sr_ready(struct spi_nor *nor)
{
	int ret = spi_nor_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	return !(nor->bounce_buf[0] & SR_WIP);
}

// The result has three meanings for the wait loop: positive is ready, 0 is still busy and negative
// is a failed status read. A params->ready hook has to follow the same convention.
static int spi_nor_ready(struct spi_nor *nor)
{
	return nor->params->ready ? nor->params->ready(nor) : spi_nor_sr_ready(nor);
}

/* One poll; on a read-while-write chip it yields to a running read or command. */
static int spi_nor_poll_once(struct spi_nor *nor)
{
	int ret;

	if (!spi_nor_use_rww(nor))
		return spi_nor_ready(nor);
	// A poll that cannot get the bus reports 0, which reads as busy, so the wait loop comes back
	// later instead of blocking here.
	if (!spi_nor_rww_try(nor, SPI_NOR_CLAIM_POLL, 0))
		return 0;
	ret = spi_nor_ready(nor);
	spi_nor_rww_release(nor, SPI_NOR_CLAIM_POLL, 0);
	return ret;
}

// Polls at least once, even with ticks 0, and returns 0, a read error or -ETIMEDOUT. time_after_eq
// keeps the comparison right when jiffies wraps round.
int spi_nor_wait_ready_timeout(struct spi_nor *nor, unsigned long ticks)
{
	unsigned long deadline = jiffies + ticks;

	for (;;) {
		// Noted before the poll, so readiness exactly at the deadline still counts.
		bool timed_out = time_after_eq(jiffies, deadline);
		int ret = spi_nor_poll_once(nor);

		if (ret < 0)
			return ret;
		if (ret)
			return 0;
		cond_resched();
		if (timed_out)
			return -ETIMEDOUT;
	}
}

int spi_nor_wait_ready(struct spi_nor *nor) { return spi_nor_wait_ready_timeout(nor, SPI_NOR_WAIT_TICKS); }

/* ---- modes ---- */

int spi_nor_4byte_en_ex(struct spi_nor *nor, bool enable)
{
	return spi_nor_reg_cmd(nor, enable ? SPINOR_OP_EN4B : SPINOR_OP_EX4B, SPI_MEM_NO_DATA, nullptr, 0);
}

// The write disable is sent even when the mode command failed, so that the write enable latch is
// not left set. The error of the mode command takes precedence over that of the write disable.
int spi_nor_4byte_wren_en_ex(struct spi_nor *nor, bool enable)
{
	int ret = spi_nor_write_enable(nor);

	if (ret)
		return ret;
	ret = spi_nor_4byte_en_ex(nor, enable);
	int ret2 = spi_nor_write_disable(nor);
	return ret ? ret : ret2;
}

// Selects the mode through bit 7 of the register behind SPINOR_OP_BRWR; the other bits go out as
// zero. spi_nor_init_params installs this method when no hook has set one.
int spi_nor_4byte_brwr(struct spi_nor *nor, bool enable)
{
	nor->bounce_buf[0] = enable ? 0x80 : 0;
	return spi_nor_reg_cmd(nor, SPINOR_OP_BRWR, SPI_MEM_DATA_OUT, nor->bounce_buf, 1);
}

int spi_nor_set_4byte_mode(struct spi_nor *nor, bool enable)
{
	// SFDP hooks may switch before set-up has chosen a method: the default then serves.
	int ret = nor->params->set_4byte_addr_mode ? nor->params->set_4byte_addr_mode(nor, enable)
						    : spi_nor_4byte_brwr(nor, enable);

	// -ENOTSUPP does not count as a failure, so the new width is recorded in that case too.
	if (ret && ret != -ENOTSUPP)
		return ret;
	nor->params->addr_width = nor->params->addr_mode_width = enable ? 4 : 3;
	return 0;
}

// Nothing is written when the bit is already set, which saves a register write cycle. If the
// configuration register cannot be read, the bit is written without looking and the other bits of
// that byte go out as zero.
int spi_nor_qe_sr2_bit1(struct spi_nor *nor)
{
	int ret;

	if (nor->flags & SNOR_F_NO_READ_CR)
		return spi_nor_write_16bit_cr_and_check(nor, SR2_QUAD_EN_BIT1);
	ret = spi_nor_read_cr(nor, nor->bounce_buf);
	if (ret)
		return ret;
	if (nor->bounce_buf[0] & SR2_QUAD_EN_BIT1)
		return 0;
	// The new value has to travel as an argument, because the called function reads the status
	// into the same bounce_buf[0].
	return spi_nor_write_16bit_cr_and_check(nor, nor->bounce_buf[0] | SR2_QUAD_EN_BIT1);
}

// This quad enable bit lies in the status register itself, so a one-byte write with read-back is
// enough. The other status bits go back as they were read, protection bits included.
int spi_nor_qe_sr1_bit6(struct spi_nor *nor)
{
	int ret = spi_nor_read_sr(nor, nor->bounce_buf);

	if (ret)
		return ret;
	if (nor->bounce_buf[0] & SR1_QUAD_EN_BIT6)
		return 0;
	return spi_nor_write_sr1_and_check(nor, nor->bounce_buf[0] | SR1_QUAD_EN_BIT6);
}

int spi_nor_qe_sr2_bit7(struct spi_nor *nor)
{
	u8 *buf = nor->bounce_buf;
	u8 wanted;
	int ret;

	ret = spi_nor_read_sr2(nor, buf);
	if (ret)
		return ret;
	if (buf[0] & SR2_QUAD_EN_BIT7)
		return 0;
	// Kept in a local because buf is bounce_buf, which the status poll in spi_nor_wait_ready may
	// overwrite before the comparison at the end.
	wanted = buf[0] | SR2_QUAD_EN_BIT7;
	buf[0] = wanted;
	ret = spi_nor_write_enable(nor);
	if (ret)
		return ret;
	ret = spi_nor_reg_cmd(nor, SPINOR_OP_WRSR2, SPI_MEM_DATA_OUT, buf, 1);
	if (ret)
		return ret;
	ret = spi_nor_wait_ready(nor);
	if (ret)
		return ret;
	ret = spi_nor_read_sr2(nor, buf);
	if (ret)
		return ret;
	return buf[0] != wanted ? -EIO : 0;
}

void spi_nor_soft_reset(struct spi_nor *nor)
{
	int ret;

	if (!nor->spimem)
		return;
	// The chip accepts the reset command just after the enable command, so the second is skipped
	// when the first fails. A failure is merely logged, as the callers have no way to report it.
	ret = spi_nor_reg_cmd(nor, SPINOR_OP_SRSTEN, SPI_MEM_NO_DATA, nullptr, 0);
	if (!ret)
		ret = spi_nor_reg_cmd(nor, SPINOR_OP_SRST, SPI_MEM_NO_DATA, nullptr, 0);
	if (ret) {
		dev_warn(nor->dev, "Software reset failed: %d\n", ret);
		return;
	}
	// Gives the chip time to come out of reset before another command reaches it.
	usleep_range(200, 400);
}

/* ---- MTD operations ---- */

int spi_nor_mtd_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	int ret = spi_nor_lock_read(nor, from, len);
	// from and len move as the loop runs. The claimed range is kept apart so that the unlock
	// clears the same banks.
	loff_t start = from;
	size_t total = len;

	if (ret)
		return ret;
	while (len) {
		loff_t addr = from;
		ssize_t n;

		// The conversion starts from the linear position on each pass, so a read that came back
		// short resumes at the right place.
		if (nor->params->convert_addr)
			addr = nor->params->convert_addr(nor, (u32)addr);
		n = spi_nor_read_data(nor, addr, len, buf);
		// A transfer of zero bytes makes no progress and would keep the loop running for ever, so
		// it becomes -EIO.
		if (n == 0) {
			ret = -EIO;
			break;
		}
		if (n < 0) {
			ret = (int)n;
			break;
		}
		// More than asked would move past the caller's buffer: count what was asked.
		if (WARN_ON((size_t)n > len))
			n = (ssize_t)len;
		*retlen += (size_t)n;
		// *retlen grows with each pass and so tells after an error how much arrived. It is added
		// to, not set, so the caller has to start it at zero.
		buf += n;
		from += n;
		len -= (size_t)n;
	}
	spi_nor_unlock_read(nor, start, total);
	return ret;
}

int spi_nor_mtd_write(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	u32 page_size = nor->params->page_size;
	int ret = spi_nor_lock_pe(nor, to, len);

	if (ret)
		return ret;
	for (size_t i = 0; i < len;) {
		u64 addr = (u64)to + i;
		u32 page_offset;
		size_t chunk;
		ssize_t n;

		if (!(page_size & (page_size - 1))) {
			page_offset = (u32)(addr & (page_size - 1));
		} else {
			// do_div leaves the quotient in its first argument and returns the remainder, so it
			// works on a copy and addr keeps its value.
			u64 q = addr;
			page_offset = do_div(q, page_size);
		}
		// Serial NOR wraps to the start of the page when a program runs past its end, so no chunk
		// crosses a page limit. With 256-byte pages, a write of 0x120 bytes at 0x1f0 goes out as
		// 0x10, 0x100 and 0x10 bytes.
		chunk = min_t(size_t, page_size - page_offset, len - i);
		if (nor->params->convert_addr)
			addr = nor->params->convert_addr(nor, (u32)addr);
		// The bus is held over write enable and program together, so no other command gets between
		// them. It is released before the wait, which lets other banks be read while the chip
		// programs.
		ret = spi_nor_lock_io(nor);
		if (ret)
			break;
		ret = spi_nor_write_enable(nor);
		if (ret) {
			spi_nor_unlock_io(nor);
			break;
		}
		n = spi_nor_write_data(nor, (loff_t)addr, chunk, buf + i);
		spi_nor_unlock_io(nor);
		if (n < 0) {
			ret = (int)n;
			break;
		}
		ret = spi_nor_wait_ready(nor);
		if (ret)
			break;
		*retlen += (size_t)n;
		// Moves on by what was taken, not by chunk, so a short program continues inside the same
		// page.
		i += (size_t)n;
	}
	spi_nor_unlock_pe(nor, to, len);
	return ret;
}

/* One erase step: write enable, the erase, then the wait. */
static int spi_nor_erase_one(struct spi_nor *nor, u32 addr, bool whole_chip)
{
	int ret = spi_nor_lock_io(nor);

	if (ret)
		return ret;
	ret = spi_nor_write_enable(nor);
	if (!ret)
		ret = whole_chip ? spi_nor_chip_erase(nor) : spi_nor_erase_sector(nor, addr);
	// The bus is given back before the long wait, and on the error path as well.
	spi_nor_unlock_io(nor);
	if (ret)
		return ret;
	if (!whole_chip)
		return spi_nor_wait_ready(nor);
	// The time limit grows with the capacity: 16 MiB gets 16 / 2 = 8 times SPI_NOR_WAIT_TICKS,
	// while anything up to 2 MiB keeps the single value. Multiplying before dividing avoids losing
	// the remainder.
	u64 scaled = div64_u64(SPI_NOR_WAIT_TICKS * nor->mtd.size, SZ_2M_BYTES);
	return spi_nor_wait_ready_timeout(nor, (unsigned long)max_t(u64, SPI_NOR_WAIT_TICKS, scaled));
}

// The offset of a region also carries its flags and erase type bits, which have to be masked off
// before it is used as an address.
static u64 spi_nor_region_start(const struct spi_nor_erase_region *r) { return r->offset & ~SNOR_ERASE_FLAGS_MASK; }
static u64 spi_nor_region_end(const struct spi_nor_erase_region *r) { return spi_nor_region_start(r) + r->size; }
static bool spi_nor_region_is_last(const struct spi_nor_erase_region *r) { return r->offset & SNOR_LAST_REGION; }

// Walks from the highest index down and takes the first allowed type that fits into len and is
// aligned to addr, so larger types belong at higher indexes. With 4 KiB and 64 KiB types, addr
// 0x1f000 and len 0x11000 give 4 KiB, then 64 KiB at 0x20000. Returns null when nothing fits.
static const struct spi_nor_erase_type *spi_nor_find_best_erase_type(const struct spi_nor_erase_map *map,
								     const struct spi_nor_erase_region *region,
								     u64 addr, u32 len)
{
	u8 mask = region->offset & SNOR_ERASE_TYPE_MASK;

	for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
		const struct spi_nor_erase_type *t = &map->erase_type[i];

		if (!(mask & (1u << i)) || !t->size)
			continue;
		// An overlaid region is erased whole by any of its types.
		if ((region->offset & SNOR_OVERLAID_REGION) && region->size <= len)
			return t;
		if (t->size > len)
			continue;
		if (addr & t->size_mask)
			continue;
		return t;
	}
	return nullptr;
}

// Frees what is still on the list: a partial plan after a planning error, the rest of the plan
// after a failed erase, and nothing after success.
static void spi_nor_free_erase_cmds(struct list_head *cmds)
{
	struct spi_nor_erase_cmd *cmd, *next;

	list_for_each_entry_safe(cmd, next, cmds, list) {
		list_del(&cmd->list);
		kfree(cmd);
	}
}

// Plans the whole range before anything is erased, so a request that does not fit the erase sizes
// fails with -EINVAL while the flash is still untouched. On failure cmds may already hold entries,
// which the caller must free.
static int spi_nor_plan_erase(struct spi_nor *nor, struct list_head *cmds, u64 addr, u32 len)
{
	const struct spi_nor_erase_map *map = &nor->params->erase_map;
	const struct spi_nor_erase_type *prev = nullptr;
	struct spi_nor_erase_cmd *cmd = nullptr;
	const struct spi_nor_erase_region *region = map->regions;

	// The region array has no count; the flag on its last entry is what ends the search.
	while (!(addr >= spi_nor_region_start(region) && addr < spi_nor_region_end(region))) {
		if (spi_nor_region_is_last(region))
			return -EINVAL;
		region++;
	}
	while (len) {
		const struct spi_nor_erase_type *t = spi_nor_find_best_erase_type(map, region, addr, len);
		bool overlaid = region->offset & SNOR_OVERLAID_REGION;

		if (!t)
			return -EINVAL;
		// Equal steps in a row share one entry. With 4 KiB and 64 KiB types, addr 0x1e000 and len
		// 0x22000 become two entries, each with count 2. An overlaid region always gets its own
		// entry.
		if (t != prev || !cmd || cmd->size != t->size || overlaid) {
			cmd = (struct spi_nor_erase_cmd *)kmalloc(sizeof(*cmd), GFP_KERNEL);
			if (!cmd)
				return -ENOMEM;
			INIT_LIST_HEAD(&cmd->list);
			cmd->count = 1;
			cmd->opcode = t->opcode;
			// An overlaid region goes in one step, so the address must advance by the region's
			// size and not by that of the type.
			cmd->size = overlaid ? (u32)region->size : t->size;
			list_add_tail(&cmd->list, cmds);
		} else {
			cmd->count++;
		}
		prev = t;
		addr += cmd->size;
		len -= min_t(u32, len, cmd->size);
		// The test of len comes first so that a range ending exactly at the end of the last region
		// is accepted.
		if (len && addr >= spi_nor_region_end(region)) {
			if (spi_nor_region_is_last(region))
				return -EINVAL;
			region++;
		}
	}
	return 0;
}

static int spi_nor_erase_multi_sectors(struct spi_nor *nor, u64 addr, u32 len)
{
	LIST_HEAD(cmds);
	struct spi_nor_erase_cmd *cmd, *next;
	int ret = spi_nor_plan_erase(nor, &cmds, addr, len);

	if (ret)
		goto out;
	list_for_each_entry_safe(cmd, next, &cmds, list) {
		// spi_nor_erase_sector takes its opcode from nor->erase_op, so it has to be set before the
		// steps of each entry.
		nor->erase_op = cmd->opcode;
		while (cmd->count) {
			ret = spi_nor_erase_one(nor, (u32)addr, false);
			if (ret)
				goto out;
			addr += cmd->size;
			cmd->count--;
		}
		list_del(&cmd->list);
		kfree(cmd);
	}
out:
	spi_nor_free_erase_cmds(&cmds);
	return ret;
}

int spi_nor_mtd_erase(struct mtd_info *mtd, struct erase_info *instr)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);
	u32 addr = (u32)instr->addr;
	u32 len = (u32)instr->len;
	// With a type that works across the whole chip, the erase goes in steps of mtd->erasesize.
	// Without one, the planner mixes types region by region and does its own alignment checks.
	bool uniform = nor->params->erase_map.uniform_erase_type & SNOR_ERASE_TYPE_MASK;
	int ret;

	if (uniform && len % mtd->erasesize)
		return -EINVAL;
	ret = spi_nor_lock_pe(nor, instr->addr, len);
	if (ret)
		return ret;
	// A request as long as the chip becomes one chip erase command, unless SNOR_F_NO_OP_CHIP_ERASE
	// says that the part has none; it then goes through the stepwise paths below.
	if (len == nor->mtd.size && nor->mtd.size < 0x100000000ull && !(nor->flags & SNOR_F_NO_OP_CHIP_ERASE)) {
		ret = spi_nor_erase_one(nor, 0, true);
	} else if (uniform) {
		while (len) {
			ret = spi_nor_erase_one(nor, addr, false);
			if (ret)
				break;
			addr += mtd->erasesize;
			len -= mtd->erasesize;
		}
	} else {
		ret = spi_nor_erase_multi_sectors(nor, addr, len);
	}
	if (!ret)
		ret = spi_nor_write_disable(nor);
	// The uniform loop has counted len down, so the range to release comes from instr again.
	spi_nor_unlock_pe(nor, instr->addr, (u32)instr->len);
	return ret;
}

// True when both directions use 8-8-8 double rate, the hook exists and the mode is held in
// volatile registers. Suspend and spi_nor_chip_init both rely on this test, so the mode is left
// and entered under the same conditions.
static bool spi_nor_octal_dtr_in_use(const struct spi_nor *nor)
{
	return nor->params->set_octal_dtr && nor->read_protocol == SNOR_PROTO_8_8_8_DTR &&
	       nor->write_protocol == nor->read_protocol && (nor->flags & SNOR_F_IO_MODE_EN_VOLATILE);
}

int spi_nor_mtd_suspend(struct mtd_info *mtd)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);

	if (!spi_nor_octal_dtr_in_use(nor))
		return 0;
	int ret = nor->params->set_octal_dtr(nor, false);
	if (ret) {
		dev_err(nor->dev, "suspend() failed\n");
		return ret;
	}
	// Changed after the hook has succeeded, because the chip listens in octal mode until then. If
	// the hook fails, the protocol stays as it was.
	nor->reg_protocol = SNOR_PROTO_1_1_1;
	return 0;
}

// The chip may have lost power and with it its volatile modes, so the mode set-up runs again.
// Opcodes, protocols and address width are still in nor and are not chosen anew.
void spi_nor_mtd_resume(struct mtd_info *mtd)
{
	struct spi_nor *nor = mtd_to_spi_nor(mtd);

	if (spi_nor_chip_init(nor))
		dev_err(nor->dev, "resume() failed\n");
}

// Names the module to keep loaded while the MTD device is in use: the driver of the SPI
// controller's parent device, or without SPI memory that of nor->dev. Gives null when no driver is
// bound. Get and put both resolve it here, so their counts stay paired.
static struct module *spi_nor_owner(struct spi_nor *nor)
{
	struct device *dev = nor->spimem ? nor->spimem->spi->controller->dev.parent : nor->dev;

	return dev && dev->driver ? dev->driver->owner : nullptr;
}

int spi_nor_mtd_get_device(struct mtd_info *mtd)
{
	return try_module_get(spi_nor_owner(mtd_to_spi_nor(mtd))) ? 0 : -ENODEV;
}

void spi_nor_mtd_put_device(struct mtd_info *mtd) { module_put(spi_nor_owner(mtd_to_spi_nor(mtd))); }

/* ---- parameters ---- */

void spi_nor_set_read_settings(struct spi_nor_read_setting *read, u8 mode_clocks, u8 wait_states, u8 opcode,
			       u32 proto)
{
	// Both counts are clock cycles, not bytes. spi_nor_default_setup adds them up into
	// nor->read_dummy.
	read->mode_clocks = mode_clocks;
	read->wait_states = wait_states;
	read->opcode = opcode;
	read->proto = proto;
}

void spi_nor_set_pp_settings(struct spi_nor_pp_setting *pp, u8 opcode, u32 proto)
{
	pp->opcode = opcode;
	pp->proto = proto;
}

void spi_nor_set_erase_type(struct spi_nor_erase_type *erase, u32 size, u8 opcode)
{
	erase->size = size;
	erase->opcode = opcode;
	// The mask finds misaligned addresses, which needs a power of two: 4096 gives shift 12 and
	// mask 0xfff. Size 0 gives mask 0 and marks an unused slot, which the searches skip.
	erase->size_shift = size ? (u8)__builtin_ctz(size) : 0;
	erase->size_mask = (1u << erase->size_shift) - 1;
}

void spi_nor_init_uniform_erase_map(struct spi_nor_erase_map *map, u8 erase_mask, u64 flash_size)
{
	// One region with the last flag covers the whole chip, so code that walks regions needs no
	// special case. regions points into the map itself, so a bytewise copy of the map has to have
	// this pointer corrected.
	map->uniform_region.offset = (erase_mask & SNOR_ERASE_TYPE_MASK) | SNOR_LAST_REGION;
	map->uniform_region.size = flash_size;
	map->regions = &map->uniform_region;
	map->uniform_erase_type = erase_mask;
}

struct spi_nor_opcode_pair {
	u8 from, to;
};

// An opcode without an entry comes back unchanged. In the tables below no target is also a source,
// so a second conversion does no harm: 0x03 becomes 0x13, and 0x13 stays.
static u8 spi_nor_convert_opcode(u8 opcode, const struct spi_nor_opcode_pair *pairs, size_t n)
{
	for (size_t i = 0; i < n; i++)
		if (pairs[i].from == opcode)
			return pairs[i].to;
	return opcode;
}

// Each pair holds an opcode for three address bytes and its twin that takes four.
static constexpr struct spi_nor_opcode_pair spi_nor_read_4b[] = {
	{0x03, 0x13}, {0x0b, 0x0c}, {0x3b, 0x3c}, {0xbb, 0xbc}, {0x6b, 0x6c}, {0xeb, 0xec},
	{0x8b, 0x7c}, {0xcb, 0xcc}, {0x0d, 0x0e}, {0xbd, 0xbe}, {0xed, 0xee},
};
static constexpr struct spi_nor_opcode_pair spi_nor_program_4b[] = {
	{0x02, 0x12}, {0x32, 0x34}, {0x38, 0x3e}, {0x82, 0x84}, {0xc2, 0x8e},
};
static constexpr struct spi_nor_opcode_pair spi_nor_erase_4b[] = {{0x20, 0x21}, {0x52, 0x5c}, {0xd8, 0xdc}};

u8 spi_nor_convert_3to4_read(u8 opcode)
{
	return spi_nor_convert_opcode(opcode, spi_nor_read_4b, ARRAY_SIZE(spi_nor_read_4b));
}

/* ---- the part table ---- */

extern const struct spi_nor_vendor spi_nor_atmel;
extern const struct spi_nor_vendor spi_nor_catalyst;
extern const struct spi_nor_vendor spi_nor_eon;
extern const struct spi_nor_vendor spi_nor_esmt;
extern const struct spi_nor_vendor spi_nor_everspin;
extern const struct spi_nor_vendor spi_nor_fujitsu;
extern const struct spi_nor_vendor spi_nor_gigadevice;
extern const struct spi_nor_vendor spi_nor_intel;
extern const struct spi_nor_vendor spi_nor_issi;
extern const struct spi_nor_vendor spi_nor_macronix;
extern const struct spi_nor_vendor spi_nor_micron;
extern const struct spi_nor_vendor spi_nor_st;
extern const struct spi_nor_vendor spi_nor_spansion;
extern const struct spi_nor_vendor spi_nor_sst;
extern const struct spi_nor_vendor spi_nor_winbond;
extern const struct spi_nor_vendor spi_nor_xilinx;
extern const struct spi_nor_vendor spi_nor_xmc;
extern const struct spi_nor_vendor spi_nor_xtx;

/* Search order of identification. */
const struct spi_nor_vendor *const spi_nor_vendors[] = {
	&spi_nor_atmel,
	&spi_nor_catalyst,
	&spi_nor_eon,
	&spi_nor_esmt,
	&spi_nor_everspin,
	&spi_nor_fujitsu,
	&spi_nor_gigadevice,
	&spi_nor_intel,
	&spi_nor_issi,
	&spi_nor_macronix,
	&spi_nor_micron,
	&spi_nor_st,
	&spi_nor_spansion,
	&spi_nor_sst,
	&spi_nor_winbond,
	&spi_nor_xilinx,
	&spi_nor_xmc,
	&spi_nor_xtx,
};
const unsigned int spi_nor_nvendors = ARRAY_SIZE(spi_nor_vendors);

/* A chip no row knows that describes itself through SFDP. */
const struct spi_nor_part spi_nor_generic_part = {
	.name = "spi-nor-generic", .id = {}, .id_len = 0, .sector_size = 0, .n_sectors = 0, .page_size = 256,
	.n_banks = 1, .addr_width = 0, .use_sfdp = true, .flags = 0, .legacy_flags = 0, .fixup_flags = 0,
	.vendor_flags = 0, .otp = {}, .hooks = nullptr,
};

// Also records the vendor, because spi_nor_init_params takes the vendor hooks from
// nor->manufacturer. The match is exact, and the first one in search order wins.
static const struct spi_nor_part *spi_nor_match_name(struct spi_nor *nor, const char *name)
{
	for (unsigned int v = 0; v < spi_nor_nvendors; v++) {
		const struct spi_nor_vendor *vendor = spi_nor_vendors[v];

		for (u32 i = 0; i < vendor->nparts; i++) {
			if (!strcmp(vendor->parts[i].name, name)) {
				nor->manufacturer = vendor;
				return &vendor->parts[i];
			}
		}
	}
	return nullptr;
}

static const struct spi_nor_part *spi_nor_detect(struct spi_nor *nor)
{
	u8 *id = nor->bounce_buf;
	int ret = spi_nor_read_jedec_id(nor, 0, 0, id, nor->reg_protocol);

	if (ret)
		return (const struct spi_nor_part *)ERR_PTR(ret);
	// bounce_buf is reused by later register commands, so the ID bytes are kept in a copy of their
	// own.
	nor->id = (u8 *)devm_kmemdup(nor->dev, id, SPI_NOR_MAX_ID_LEN, GFP_KERNEL);
	if (!nor->id)
		return (const struct spi_nor_part *)ERR_PTR(-ENOMEM);
	for (unsigned int v = 0; v < spi_nor_nvendors; v++) {
		const struct spi_nor_vendor *vendor = spi_nor_vendors[v];

		for (u32 i = 0; i < vendor->nparts; i++) {
			const struct spi_nor_part *p = &vendor->parts[i];

			// Rows with id_len 0 are left out because comparing zero bytes would match any chip.
			if (p->id_len && !memcmp(p->id, nor->id, p->id_len)) {
				nor->manufacturer = vendor;
				return p;
			}
		}
	}
	// A return of 0 means that the SFDP signature was found, so an unknown ID is still usable
	// through the generic part.
	if (!spi_nor_sfdp_signature_ok(nor))
		return &spi_nor_generic_part;
	dev_err(nor->dev, "unrecognized JEDEC id bytes: %*ph\n", SPI_NOR_MAX_ID_LEN, nor->id);
	return (const struct spi_nor_part *)ERR_PTR(-ENODEV);
}

// A named row without ID bytes is used as it is, since the chip cannot confirm it. Otherwise the
// ID decides: the detected row wins over a different name, with a warning. A name that is in no
// table leads to plain detection.
static const struct spi_nor_part *spi_nor_get_part(struct spi_nor *nor, const char *name)
{
	const struct spi_nor_part *named = name ? spi_nor_match_name(nor, name) : nullptr;
	const struct spi_nor_part *found;

	if (named && !named->id_len)
		return named;
	found = spi_nor_detect(nor);
	if (IS_ERR(found) || !named)
		return found;
	if (found != named)
		dev_warn(nor->dev, "found %s, expected %s\n", found->name, named->name);
	return found;
}

/* Reads a part declares without SFDP: its flag, the capability and its setting. */
struct spi_nor_legacy_read {
	u8 flag;
	// A single bit, whose number is also the index into params->reads.
	u32 hwcaps;
	u8 wait_states, opcode;
	u32 proto;
};

static constexpr struct spi_nor_legacy_read spi_nor_legacy_reads[] = {
	{NOSFDP_DUAL_READ, SNOR_HWCAPS_READ_1_1_2, 8, SPINOR_OP_READ_1_1_2, SNOR_PROTO_1_1_2},
	{NOSFDP_QUAD_READ, SNOR_HWCAPS_READ_1_1_4, 8, SPINOR_OP_READ_1_1_4, SNOR_PROTO_1_1_4},
	{NOSFDP_OCTAL_READ, SNOR_HWCAPS_READ_1_1_8, 8, SPINOR_OP_READ_1_1_8, SNOR_PROTO_1_1_8},
	{NOSFDP_OCTAL_DTR_READ, SNOR_HWCAPS_READ_8_8_8_DTR, 20, SPINOR_OP_READ_FAST, SNOR_PROTO_8_8_8_DTR},
};

static void spi_nor_legacy_params(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;
	const struct spi_nor_part *part = nor->part;
	struct spi_nor_erase_map *map = &params->erase_map;
	u8 lf = part->legacy_flags;
	u8 mask = 0;
	int i = 0;

	for (const auto &r : spi_nor_legacy_reads) {
		if (!(lf & r.flag))
			continue;
		params->hwcaps |= r.hwcaps;
		spi_nor_set_read_settings(&params->reads[__builtin_ctz(r.hwcaps)], 0, r.wait_states, r.opcode, r.proto);
	}
	if (lf & NOSFDP_OCTAL_DTR_PP) {
		params->hwcaps |= SNOR_HWCAPS_PP_8_8_8_DTR;
		spi_nor_set_pp_settings(&params->page_programs[7], SPINOR_OP_PP, SNOR_PROTO_8_8_8_DTR);
	}
	// The 4 KiB type takes index 0 and moves the sector type to index 1, giving mask 0x3; without
	// it the sector type sits at 0 with mask 0x1. The larger type stays at the higher index, where
	// the erase searches begin.
	if (lf & NOSFDP_SECT_4K) {
		mask |= 1u << i;
		spi_nor_set_erase_type(&map->erase_type[i++], 4096, SPINOR_OP_BE_4K);
	}
	mask |= 1u << i;
	spi_nor_set_erase_type(&map->erase_type[i], part->sector_size, SPINOR_OP_SE);
	spi_nor_init_uniform_erase_map(map, mask, params->size);
}

static void spi_nor_hook_default_init(const struct spi_nor_part_hooks *h, struct spi_nor *nor)
{
	if (h && h->default_init)
		h->default_init(nor);
}

static int spi_nor_hook_late_init(const struct spi_nor_part_hooks *h, struct spi_nor *nor)
{
	return h && h->late_init ? h->late_init(nor) : 0;
}

// Later steps override earlier ones: defaults from the part row, then SFDP or the row's own flags,
// then the late hooks, and last the fallbacks for what is still unset. Moving a step changes which
// source wins.
static int spi_nor_init_params(struct spi_nor *nor)
{
	const struct spi_nor_part *part = nor->part;
	const struct spi_nor_part_hooks *vhooks = nor->manufacturer ? nor->manufacturer->hooks : nullptr;
	struct device_node *np = nor->mtd.dev.of_node;
	struct spi_nor_params *params;
	int ret;

	params = (struct spi_nor_params *)devm_kzalloc(nor->dev, sizeof(*params), GFP_KERNEL);
	if (!params)
		return -ENOMEM;
	nor->params = params;

	params->quad_enable = spi_nor_qe_sr2_bit1;
	params->otp.org = &part->otp;
	nor->flags |= SNOR_F_HAS_16BIT_SR;
	// The generic part has 0 for both factors, so its size has to come from the SFDP parse.
	params->size = params->bank_size = (u64)part->sector_size * part->n_sectors;
	params->writesize = 1;
	params->page_size = part->page_size;

	// Without a device tree node fast read is allowed; with one, the property has to be present.
	// INFO_NO_FAST_READ rules it out in both cases.
	bool fast = !(part->flags & INFO_NO_FAST_READ) && (!np || of_property_read_bool(np, "m25p,fast-read"));
	params->hwcaps |= SNOR_HWCAPS_READ;
	spi_nor_set_read_settings(&params->reads[0], 0, 0, SPINOR_OP_READ, SNOR_PROTO_1_1_1);
	if (fast) {
		params->hwcaps |= SNOR_HWCAPS_READ_FAST;
		spi_nor_set_read_settings(&params->reads[1], 0, 8, SPINOR_OP_READ_FAST, SNOR_PROTO_1_1_1);
	}
	params->hwcaps |= SNOR_HWCAPS_PP;
	spi_nor_set_pp_settings(&params->page_programs[0], SPINOR_OP_PP, SNOR_PROTO_1_1_1);
	if (part->flags & INFO_QUAD_PP) {
		params->hwcaps |= SNOR_HWCAPS_PP_1_1_4;
		spi_nor_set_pp_settings(&params->page_programs[1], SPINOR_OP_PP_1_1_4, SNOR_PROTO_1_1_4);
	}

	if (part->use_sfdp) {
		ret = spi_nor_parse_sfdp(nor);
		if (ret) {
			dev_err(nor->dev,
				"BFPT parsing failed. Please consider using SPI_NOR_SKIP_SFDP when declaring the flash\n");
			return ret;
		}
	} else if (part->legacy_flags & SPI_NOR_SKIP_SFDP) {
		spi_nor_legacy_params(nor);
	} else {
		spi_nor_legacy_params(nor);
		spi_nor_hook_default_init(vhooks, nor);
		spi_nor_hook_default_init(part->hooks, nor);
		if (part->legacy_flags & (NOSFDP_DUAL_READ | NOSFDP_QUAD_READ | NOSFDP_OCTAL_READ | NOSFDP_OCTAL_DTR_READ)) {
			// A failing SFDP parse may already have changed some parameters, so a copy is kept to
			// return to. The failure is no error here, because the values from the part row are
			// enough to go on with.
			struct spi_nor_params *saved = (struct spi_nor_params *)kmemdup(params, sizeof(*params), GFP_KERNEL);

			if (!saved)
				return -ENOMEM;
			if (spi_nor_parse_sfdp(nor)) {
				memcpy(params, saved, sizeof(*params));
				// The copy's uniform region pointer pointed into the copy.
				if (saved->erase_map.regions == &saved->erase_map.uniform_region)
					params->erase_map.regions = &params->erase_map.uniform_region;
				// This flag lives in nor and not in params, so restoring the copy does not undo
				// it.
				nor->flags &= ~SNOR_F_4B_OPCODES;
			}
			kfree(saved);
		}
	}

	// Runs after SFDP so that hooks can correct what the chip reported. The vendor goes first,
	// which lets the part's own hook have the last word.
	ret = spi_nor_hook_late_init(vhooks, nor);
	if (!ret)
		ret = spi_nor_hook_late_init(part->hooks, nor);
	if (ret)
		return ret;
	// Comes after the hooks, so a method set by one of them is kept.
	if (!params->set_4byte_addr_mode)
		params->set_4byte_addr_mode = spi_nor_4byte_brwr;

	if (np && of_property_read_bool(np, "broken-flash-reset"))
		nor->flags |= SNOR_F_BROKEN_RESET;
	if (np && of_property_read_bool(np, "no-wp"))
		nor->flags |= SNOR_F_NO_WP;
	if (part->flags & INFO_LOCK)
		nor->flags |= SNOR_F_HAS_LOCK;
	if (part->flags & INFO_TB) {
		nor->flags |= SNOR_F_HAS_SR_TB;
		if (part->flags & INFO_TB_BIT6)
			nor->flags |= SNOR_F_HAS_SR_TB_BIT6;
	}
	if (part->flags & INFO_4BIT_BP) {
		nor->flags |= SNOR_F_HAS_4BIT_BP;
		if (part->flags & INFO_BP3_BIT6)
			nor->flags |= SNOR_F_HAS_SR_BP3_BIT6;
	}
	if (part->flags & INFO_SWP_VOLATILE)
		nor->flags |= SNOR_F_SWP_IS_VOLATILE;
	if (part->flags & INFO_NO_CHIP_ERASE)
		nor->flags |= SNOR_F_NO_OP_CHIP_ERASE;
	// Reading during a program needs a second bank to read from, and the bus claims apply to SPI
	// memory alone, not to controllers with their own hooks.
	if ((part->flags & INFO_RWW) && part->n_banks > 1 && !nor->controller_ops)
		nor->flags |= SNOR_F_RWW;
	if (part->fixup_flags & FIXUP_4B_OPCODES)
		nor->flags |= SNOR_F_4B_OPCODES;
	if (part->fixup_flags & FIXUP_IO_MODE_EN_VOLATILE)
		nor->flags |= SNOR_F_IO_MODE_EN_VOLATILE;

	// By now the part flags have been turned into nor->flags, and locking operations installed by
	// a hook stay in place.
	if ((nor->flags & SNOR_F_HAS_LOCK) && !params->locking_ops)
		spi_nor_use_default_locking(nor);

	// Uses the final size, which SFDP or a hook may have changed since the default was set: 64 MiB
	// in 4 banks gives 16 MiB each.
	if (part->n_banks > 1)
		params->bank_size = div64_u64(params->size, part->n_banks);
	return 0;
}

/* ---- command selection ---- */

static bool spi_nor_spimem_check_op(struct spi_nor *nor, struct spi_mem_op *op)
{
	// Four address bytes are tried first. Three bytes reach up to 0xffffff, so falling back to
	// them is acceptable just for chips of at most 16 MiB.
	op->addr.nbytes = 4;
	if (spi_mem_supports_op(nor->spimem, op))
		return true;
	if (nor->params->size > SZ_16M_BYTES)
		return false;
	op->addr.nbytes = 3;
	return spi_mem_supports_op(nor->spimem, op);
}

static bool spi_nor_spimem_supports_read(struct spi_nor *nor, const struct spi_nor_read_setting *read)
{
	// The dummy count of 1 is a filler that makes spi_nor_op_setup choose a dummy width. The real
	// count replaces it below, which is why the doubling for double rate is done again there.
	struct spi_mem_op op = spi_nor_op(read->opcode, 3, 0, 1, SPI_MEM_DATA_IN, 2, nullptr);

	spi_nor_op_setup(nor, &op, read->proto);
	op.dummy.nbytes = (u8)((read->mode_clocks + read->wait_states) * op.dummy.buswidth / 8);
	if (spi_nor_protocol_is_dtr(read->proto))
		op.dummy.nbytes *= 2;
	return spi_nor_spimem_check_op(nor, &op);
}

static bool spi_nor_spimem_supports_pp(struct spi_nor *nor, const struct spi_nor_pp_setting *pp)
{
	struct spi_mem_op op = spi_nor_op(pp->opcode, 3, 0, 0, SPI_MEM_DATA_OUT, 2, nullptr);

	spi_nor_op_setup(nor, &op, pp->proto);
	return spi_nor_spimem_check_op(nor, &op);
}

static int spi_nor_select_erase(struct spi_nor *nor)
{
	struct spi_nor_erase_map *map = &nor->params->erase_map;
	u32 wanted = nor->part->sector_size;
	const struct spi_nor_erase_type *chosen = nullptr;

	if (map->uniform_erase_type & SNOR_ERASE_TYPE_MASK) {
		int idx = -1;

		for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
			if (!(map->uniform_erase_type & (1u << i)) || !map->erase_type[i].size)
				continue;
			// The sector size of the part row is preferred; without a match the highest filled
			// index stays. The generic part has sector size 0, which matches nothing, so it takes
			// that fallback.
			if (map->erase_type[i].size == wanted) {
				idx = i;
				break;
			}
			if (idx < 0)
				idx = i;
		}
		if (idx < 0)
			return -EINVAL;
		chosen = &map->erase_type[idx];
		// Keeps the upper four bits and leaves just the chosen type: mask 0x03 with index 1
		// becomes 0x02.
		map->uniform_erase_type = (u8)((map->uniform_erase_type & 0xf0) | (1u << idx));
		nor->erase_op = chosen->opcode;
		nor->mtd.erasesize = chosen->size;
		return 0;
	}
	// Without a uniform type, MTD is told the size at the highest filled index. erase_op stays
	// unset here because spi_nor_erase_multi_sectors sets it for each entry.
	for (int i = SNOR_ERASE_TYPE_MAX - 1; i >= 0; i--) {
		if (map->erase_type[i].size) {
			nor->mtd.erasesize = map->erase_type[i].size;
			return 0;
		}
	}
	return -EINVAL;
}

// Keeps the capabilities that both caller and chip have, drops those the bus cannot carry, then
// takes the best read and program command. -EINVAL means that no usable read, program or erase is
// left.
static int spi_nor_default_setup(struct spi_nor *nor, const u32 *hwcaps)
{
	struct spi_nor_params *params = nor->params;
	u32 shared = *hwcaps & params->hwcaps;
	int bit;

	if (nor->spimem) {
		shared &= ~SNOR_HWCAPS_X_X_X;
		// A chip that is not reset on reboot would stay in the all-lines mode, where boot code
		// using a single line could not reach it.
		if (nor->flags & SNOR_F_BROKEN_RESET)
			shared &= ~SNOR_HWCAPS_X_X_X_DTR;
		for (int b = 0; b < 32; b++) {
			if (!(shared & (1u << b)))
				continue;
			bool ok = true;
			// Bits 0 to 15 index params->reads and bits 16 to 23 page_programs, so bit 17 stands
			// for page_programs[1].
			if (b < 16)
				ok = spi_nor_spimem_supports_read(nor, &params->reads[b]);
			else if (b < 24)
				ok = spi_nor_spimem_supports_pp(nor, &params->page_programs[b - 16]);
			if (!ok)
				shared &= ~(1u << b);
		}
	} else if (shared & (SNOR_HWCAPS_X_X_X | SNOR_HWCAPS_X_X_X_DTR)) {
		shared &= ~(SNOR_HWCAPS_X_X_X | SNOR_HWCAPS_X_X_X_DTR);
	}

	if (!(shared & SNOR_HWCAPS_READ_MASK))
		return -EINVAL;
	// The highest shared bit wins, so the bit order is the order of preference: mask 0x3 gives 31
	// - 30 = 1, the fast read. The test above is needed because __builtin_clz is undefined for 0.
	bit = 31 - __builtin_clz(shared & SNOR_HWCAPS_READ_MASK);
	nor->read_op = params->reads[bit].opcode;
	nor->read_protocol = params->reads[bit].proto;
	nor->read_dummy = params->reads[bit].mode_clocks + params->reads[bit].wait_states;

	if (!(shared & SNOR_HWCAPS_PP_MASK))
		return -EINVAL;
	bit = 31 - __builtin_clz(shared & SNOR_HWCAPS_PP_MASK);
	nor->program_op = params->page_programs[bit - 16].opcode;
	nor->write_protocol = params->page_programs[bit - 16].proto;

	return spi_nor_select_erase(nor);
}

static int spi_nor_set_addr_width(struct spi_nor *nor)
{
	struct spi_nor_params *params = nor->params;

	// A width from SFDP or a hook comes first, then the protocol, then the part row, then 3. The
	// 8-8-8 double rate mode takes four bytes because three would end in the middle of a clock
	// cycle.
	if (params->addr_width)
		nor->addr_width = params->addr_width;
	else if (nor->read_protocol == SNOR_PROTO_8_8_8_DTR)
		nor->addr_width = 4;
	else if (nor->part->addr_width)
		nor->addr_width = nor->part->addr_width;
	else
		nor->addr_width = 3;
	// Three bytes address 16 MiB, so a larger chip needs a fourth.
	if (nor->addr_width == 3 && params->size > SZ_16M_BYTES)
		nor->addr_width = 4;
	if (nor->addr_width > SPI_NOR_MAX_ADDR_WIDTH)
		return -EINVAL;
	// With SNOR_F_HAS_4BAIT the opcodes come from the chip's own four-byte table and must not be
	// converted.
	if (nor->addr_width == 4 && (nor->flags & SNOR_F_4B_OPCODES) && !(nor->flags & SNOR_F_HAS_4BAIT)) {
		struct spi_nor_erase_map *map = &params->erase_map;

		nor->read_op = spi_nor_convert_3to4_read(nor->read_op);
		nor->program_op = spi_nor_convert_opcode(nor->program_op, spi_nor_program_4b,
							 ARRAY_SIZE(spi_nor_program_4b));
		nor->erase_op = spi_nor_convert_opcode(nor->erase_op, spi_nor_erase_4b, ARRAY_SIZE(spi_nor_erase_4b));
		// A non-uniform erase takes its opcodes from the type table and not from erase_op, so the
		// table has to be converted too.
		if (!(map->uniform_erase_type & SNOR_ERASE_TYPE_MASK))
			for (auto &t : map->erase_type)
				t.opcode = spi_nor_convert_opcode(t.opcode, spi_nor_erase_4b, ARRAY_SIZE(spi_nor_erase_4b));
	}
	return 0;
}

// Puts the chip into the modes already chosen, at scan and again on resume. Octal mode comes first
// because reg_protocol decides how the register commands of the later steps are sent.
int spi_nor_chip_init(struct spi_nor *nor)
{
	int ret;

	if (spi_nor_octal_dtr_in_use(nor)) {
		ret = nor->params->set_octal_dtr(nor, true);
		if (ret)
			return ret;
		nor->reg_protocol = SNOR_PROTO_8_8_8_DTR;
	}
	if (nor->params->quad_enable && (spi_nor_get_protocol_width(nor->read_protocol) == 4 ||
					 spi_nor_get_protocol_width(nor->write_protocol) == 4)) {
		ret = nor->params->quad_enable(nor);
		if (ret)
			return ret;
	}
	// Volatile protection is back after each power-up, so the unlock belongs here and not just in
	// the scan.
	if (nor->flags & SNOR_F_SWP_IS_VOLATILE)
		spi_nor_unlock_all(nor);
	// Four-byte opcodes carry their width with them. With the ordinary opcodes the chip itself has
	// to be switched, or it would take the fourth address byte for something else.
	if (nor->addr_width == 4 && nor->read_protocol != SNOR_PROTO_8_8_8_DTR && !(nor->flags & SNOR_F_4B_OPCODES)) {
		WARN_ONCE(nor->flags & SNOR_F_BROKEN_RESET, "enabling reset hack; may not recover from unexpected reboots\n");
		ret = nor->params->set_4byte_addr_mode(nor, true);
		if (ret && ret != -ENOTSUPP)
			return ret;
		nor->params->addr_width = nor->params->addr_mode_width = 4;
	}
	return 0;
}

// Runs at removal and shutdown. A chip that a reboot does not reset would stay in four-byte mode,
// while boot code commonly sends three address bytes, so the mode is left here.
void spi_nor_chip_restore(struct spi_nor *nor)
{
	if (nor->addr_width == 4 && (nor->flags & SNOR_F_BROKEN_RESET) && !(nor->flags & SNOR_F_4B_OPCODES)) {
		int ret = nor->params->set_4byte_addr_mode(nor, false);

		if (!ret || ret == -ENOTSUPP)
			nor->params->addr_width = nor->params->addr_mode_width = 3;
		else
			dev_err(nor->dev, "Failed to exit 4-byte address mode, err = %d\n", ret);
	}
	if (nor->flags & SNOR_F_SOFT_RESET)
		spi_nor_soft_reset(nor);
}

// Has to run before the ID is read, so that a mode left from earlier use does not garble the
// answer. The reset line is optional: null means there is none and counts as success.
static int spi_nor_hw_reset(struct spi_nor *nor)
{
	struct gpio_desc *reset = devm_gpiod_get_optional(nor->dev, "reset", GPIOD_DRIVE_LOW);

	if (IS_ERR(reset))
		return (int)PTR_ERR(reset);
	if (!reset)
		return 0;
	usleep_range(1, 5);
	gpiod_set_value_cansleep(reset, 1);
	usleep_range(100, 150);
	gpiod_set_value_cansleep(reset, 0);
	// The chip needs time after the line is released before it accepts commands.
	usleep_range(1000, 1200);
	return 0;
}

int spi_nor_scan(struct spi_nor *nor, const char *name, const u32 *hwcaps)
{
	struct device *dev = nor->dev;
	struct mtd_info *mtd = &nor->mtd;
	int ret;

	if (!dev) {
		pr_err("spi-nor: please fill all the necessary fields!\n");
		return -EINVAL;
	}
	if (nor->spimem && nor->controller_ops) {
		dev_err(dev, "nor->spimem and nor->controller_ops are mutually exclusive, please set just one of them.\n");
		return -EINVAL;
	}
	// The four hooks checked here are called without a null test later on; erase, prepare and
	// unprepare are tested where they are used.
	if (!nor->spimem && (!nor->controller_ops || !nor->controller_ops->read || !nor->controller_ops->write ||
			     !nor->controller_ops->read_reg || !nor->controller_ops->write_reg)) {
		pr_err("spi-nor: please fill all the necessary fields!\n");
		return -EINVAL;
	}

	nor->bounce_size = SPI_NOR_DEFAULT_BOUNCE;
	// A chip is first addressed on a single line, and the ID read below already uses reg_protocol.
	nor->reg_protocol = nor->read_protocol = nor->write_protocol = SNOR_PROTO_1_1_1;
	nor->bounce_buf = (u8 *)devm_kmalloc(dev, nor->bounce_size, GFP_KERNEL);
	if (!nor->bounce_buf)
		return -ENOMEM;

	ret = spi_nor_hw_reset(nor);
	if (ret)
		return ret;

	const struct spi_nor_part *part = spi_nor_get_part(nor, name);
	if (IS_ERR(part))
		return (int)PTR_ERR(part);
	nor->part = part;
	mutex_init(&nor->lock);

	ret = spi_nor_init_params(nor);
	if (ret)
		return ret;
	if (nor->flags & SNOR_F_RWW)
		init_waitqueue_head(&nor->rww.wait);

	// The order matters. Set-up picks the opcodes and protocols, spi_nor_set_addr_width may turn
	// those opcodes into four-byte ones, and spi_nor_chip_init switches modes according to both
	// results.
	ret = nor->params->setup ? nor->params->setup(nor, hwcaps) : spi_nor_default_setup(nor, hwcaps);
	if (ret)
		return ret;
	ret = spi_nor_set_addr_width(nor);
	if (ret)
		return ret;
	ret = spi_nor_chip_init(nor);
	if (ret)
		return ret;

	spi_nor_set_mtd_locking(nor);
	spi_nor_set_mtd_otp(nor);
	mtd->dev.parent = dev;
	if (!mtd->name)
		mtd->name = dev_name(dev);
	mtd->type = MTD_TYPE_NOR;
	// With on-chip ECC, data already programmed cannot have single bits cleared later, so the
	// bit-writeable flag is left out.
	mtd->flags = (nor->flags & SNOR_F_ECC) ? MTD_FLAG_WRITEABLE : (MTD_FLAG_WRITEABLE | MTD_FLAG_BIT_WRITEABLE);
	if (part->flags & INFO_NO_ERASE)
		mtd->flags |= MTD_FLAG_NO_ERASE;
	else
		mtd->erase = spi_nor_mtd_erase;
	mtd->writesize = nor->params->writesize;
	mtd->writebufsize = nor->params->page_size;
	mtd->size = nor->params->size;
	mtd->read = spi_nor_mtd_read;
	// A write callback that a hook has already installed is kept.
	if (!mtd->write)
		mtd->write = spi_nor_mtd_write;
	mtd->suspend = spi_nor_mtd_suspend;
	mtd->resume = spi_nor_mtd_resume;
	mtd->get_device = spi_nor_mtd_get_device;
	mtd->put_device = spi_nor_mtd_put_device;

	dev_info(dev, "%s (%lld Kbytes)\n", part->name, (long long)(mtd->size >> 10));
	return 0;
}

/* ---- the SPI memory driver ---- */

static int spi_nor_create_maps(struct spi_nor *nor)
{
	struct spi_mem_dirmap_info info = {};
	struct spi_mem_op *op = &info.op_tmpl;

	info.offset = 0;
	info.length = nor->params->size;
	*op = spi_nor_op(nor->read_op, nor->addr_width, 0, 0, SPI_MEM_DATA_IN, 0, nullptr);
	spi_nor_op_setup(nor, op, nor->read_protocol);
	spi_nor_set_read_dummy(nor, op);
	// spi_nor_op saw zero data bytes, so it set no direction and spi_nor_op_setup no width. Both
	// are filled in by hand for the template.
	op->data.dir = SPI_MEM_DATA_IN;
	op->data.buswidth = spi_nor_get_protocol_data_nbits(nor->read_protocol);
	nor->read_map = devm_spi_mem_dirmap_create(nor->dev, nor->spimem, &info);
	if (IS_ERR(nor->read_map))
		return (int)PTR_ERR(nor->read_map);

	// Same rule as in spi_nor_write_data, so that the template matches the ops it stands in for.
	u8 naddr = (nor->program_op == SPINOR_OP_AAI_WP && nor->aai_next) ? 0 : nor->addr_width;
	*op = spi_nor_op(nor->program_op, naddr, 0, 0, SPI_MEM_DATA_OUT, 0, nullptr);
	spi_nor_op_setup(nor, op, nor->write_protocol);
	op->data.dir = SPI_MEM_DATA_OUT;
	op->data.buswidth = spi_nor_get_protocol_data_nbits(nor->write_protocol);
	nor->write_map = devm_spi_mem_dirmap_create(nor->dev, nor->spimem, &info);
	if (IS_ERR(nor->write_map))
		return (int)PTR_ERR(nor->write_map);
	return 0;
}

int spi_nor_probe(struct spi_mem *mem)
{
	struct spi_device *spi = mem->spi;
	struct spi_flash_board_data *data = (struct spi_flash_board_data *)dev_get_platdata(&spi->dev);
	const char *name = nullptr;
	const char *label;
	struct spi_nor *nor;
	int ret;

	nor = (struct spi_nor *)devm_kzalloc(&spi->dev, sizeof(*nor), GFP_KERNEL);
	if (!nor)
		return -ENOMEM;
	nor->spimem = mem;
	nor->dev = &spi->dev;
	nor->mtd.dev.of_node = spi->dev.of_node;
	// The label names the device first, a board data name replaces it, and the SPI memory name
	// fills in when neither is given.
	if (spi->dev.of_node && !of_property_read_string(spi->dev.of_node, "label", &label))
		nor->mtd.name = label;
	spi_mem_set_drvdata(mem, nor);
	if (data && data->name)
		nor->mtd.name = data->name;
	if (!nor->mtd.name)
		nor->mtd.name = spi_mem_get_name(mem);

	// The modalias "spi-nor" names no particular part, so name stays null and the ID alone
	// decides.
	if (data && data->type)
		name = data->type;
	else if (strcmp(spi->modalias, "spi-nor"))
		name = spi->modalias;

	const u32 hwcaps = SNOR_HWCAPS_ALL;
	ret = spi_nor_scan(nor, name, &hwcaps);
	if (ret)
		return ret;
	spi_nor_debugfs_register(nor);

	// The page size is known after the scan, so the buffer can grow no earlier. A bounced write
	// then still takes a full page in one command. MTD is not registered yet, so no request is
	// using the old buffer.
	if (nor->params->page_size > nor->bounce_size) {
		nor->bounce_size = nor->params->page_size;
		devm_kfree(nor->dev, nor->bounce_buf);
		nor->bounce_buf = (u8 *)devm_kmalloc(nor->dev, nor->bounce_size, GFP_KERNEL);
		if (!nor->bounce_buf)
			return -ENOMEM;
	}
	ret = spi_nor_create_maps(nor);
	if (ret)
		return ret;
	// Comes last because requests may arrive as soon as the device is registered.
	return mtd_device_register(&nor->mtd, data ? data->parts : nullptr, data ? (int)data->nr_parts : 0);
}

int spi_nor_remove(struct spi_mem *mem)
{
	struct spi_nor *nor = (struct spi_nor *)spi_mem_get_drvdata(mem);

	spi_nor_chip_restore(nor);
	return mtd_device_unregister(&nor->mtd);
}

void spi_nor_shutdown(struct spi_mem *mem)
{
	spi_nor_chip_restore((struct spi_nor *)spi_mem_get_drvdata(mem));
}

// A modalias other than "spi-nor" is passed to spi_nor_scan as the part name. The empty name ends
// the list.
static const struct spi_device_id spi_nor_dev_ids[] = {
	{"spi-nor", 0},		{"s25sl064a", 0},	{"w25x16", 0},		  {"m25p10", 0},
	{"m25px64", 0},		{"at25df321a", 0},	{"at25df641", 0},	  {"at26df081a", 0},
	{"mx25l4005a", 0},	{"mx25l1606e", 0},	{"mx25l6405d", 0},	  {"mx25l12805d", 0},
	{"mx25l25635e", 0},	{"mx66l51235l", 0},	{"n25q064", 0},		  {"n25q128a11", 0},
	{"n25q128a13", 0},	{"n25q512a", 0},	{"s25fl256s1", 0},	  {"s25fl512s", 0},
	{"s25sl12801", 0},	{"s25fl008k", 0},	{"s25fl064k", 0},	  {"sst25vf040b", 0},
	{"sst25vf016b", 0},	{"sst25vf032b", 0},	{"sst25wf040", 0},	  {"m25p40", 0},
	{"m25p80", 0},		{"m25p16", 0},		{"m25p32", 0},		  {"m25p64", 0},
	{"m25p128", 0},		{"w25x80", 0},		{"w25x32", 0},		  {"w25q32", 0},
	{"w25q32dw", 0},	{"w25q80bl", 0},	{"w25q128", 0},		  {"w25q256", 0},
	{"m25p05-nonjedec", 0}, {"m25p10-nonjedec", 0}, {"m25p20-nonjedec", 0},	  {"m25p40-nonjedec", 0},
	{"m25p80-nonjedec", 0}, {"m25p16-nonjedec", 0}, {"m25p32-nonjedec", 0},	  {"m25p64-nonjedec", 0},
	{"m25p128-nonjedec", 0}, {"mr25h128", 0},	{"mr25h256", 0},	  {"mr25h10", 0},
	{"mr25h40", 0},		{"", 0},
};
static_assert(ARRAY_SIZE(spi_nor_dev_ids) == 54, "53 names and the end");

static const struct of_device_id spi_nor_of_table[] = {
	{.name = "", .type = "", .compatible = "jedec,spi-nor", .data = nullptr},
	{},
};

static struct spi_mem_driver spi_nor_driver;

int spi_nor_driver_init(void)
{
	// The driver is filled in completely before it is registered, since devices already present
	// may be probed during that call.
	spi_nor_driver.spidrv.driver.name = "spi-nor";
	spi_nor_driver.spidrv.driver.of_match_table = spi_nor_of_table;
	spi_nor_driver.spidrv.driver.dev_groups = spi_nor_sysfs_groups;
	spi_nor_driver.spidrv.id_table = spi_nor_dev_ids;
	spi_nor_driver.probe = spi_nor_probe;
	spi_nor_driver.remove = spi_nor_remove;
	spi_nor_driver.shutdown = spi_nor_shutdown;
	return spi_mem_driver_register_with_owner(&spi_nor_driver, nullptr);
}
device_initcall_at(spi_nor_driver_init, 037);
