// The "ubi.mtd" start-up parameter over any value text.
//
// Invariants: the parser answers 0 or -22; an entry is counted only on
// success and only for a non-empty value; a counted entry's name is a
// NUL-terminated prefix of the value's first field, its VID header
// offset lies in 0..2147483647, its device number is -1 or above and
// the table never holds more than 32 entries.
#include <string>

#include "fuzz.h"
#include "../../drivers/mtd/ubi/ubi.h"

#include <zelvo/errno.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	fuzz::Input in(data, size);
	// How many entries are stored before this value: 0, 31 or 32.
	static const int counts[] = {0, 31, 32};
	const int before = counts[in.u8() % 3];
	fuzz::Text value(in.rest());

	ubi_mtd_params_reset();
	for (int i = 0; i < before; i++)
		fuzz_check(ubi_mtd_param_parse("x", nullptr) == 0);
	int err = ubi_mtd_param_parse(value.str(), nullptr);
	fuzz_check(err == 0 || err == -EINVAL, "answer %d", err);
	const bool stored = err == 0 && value.len && value.str()[0] != '\0';
	fuzz_check(mtd_devs == before + (stored ? 1 : 0), "%d entries after %d", mtd_devs, before);
	fuzz_check(mtd_devs <= UBI_MAX_DEVICES);
	if (stored) {
		const struct mtd_dev_param *p = &mtd_dev_param[before];
		std::string first(value.str());
		first = first.substr(0, first.find(','));
		fuzz_check(strnlen(p->name, sizeof(p->name)) < sizeof(p->name));
		fuzz_check(first.compare(0, strlen(p->name), p->name) == 0, "name \"%s\" of \"%s\"", p->name, value.str());
		fuzz_check(p->vid_hdr_offs >= 0, "offset %d", p->vid_hdr_offs);
		fuzz_check(p->ubi_num >= -1, "number %d", p->ubi_num);
	}
	return 0;
}
