// SMBus transactions: the controller's own SMBus operation when it has
// one, else (or when it declines a kind) one or two plain I2C messages
// built here, with the packet error code appended to writes and checked on
// reads. The client helpers read and write bytes, words and blocks.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/i2c.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// The device-id address: a read there, commanded with a chip's address, names
// the chip.
#define I2C_DEVICE_ID_ADDR 0x7c

/* ---- packet error code ---- */

// CRC-8 with the polynomial x^8 + x^2 + x + 1, most significant bit first.
static constexpr struct crc8_table {
	// v[i] is the code of the single byte i, so a whole byte can be folded in with one lookup.
	u8 v[256];
	constexpr crc8_table() : v()
	{
		for (unsigned int i = 0; i < 256; i++) {
			unsigned int c = i;

			// One round per bit: shift left, and XOR 0x07 when a one was shifted out. From 0x80
			// the rounds give 07, 0e, 1c, 38, 70, e0, c7 and 89, the value asserted below.
			for (int bit = 0; bit < 8; bit++)
				c = (c & 0x80) ? ((c << 1) ^ 0x07) & 0xff : (c << 1) & 0xff;
			v[i] = (u8)c;
		}
	}
} smbus_crc8;
static_assert(smbus_crc8.v[1] == 0x07 && smbus_crc8.v[0x80] == 0x89);

// crc is the running value: start with 0 and pass the result back in to continue over further
// pieces. A count of 0 returns crc unchanged.
u8 i2c_smbus_pec(u8 crc, const u8 *p, size_t count)
{
	for (size_t i = 0; i < count; i++)
		crc = smbus_crc8.v[crc ^ p[i]];
	return crc;
}

// The code continued over the message's address byte and its bytes.
static u8 i2c_smbus_msg_pec(u8 pec, const struct i2c_msg *msg)
{
	// The address byte as it appears on the wire counts towards the code: address 0x50 gives 0xa0
	// for a write and 0xa1 for a read.
	u8 addr = (u8)((msg->addr << 1) | (msg->flags & I2C_MSG_READ));

	pec = i2c_smbus_pec(pec, &addr, 1);
	return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// The last byte of a read is the code the chip sent: taken off and compared.
static int i2c_smbus_check_pec(u8 cpec, struct i2c_msg *msg)
{
	u8 rpec;

	// The length shrinks before the code is computed, so the received code is not fed into its own
	// check. cpec comes in as the code of a preceding write, or 0, because the code covers the
	// whole transaction.
	msg->len--;
	rpec = msg->buf[msg->len];
	cpec = i2c_smbus_msg_pec(cpec, msg);
	return rpec == cpec ? 0 : -EBADMSG;
}

/* ---- emulation over plain messages ---- */

// Block transfers go through a bounce buffer the controller may hand to DMA;
// without one, msg keeps its own.
static void i2c_smbus_try_dma_buf(struct i2c_msg *msg, u8 command)
{
	// A read needs a count, 32 data bytes and a code, 34 in all; a write also has the command,
	// which makes 35. I2C_MSG_DMA_SAFE doubles as the mark of ownership: i2c_smbus_xfer_emulated
	// frees the buffers that carry it.
	bool read = msg->flags & I2C_MSG_READ;
	u8 *buf = (u8 *)kzalloc(SMBUS_BLOCK_MAX + (read ? 2 : 3), GFP_KERNEL);

	if (!buf)
		return;
	msg->buf = buf;
	msg->flags |= I2C_MSG_DMA_SAFE;
	if (!read)
		buf[0] = command;
}

// Works in four steps: the first switch shapes the messages, the code step lengthens them,
// __i2c_transfer sends them, and the second switch copies a reply into data. With two messages,
// the first writes the command and the second reads the answer. The caller holds the bus segment.
// Returns 0 or a negative error, not a message count.
static int i2c_smbus_xfer_emulated(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
				   union smbus_data *data)
{
	// Command, count, 32 data bytes and a code; count, 32 data bytes and a code.
	u8 msgbuf0[SMBUS_BLOCK_MAX + 3];
	u8 msgbuf1[SMBUS_BLOCK_MAX + 2];
	int nmsgs = read_write == SMBUS_READ ? 2 : 1;
	struct i2c_msg msg[2] = {
		{.addr = addr, .flags = flags, .len = 1, .buf = msgbuf0},
		{.addr = addr, .flags = (u16)(flags | I2C_MSG_READ), .len = 0, .buf = msgbuf1},
	};
	// A quick transfer has no data bytes and an I2C block transfer has no packet error code, so
	// the client's wish is ignored for both.
	bool wants_pec = (flags & I2C_CLIENT_WANTS_PEC) && size != SMBUS_QUICK && size != SMBUS_I2C_BLOCK_DATA;
	u8 partial_pec = 0;
	int status;

	msgbuf0[0] = command;
	switch (size) {
	case SMBUS_QUICK:
		// The direction bit is the whole content of a quick transfer, hence a message without
		// bytes whose read flag carries the value.
		msg[0].len = 0;
		msg[0].flags = (u16)(flags | (read_write == SMBUS_READ ? I2C_MSG_READ : 0));
		nmsgs = 1;
		break;
	case SMBUS_BYTE:
		// A read is one byte from the chip alone; a write is the command alone.
		if (read_write == SMBUS_READ)
			msg[0].flags = (u16)(I2C_MSG_READ | flags);
		nmsgs = 1;
		break;
	case SMBUS_BYTE_DATA:
		if (read_write == SMBUS_READ) {
			msg[1].len = 1;
		} else {
			msg[0].len = 2;
			msgbuf0[1] = data->byte;
		}
		break;
	case SMBUS_WORD_DATA:
		if (read_write == SMBUS_READ) {
			msg[1].len = 2;
		} else {
			msg[0].len = 3;
			// Words travel low byte first: 0x1234 is sent as 0x34, 0x12. The copy-out below joins
			// the bytes in the same order.
			msgbuf0[1] = (u8)(data->word & 0xff);
			msgbuf0[2] = (u8)(data->word >> 8);
		}
		break;
	case SMBUS_PROC_CALL:
		nmsgs = 2;
		// A process call writes a word and reads one back whatever direction the caller passed;
		// forcing a read here makes the reply reach data at the end.
		read_write = SMBUS_READ;
		msg[0].len = 3;
		msg[1].len = 2;
		msgbuf0[1] = (u8)(data->word & 0xff);
		msgbuf0[2] = (u8)(data->word >> 8);
		break;
	case SMBUS_BLOCK_DATA:
		if (read_write == SMBUS_READ) {
			// The chip decides how much it sends, and its first byte is the count. The length
			// covers just that byte for now; the controller driver adds the rest as the count
			// arrives.
			msg[1].flags |= I2C_MSG_BLOCK_LEN;
			msg[1].len = 1;
			i2c_smbus_try_dma_buf(&msg[1], 0);
			break;
		}
		fallthrough;
	case SMBUS_BLOCK_PROC_CALL:
		// The size is checked before a buffer is allocated, so this early return has nothing to
		// free.
		if (data->block[0] > SMBUS_BLOCK_MAX) {
			dev_err(&adap->dev, "Invalid block write size %d\n", data->block[0]);
			return -EINVAL;
		}
		// The two extra bytes are the command and the count. For a count of 4 the length is 6, and
		// the copy below takes five bytes: the count and the data.
		msg[0].len = (u16)(data->block[0] + 2);
		i2c_smbus_try_dma_buf(&msg[0], command);
		memcpy(msg[0].buf + 1, data->block, msg[0].len - 1u);
		if (size == SMBUS_BLOCK_PROC_CALL) {
			nmsgs = 2;
			read_write = SMBUS_READ;
			msg[1].flags |= I2C_MSG_BLOCK_LEN;
			msg[1].len = 1;
			i2c_smbus_try_dma_buf(&msg[1], 0);
		}
		break;
	case SMBUS_I2C_BLOCK_DATA:
		if (data->block[0] > SMBUS_BLOCK_MAX) {
			dev_err(&adap->dev, "Invalid block %s size %d\n", read_write == SMBUS_READ ? "read" : "write",
				data->block[0]);
			return -EINVAL;
		}
		// In an I2C block transfer the count stays off the wire. A read asks for exactly block[0]
		// bytes; a write of 4 bytes has length 5, the command and the data, and so copies from
		// block + 1.
		if (read_write == SMBUS_READ) {
			msg[1].len = data->block[0];
			i2c_smbus_try_dma_buf(&msg[1], 0);
		} else {
			msg[0].len = (u16)(data->block[0] + 1);
			i2c_smbus_try_dma_buf(&msg[0], command);
			memcpy(msg[0].buf + 1, data->block + 1, data->block[0]);
		}
		break;
	default:
		dev_err(&adap->dev, "Unsupported transaction %d\n", size);
		return -EOPNOTSUPP;
	}

	if (wants_pec) {
		// A lone write gets its code appended. When a read follows, the code of the write is kept
		// in partial_pec and continued over the reply. The bytes are reached through msg[0].buf,
		// since a bounce buffer may have replaced msgbuf0.
		if (!(msg[0].flags & I2C_MSG_READ)) {
			if (nmsgs == 1) {
				msg[0].buf[msg[0].len] = i2c_smbus_msg_pec(0, &msg[0]);
				msg[0].len++;
			} else {
				partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
			}
		}
		// Room for the code the chip sends after the data.
		if (msg[nmsgs - 1].flags & I2C_MSG_READ)
			msg[nmsgs - 1].len++;
	}

	status = __i2c_transfer(adap, msg, nmsgs);
	if (status < 0)
		goto out;
	// Fewer completed messages than asked for means a broken transaction, even though the
	// controller reported no error.
	if (status != nmsgs) {
		status = -EIO;
		goto out;
	}
	status = 0;

	// The check comes before the copy, so a reply with a wrong code does not reach data. It also
	// takes the code byte off the message's length.
	if (wants_pec && (msg[nmsgs - 1].flags & I2C_MSG_READ)) {
		status = i2c_smbus_check_pec(partial_pec, &msg[nmsgs - 1]);
		if (status < 0)
			goto out;
	}

	if (read_write == SMBUS_READ) {
		switch (size) {
		case SMBUS_BYTE:
			data->byte = msgbuf0[0];
			break;
		case SMBUS_BYTE_DATA:
			data->byte = msgbuf1[0];
			break;
		case SMBUS_WORD_DATA:
		case SMBUS_PROC_CALL:
			data->word = (u16)(msgbuf1[0] | (msgbuf1[1] << 8));
			break;
		case SMBUS_I2C_BLOCK_DATA:
			memcpy(data->block + 1, msg[1].buf, data->block[0]);
			break;
		case SMBUS_BLOCK_DATA:
		case SMBUS_BLOCK_PROC_CALL:
			// This count came from the chip. It has to be bounded before it sizes the memcpy, or a
			// count above 32 would run past data->block.
			if (msg[1].buf[0] > SMBUS_BLOCK_MAX) {
				dev_err(&adap->dev, "Invalid block size returned: %d\n", msg[1].buf[0]);
				status = -EPROTO;
				goto out;
			}
			memcpy(data->block, msg[1].buf, msg[1].buf[0] + 1u);
			break;
		default:
			break;
		}
	}

out:
	// Success and failure after the first switch both end here; the flag tells an allocated buffer
	// from the arrays on the stack.
	if (msg[0].flags & I2C_MSG_DMA_SAFE)
		kfree(msg[0].buf);
	if (msg[1].flags & I2C_MSG_DMA_SAFE)
		kfree(msg[1].buf);
	return status;
}

// Expects the bus segment to be locked already; i2c_smbus_xfer is the variant that takes and
// releases the lock itself.
int __i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
		     union smbus_data *data)
{
	int (*xfer)(struct i2c_adapter *, u16, u16, char, u8, int, union smbus_data *);
	int res;

	res = __i2c_check_suspended(adap);
	if (res)
		return res;
	flags &= SMBUS_FLAGS_KEPT;

	xfer = adap->algo->smbus_xfer;
	// In atomic mode the atomic SMBus operation is preferred. If there is just an atomic plain
	// transfer, xfer is cleared so that the emulation runs and __i2c_transfer picks that one. With
	// neither, the ordinary operation stays.
	if (i2c_in_atomic_xfer_mode()) {
		if (adap->algo->smbus_xfer_atomic)
			xfer = adap->algo->smbus_xfer_atomic;
		else if (adap->algo->master_xfer_atomic)
			xfer = nullptr;
	}
	if (xfer) {
		unsigned long start = jiffies;

		res = 0;
		// Only -EAGAIN is tried again: retries of 3 allows four attempts. The time-out runs from
		// the first attempt, not from the latest one, and when it or the count is used up the
		// caller receives -EAGAIN.
		for (int attempt = 0; attempt <= adap->retries; attempt++) {
			res = xfer(adap, addr, flags, read_write, command, size, data);
			if (res != -EAGAIN)
				break;
			if (time_after(jiffies, start + (unsigned long)adap->timeout))
				break;
		}
		// A kind the controller declines is built from plain messages, where it has
		// them.
		if (res != -EOPNOTSUPP || !adap->algo->master_xfer)
			return res;
	}
	return i2c_smbus_xfer_emulated(adap, addr, flags, read_write, command, size, data);
}

int i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, u16 flags, char read_write, u8 command, int size,
		   union smbus_data *data)
{
	int res = __i2c_lock_bus_helper(adap);

	if (res)
		return res;
	res = __i2c_smbus_xfer(adap, addr, flags, read_write, command, size, data);
	i2c_unlock_bus(adap, I2C_LOCK_ONE_SEGMENT);
	return res;
}

/* ---- client helpers ---- */

static int i2c_smbus_client_xfer(const struct i2c_client *client, char read_write, u8 command, int size,
				 union smbus_data *data)
{
	return i2c_smbus_xfer(client->adapter, client->addr, client->flags, read_write, command, size, data);
}

// Value and error share the result: 0 to 255 is the byte, a negative number the error, so callers
// must test the sign before using it. The other byte and word reads work alike.
s32 i2c_smbus_read_byte(const struct i2c_client *client)
{
	union smbus_data data;
	int status = i2c_smbus_client_xfer(client, SMBUS_READ, 0, SMBUS_BYTE, &data);

	return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value)
{
	// The value is sent in the command's place, so there is no data to pass.
	return i2c_smbus_client_xfer(client, SMBUS_WRITE, value, SMBUS_BYTE, nullptr);
}

s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command)
{
	union smbus_data data;
	int status = i2c_smbus_client_xfer(client, SMBUS_READ, command, SMBUS_BYTE_DATA, &data);

	return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value)
{
	union smbus_data data;

	data.byte = value;
	return i2c_smbus_client_xfer(client, SMBUS_WRITE, command, SMBUS_BYTE_DATA, &data);
}

s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command)
{
	union smbus_data data;
	int status = i2c_smbus_client_xfer(client, SMBUS_READ, command, SMBUS_WORD_DATA, &data);

	return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value)
{
	union smbus_data data;

	data.word = value;
	return i2c_smbus_client_xfer(client, SMBUS_WRITE, command, SMBUS_WORD_DATA, &data);
}

// The chip chooses the length, so values must have room for SMBUS_BLOCK_MAX bytes. Returns the
// number of bytes stored.
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values)
{
	union smbus_data data;
	int status = i2c_smbus_client_xfer(client, SMBUS_READ, command, SMBUS_BLOCK_DATA, &data);

	if (status)
		return status;
	memcpy(values, &data.block[1], data.block[0]);
	return data.block[0];
}

s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	union smbus_data data;

	// An excess length is cut to 32 rather than refused, and the result does not show it; callers
	// with more data have to split it themselves.
	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	data.block[0] = length;
	memcpy(&data.block[1], values, length);
	return i2c_smbus_client_xfer(client, SMBUS_WRITE, command, SMBUS_BLOCK_DATA, &data);
}

s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
	union smbus_data data;
	int status;

	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	// block[0] carries the requested length in and is read again afterwards as the number of bytes
	// to copy and return.
	data.block[0] = length;
	status = i2c_smbus_client_xfer(client, SMBUS_READ, command, SMBUS_I2C_BLOCK_DATA, &data);
	if (status < 0)
		return status;
	memcpy(values, &data.block[1], data.block[0]);
	return data.block[0];
}

s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length, const u8 *values)
{
	union smbus_data data;

	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	data.block[0] = length;
	memcpy(data.block + 1, values, length);
	return i2c_smbus_client_xfer(client, SMBUS_WRITE, command, SMBUS_I2C_BLOCK_DATA, &data);
}

// Uses the best read the adapter offers: one block, else words, else bytes. The fallbacks assume
// that command + i reaches byte i of the block. An error part way is returned as it is, with the
// earlier bytes already in values.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const struct i2c_client *client, u8 command, u8 length, u8 *values)
{
	struct i2c_adapter *adap = client->adapter;
	u8 i = 0;
	int status;

	if (length > SMBUS_BLOCK_MAX)
		length = SMBUS_BLOCK_MAX;
	if (i2c_adapter_can(adap, I2C_CAP_SMBUS_READ_I2C_BLOCK))
		return i2c_smbus_read_i2c_block_data(client, command, length, values);
	if (!i2c_adapter_can(adap, I2C_CAP_SMBUS_READ_BYTE_DATA))
		return -EOPNOTSUPP;
	if (i2c_adapter_can(adap, I2C_CAP_SMBUS_READ_WORD_DATA)) {
		// With length 5 and command 0x10, words are read at 0x10 and 0x12 and the loop below
		// fetches the last byte at 0x14. The low half of a word is the byte at the lower command.
		while (i + 2 <= length) {
			status = i2c_smbus_read_word_data(client, (u8)(command + i));
			if (status < 0)
				return status;
			values[i] = (u8)(status & 0xff);
			values[i + 1] = (u8)(status >> 8);
			i += 2;
		}
	}
	while (i < length) {
		status = i2c_smbus_read_byte_data(client, (u8)(command + i));
		if (status < 0)
			return status;
		values[i] = (u8)status;
		i++;
	}
	return i;
}

int i2c_get_device_id(const struct i2c_client *client, struct i2c_chip_identity *id)
{
	struct i2c_adapter *adap = client->adapter;
	union smbus_data raw;
	int ret;

	if (!i2c_adapter_can(adap, I2C_CAP_SMBUS_READ_I2C_BLOCK))
		return -EOPNOTSUPP;
	// The reply is 24 bits long: 12 for the manufacturer, 9 for the part and 3 for the die
	// revision. The bytes 0x12, 0x34, 0x56 give manufacturer 0x123, part 0x8a and revision 6.
	raw.block[0] = 3;
	// The chip being asked about is named in the command byte, its address shifted left by one;
	// the transfer itself goes to the shared device-id address.
	ret = i2c_smbus_xfer(adap, I2C_DEVICE_ID_ADDR, 0, SMBUS_READ, (u8)(client->addr << 1), SMBUS_I2C_BLOCK_DATA,
			     &raw);
	if (ret)
		return ret;
	id->manufacturer_id = (u16)((raw.block[1] << 4) | (raw.block[2] >> 4));
	id->part_id = (u16)(((raw.block[2] & 0xf) << 5) | (raw.block[3] >> 3));
	id->die_revision = raw.block[3] & 0x7;
	return 0;
}

/* ---- SMBus alert ---- */

struct i2c_client *i2c_new_smbus_alert_device(struct i2c_adapter *adap, void *setup)
{
	struct i2c_board_info info = {};

	strscpy(info.type, "smbus_alert", sizeof(info.type));
	info.addr = 0x0c;
	info.platform_data = setup;
	return i2c_new_client_device(adap, &info);
}

int i2c_setup_smbus_alert(struct i2c_adapter *adap)
{
	int irq;

	if (!adap->dev.parent)
		return 0;
	// irq is used as a presence test: it holds the position of the name in the list, not an
	// interrupt number. A missing property or name means that no alert line is described, which is
	// no error.
	irq = device_property_match_string(adap->dev.parent, "interrupt-names", "smbus_alert");
	if (irq == -EINVAL || irq == -ENODATA)
		return 0;
	if (irq < 0)
		return irq;
	return (int)PTR_ERR_OR_ZERO(i2c_new_smbus_alert_device(adap, nullptr));
}
