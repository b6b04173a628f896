// The "ubi.block" start-up parameter over any value text.
//
// Invariants: the parser answers 0 or -22; a value is counted only on
// success and only when it is not empty, so the table then takes exactly
// one entry fewer before a value is refused for want of room; the table
// never holds more than 32 entries.
#include "fuzz.h"
#include "../../drivers/mtd/ubi/ubi.h"

#include <zelvo/errno.h>

FUZZ_BOOT_KERNEL()

// How many more entries the table takes.
static int ubiblock_fuzz_room(void)
{
	int room = 0;

	while (room <= 32 && ubiblock_set_param("0,1", nullptr) == 0)
		room++;
	return room;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	fuzz::Input in(data, size);
	// How many entries are stored before this value: 0, 31 or 32.
	static const int counts[] = {0, 31, 32};
	const int before = counts[in.u8() % 3];
	fuzz::Text value(in.rest());

	ubiblock_params_reset();
	for (int i = 0; i < before; i++)
		fuzz_check(ubiblock_set_param("0,rootfs", nullptr) == 0);
	int err = ubiblock_set_param(value.str(), nullptr);
	fuzz_check(err == 0 || err == -EINVAL, "answer %d", err);
	const bool stored = err == 0 && value.str()[0] != '\0';
	const int room = ubiblock_fuzz_room();
	fuzz_check(room == 32 - before - (stored ? 1 : 0), "room %d after %d and \"%s\"", room, before, value.str());
	return 0;
}
