// SMBus transactions over chip answers of any shape: each input picks the
// kind, direction, client flags and command of one transaction, the
// caller's data record, and how the chip and controller answer: the block
// count the chip sends, whether its packet error code is right, whether
// the controller leaves over-long block counts to the core, a short count
// or an error in place of the transfer's result; the chip's registers are
// the rest of the input. The transaction runs through __i2c_smbus_xfer on
// the model adapter, emulated over plain messages.
//
// Input: [kind, direction, flags, command, count, answer bits] then 34
// bytes of the data record and up to 256 register bytes. Answer bits:
// 0x01 the code is wrong, 0x02 the chip sends its code, 0x04 a lax
// controller, 0x08 the same again with the controller answering no message, 0x10 the transfer fails (-ENXIO).
//
// Invariants: the result is 0 or a negative error number; a failed
// transaction leaves the data record as it was; a block read that succeeds
// holds a count of at most 32; a wrong code on a read with PEC never gives
// 0; no message the controller saw is longer than a count, 32 data bytes
// and a code; nothing allocated outlives the transaction.
#include "fuzz.h"
#include "sim/i2c_bus.h"

#include <zelvo/i2c.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/platform_device.h>
#include <zelvo/property.h>

// From support/kfs.h and support/ktask.h, whose test-framework headers a fuzz target leaves out.
void ktest_vfs_boot();
void ktest_sched_boot();

namespace {

i2c_test_bus *bus;
i2c_test_chip chip;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	device_model_init();
	fuzz_check(software_node_init() == 0);
	platform_core_init();
	ktest_boot_irq();
	ktest_sched_boot();
	ktest_time_boot();
	fuzz_check(i2c_core_start() == 0);
	struct platform_device *parent = platform_device_register_simple("i2c-fuzz", 0, nullptr, 0);
	fuzz_check(!IS_ERR(parent));
	bus = new i2c_test_bus(&parent->dev, "fuzz bus");
	bus->attach(0x50, &chip);
	bus->attach(0x50, &chip, true);
	fuzz_check(bus->add() == 0);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 6 + sizeof(union smbus_data))
		return 0;
	fuzz::Bytes in(data, size);
	const uint8_t *p = in.data();
	int kind = p[0] % 10;
	char rw = p[1] & 1;
	u16 flags = (u16)(p[2] << 8 | p[2]);
	u8 command = p[3];
	chip.block_count = p[4];
	uint8_t answer = p[5];
	p += 6;
	union smbus_data d, before, again;
	memcpy(&d, p, sizeof(d));
	before = again = d;
	p += sizeof(d);
	size_t regs = std::min(size - 6 - sizeof(d), sizeof(chip.regs));
	memset(chip.regs, 0, sizeof(chip.regs));
	memcpy(chip.regs, p, regs);
	chip.ptr = 0;
	chip.pec = answer & 0x02;
	chip.pec_error = (answer & 0x01) ? 0x5a : 0;
	bus->lax_block_len = answer & 0x04;
	bus->error = (answer & 0x10) ? -ENXIO : 0;
	bus->transfers.clear();

	unsigned long live = ktest_slab_live_objects();
	int ret = __i2c_smbus_xfer(&bus->adap, 0x50, flags, rw, command, kind, &d);
	if (answer & 0x08) {
		// The same once more with the controller answering one message short.
		bus->short_count = 0;
		chip.ptr = 0;
		int short_ret = __i2c_smbus_xfer(&bus->adap, 0x50, flags, rw, command, kind, &again);
		bus->short_count = -1;
		fuzz_check(short_ret < 0, "a short transfer gave %d", short_ret);
		fuzz_check(!memcmp(&again, &before, sizeof(again)), "a short transfer changed the data");
	}
	fuzz_check(ktest_slab_live_objects() == live, "a transaction left %lu objects",
		   ktest_slab_live_objects() - live);
	fuzz_check(ret <= 0 && ret >= -4095, "result %d", ret);

	bool read = rw == SMBUS_READ || kind == SMBUS_PROC_CALL || kind == SMBUS_BLOCK_PROC_CALL;
	if (ret < 0)
		fuzz_check(!memcmp(&d, &before, sizeof(d)), "a failed transaction changed the data");
	if (!ret && read && (kind == SMBUS_BLOCK_DATA || kind == SMBUS_BLOCK_PROC_CALL))
		fuzz_check(d.block[0] <= SMBUS_BLOCK_MAX, "a block of %u bytes", d.block[0]);
	bool pec = (flags & I2C_CLIENT_WANTS_PEC) && kind != SMBUS_QUICK && kind != SMBUS_I2C_BLOCK_DATA;
	if (pec && read && chip.pec && chip.pec_error && !bus->error)
		fuzz_check(ret != 0, "a wrong code accepted");
	for (const auto &t : bus->transfers)
		for (const auto &m : t)
			fuzz_check(m.len <= SMBUS_BLOCK_MAX + 3, "a message of %u bytes", m.len);
	return 0;
}
