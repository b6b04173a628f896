// Device-tree properties from the input into of_get_phy_mode and
// of_get_mac_address: "phy-mode", "phy-connection-type" and the three
// address properties with any lengths and bytes.
//
// Invariants: a mode is found only for a property holding, before a NUL, a name of the table
// (ignoring case) and is below 33, else 0 is stored; an address is
// returned only from a 6-byte property holding a unicast, non-zero
// address, and is then what the node's "mac-address" holds.
#include <gtest/gtest.h>

#include "fuzz.h"
#include <zelvo/of.h>
#include <zelvo/of_net.h>
#include <zelvo/etherdevice.h>
#include <zelvo/slab.h>

namespace {

const char *const prop_names[] = {"phy-mode", "phy-connection-type", "mac-address", "local-mac-address",
				  "address"};

void free_props(struct property *p)
{
	while (p) {
		struct property *next = p->next;
		kfree(p->value);
		kfree(p);
		p = next;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	struct device_node np = {};
	np.name = "ethernet";
	np.full_name = "ethernet@0";
	u8 present = in.u8();
	struct property **next = &np.properties;
	std::vector<std::string> values(5);
	for (int i = 0; i < 5; i++) {
		values[i] = in.field(0xfe, 40);
		if (!(present & (1 << i)))
			continue;
		struct property *p = (struct property *)kzalloc(sizeof(*p), GFP_KERNEL);
		p->name = (char *)prop_names[i];
		p->length = (int)values[i].size();
		p->value = kmemdup(values[i].data(), values[i].size() ? values[i].size() : 1, GFP_KERNEL);
		*next = p;
		next = &p->next;
	}

	phy_interface_t mode = PHY_INTERFACE_MODE_XAUI;
	int ret = of_get_phy_mode(&np, &mode);
	if (ret == 0) {
		fuzz_check((unsigned)mode < PHY_INTERFACE_MODE_MAX, "mode %d", mode);
		bool named = false;
		for (int i = 0; i < 2 && !named; i++) {
			const std::string &v = values[i];
			// A string property is the text before its first NUL, which must lie inside it.
			named = (present & (1 << i)) && v.find('\0') != std::string::npos &&
				!strcasecmp(v.c_str(), phy_modes(mode));
		}
		fuzz_check(named, "mode %d without its name", mode);
	} else {
		fuzz_check(mode == PHY_INTERFACE_MODE_NA, "mode %d stored on error %d", mode, ret);
	}

	u8 mac[6];
	ret = of_get_mac_address(&np, mac);
	if (ret == 0) {
		fuzz_check(is_valid_ether_addr(mac), "invalid address returned");
		bool from_prop = false;
		for (int i = 2; i < 5; i++)
			from_prop |= (present & (1 << i)) && values[i].size() == 6 && !memcmp(values[i].data(), mac, 6);
		fuzz_check(from_prop, "address from nowhere");
		int len = 0;
		struct property *p = of_find_property(&np, "mac-address", &len);
		fuzz_check(p && len == 6 && !memcmp(p->value, mac, 6), "not recorded");
	}
	free_props(np.properties);
	free_props(np.deadprops);
	return 0;
}
