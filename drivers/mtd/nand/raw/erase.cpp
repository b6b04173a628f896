// Erase, markers and power states of raw NAND chips. Here so far: the
// panic-time ready wait, which must neither sleep nor take a lock.
#include <zelvo/mtd/rawnand.h>
#include <zelvo/timekeeping.h>

void panic_nand_wait(struct nand_chip *chip, unsigned long timeo)
{
	for (unsigned long i = 0; i < timeo; i++) {
		if (chip->legacy.dev_ready) {
			if (chip->legacy.dev_ready(chip))
				return;
		} else {
			u8 status;

			if (nand_read_data_op(chip, &status, 1, true, false))
				return;
			if (status & NAND_STATUS_READY)
				return;
		}
		mdelay(1);
	}
}
