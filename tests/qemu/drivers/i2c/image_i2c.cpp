// Test image: the SoC's I2C controller under QEMU. A late start-up call
// finds the adapter the controller driver registered as i2c-0 and the
// clock chip the tree describes as its client 0-0068, reads the chip's
// time registers 0-6 with one I2C block read (QEMU's clock started at
// 2030-01-02 03:04:05), writes 8 bytes of its RAM at 0x08 and reads them
// back, and reaches QEMU's EEPROM at 0x50 and nothing at 0x33. The /init
// that follows runs the user-space part (usr/i2c_new_device.c).
//
// Measured under QEMU 7.2: an address nothing acknowledges leaves only the
// no-acknowledge bit set (status 0x21: busy and no acknowledge), without
// the byte-complete and interrupt bits that a present chip's address gives
// (0xa2), so no interrupt comes and the transfer ends by its time-out
// (-ETIMEDOUT after the adapter's second) and the bus recovery; the
// controller itself raises the interrupt there and the transfer ends with
// -ENXIO, as the host tests show on the register model.
#include <zelvo/i2c.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include "image_thread.h"

static int i2c_image_run(void)
{
	struct i2c_adapter *adap = i2c_get_adapter(0);
	struct i2c_client *rtc;
	struct device *dev;
	u8 regs[7] = {}, ram[8], back[8] = {};
	int failed = 0, ret;

	if (!adap) {
		pr_info("i2c: no adapter 0\n");
		return 0;
	}
	pr_info("i2c: adapter %s as %s\n", adap->name, dev_name(&adap->dev));
	dev = bus_find_device(&i2c_bus_type, nullptr, "0-0068", device_match_name);
	rtc = i2c_verify_client(dev);
	if (!rtc) {
		pr_info("i2c: no client 0-0068\n");
		i2c_put_adapter(adap);
		return 0;
	}
	pr_info("i2c: client 0-0068 named %s\n", rtc->name);

	ret = i2c_smbus_read_i2c_block_data(rtc, 0, sizeof(regs), regs);
	if (ret != (int)sizeof(regs)) {
		pr_info("i2c: time registers %d\n", ret);
		failed++;
	} else {
		// Year, month and date, in BCD as the chip keeps them.
		pr_info("i2c: ds1338 %02x-%02x-%02x\n", regs[6], regs[5], regs[4]);
	}

	for (unsigned int i = 0; i < sizeof(ram); i++)
		ram[i] = (u8)(0xa5 ^ (i * 17));
	ret = i2c_smbus_write_i2c_block_data(rtc, 0x08, sizeof(ram), ram);
	if (!ret)
		ret = i2c_smbus_read_i2c_block_data(rtc, 0x08, sizeof(back), back);
	if (ret == (int)sizeof(back) && !memcmp(ram, back, sizeof(ram))) {
		pr_info("i2c: nvram ok\n");
	} else {
		pr_info("i2c: nvram %d\n", ret);
		failed++;
	}

	// QEMU's EEPROM answers a read of its first byte; nothing answers at 0x33 (see above).
	u8 offset = 0, byte = 0;
	struct i2c_msg eeprom[2] = {{0x50, 0, 1, &offset}, {0x50, I2C_MSG_READ, 1, &byte}};
	pr_info("i2c: eeprom read %d\n", i2c_transfer(adap, eeprom, 2));
	struct i2c_msg absent = {0x33, 0, 1, &offset};
	pr_info("i2c: absent address %d\n", i2c_transfer(adap, &absent, 1));

	put_device(dev);
	i2c_put_adapter(adap);
	pr_info("test i2c: %s\n", failed ? "FAILED" : "PASSED");
	return 0;
}

static int i2c_image_tests(void)
{
	image_run_in_thread("i2c-test", i2c_image_run);
	return 0;
}
late_initcall(i2c_image_tests);
