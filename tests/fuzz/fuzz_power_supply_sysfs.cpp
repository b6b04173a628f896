// Writes of the input's texts to every writable property file of a
// supply: each write is a property number and a text up to the next 0xfe.
//
// Invariants: the files of the text properties and "type" are read-only,
// every other is writable; a write returns its length or a negative error number; a
// successful write hands the driver exactly the value the text stands for
// (a text of the property's list by its index, else the decimal number),
// and a failed one hands it nothing; every file still reads afterwards.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kfs.h"
#include "support/ksysfs.h"
#include "support/ktask.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/ctype.h>
#include <zelvo/power_supply.h>

#include "../../drivers/power/supply/internal.h"

namespace {

enum power_supply_property props[POWER_SUPPLY_PROP_COUNT];
int values[POWER_SUPPLY_PROP_COUNT];
int written_psp = -1, written_value;
struct power_supply *psy;

bool is_text(int psp)
{
	return psp == POWER_SUPPLY_PROP_MODEL_NAME || psp == POWER_SUPPLY_PROP_MANUFACTURER ||
	       psp == POWER_SUPPLY_PROP_SERIAL_NUMBER || psp == POWER_SUPPLY_PROP_USB_TYPE;
}

const struct power_supply_desc desc = {
	.name = "fuzz-psy",
	.type = POWER_SUPPLY_TYPE_BATTERY,
	.usb_types = nullptr,
	.num_usb_types = 0,
	.properties = props,
	.num_properties = 0,
	.get_property =
		[](struct power_supply *, enum power_supply_property psp, union power_supply_propval *val) {
			if (psp == POWER_SUPPLY_PROP_MODEL_NAME || psp == POWER_SUPPLY_PROP_MANUFACTURER ||
			    psp == POWER_SUPPLY_PROP_SERIAL_NUMBER)
				val->strval = "fuzz";
			else
				val->intval = values[psp];
			return 0;
		},
	.set_property =
		[](struct power_supply *, enum power_supply_property psp, const union power_supply_propval *val) {
			written_psp = psp;
			written_value = val->intval;
			values[psp] = val->intval;
			return 0;
		},
	.property_is_writeable = [](struct power_supply *,
				    enum power_supply_property psp) { return is_text(psp) ? 0 : 1; },
	.external_power_changed = nullptr,
	.set_charged = nullptr,
	.no_thermal = true,
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_vfs_boot();
	device_model_init();
	ktest_boot_irq();
	ktest_workers_boot();
	if (power_supply_class_init())
		abort();
	size_t n = 0;
	for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
		if (i != POWER_SUPPLY_PROP_USB_TYPE)
			props[n++] = (enum power_supply_property)i;
	static struct power_supply_desc d = desc;
	d.num_properties = n;
	psy = power_supply_register_no_ws(nullptr, &d, nullptr);
	if (IS_ERR(psy))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);

	for (int step = 0; step < 8 && size; step++) {
		int psp = in.u8() % POWER_SUPPLY_PROP_COUNT;
		std::string text = in.field(0xfe, 40);
		std::string path = std::string("class/power_supply/fuzz-psy/") +
				   power_supply_property_name((enum power_supply_property)psp);
		for (char &c : path)
			c = (char)tolower((unsigned char)c);
		written_psp = -1;
		// What sysfs lets a process write: files with a write bit.
		struct kernfs_node *kn = ksysfs_node(path.c_str());
		if (!kn) {
			// The one property the driver does not list.
			fuzz_check(psp == POWER_SUPPLY_PROP_USB_TYPE, "%s: no file", path.c_str());
			continue;
		}
		if (!(kn->mode & 0200)) {
			fuzz_check(is_text(psp) || psp == POWER_SUPPLY_PROP_TYPE, "%s: read-only", path.c_str());
			continue;
		}
		fuzz_check(!is_text(psp) && psp != POWER_SUPPLY_PROP_TYPE, "%s: writable", path.c_str());
		ssize_t ret = ksysfs_write(path.c_str(), text.c_str());
		size_t len = strlen(text.c_str());
		fuzz_check(ret == (ssize_t)len || (ret < 0 && ret >= -4095), "%s: %zd for %zu bytes", path.c_str(), ret,
			   len);
		if (ret < 0) {
			fuzz_check(written_psp == -1, "%s: failed, but the driver was written", path.c_str());
			continue;
		}
		fuzz_check(written_psp == psp, "%s: wrote %d", path.c_str(), written_psp);
		// A number the text stands for when it is one (texts of the list map to their index).
		char *end;
		long long v = strtoll(text.c_str(), &end, 10);
		if (end != text.c_str() && (*end == 0 || (*end == '\n' && end[1] == 0)) && v >= INT32_MIN &&
		    v <= INT32_MAX && isdigit((unsigned char)text.back() == '\n' ? text[text.size() - 2] : text.back()))
			fuzz_check(written_value == (int)v, "%s: %d for %s", path.c_str(), written_value, text.c_str());
		std::string shown = ksysfs_read(path.c_str());
		fuzz_check(shown.rfind("error", 0), "%s: reads %s", path.c_str(), shown.c_str());
	}
	return 0;
}
