// A MAC port's firmware node from the input into phylink_create: the
// "fixed-link" property with any length and cells, a "fixed-link" child
// with "speed" of any length and the duplex and pause flags, "managed" with
// any bytes, the interface, the MAC's interface set and capabilities, and
// forced in-band mode.
//
// Invariants: creation succeeds or fails with a negative error and leaves
// nothing allocated; a fixed link and in-band mode together are refused;
// an old-style link is taken only with exactly five cells, and then holds
// their speed and duplex; a fixed link's supported modes hold "MII" and its
// advertisement stays inside them; in-band mode is chosen only through
// "managed" = "in-band-status" or the forced flag.
#include <gtest/gtest.h>

#include "fuzz.h"
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/phylink.h>
#include <zelvo/platform_device.h>

namespace {

struct platform_device *fuzz_pdev;

void fuzz_phylink_configure(struct phylink_mac_desc *, unsigned int, const struct phylink_state *) {}
void fuzz_phylink_down(struct phylink_mac_desc *, unsigned int, enum phy_interface_t) {}
void fuzz_phylink_up(struct phylink_mac_desc *, struct phy_device *, unsigned int, enum phy_interface_t, int, int,
		     bool, bool)
{
}

const struct phylink_mac_table fuzz_phylink_mac = {
	.mac_configure = fuzz_phylink_configure,
	.mac_down = fuzz_phylink_down,
	.mac_up = fuzz_phylink_up,
};

void add_prop(struct device_node *np, struct property *p, const char *name, const std::string &value)
{
	p->name = (char *)name;
	p->length = (int)value.size();
	p->value = (void *)value.data();
	p->next = np->properties;
	np->properties = p;
}

u32 be32_at(const std::string &s, size_t i)
{
	const u8 *b = (const u8 *)s.data() + 4 * i;
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	device_model_init();
	fuzz_pdev = platform_device_register_simple("phylink-fuzz", 0, nullptr, 0);
	if (IS_ERR_OR_NULL(fuzz_pdev))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 flags = in.u8();
	auto interface = (enum phy_interface_t)(in.u8() % (PHY_INTERFACE_MODE_MAX + 1));
	u32 iface_bits = in.u32();
	u8 iface_high = in.u8();
	u32 caps = in.u32() & ((1u << 19) - 1);
	std::string fixed_cells = in.field(0xfe, 40);
	std::string managed = in.field(0xfe, 40);
	std::string speed = in.field(0xfe, 8);
	const std::string empty;

	struct device_node np = {}, child = {};
	struct property props[7] = {};
	fwnode_init(&np.fwnode, &of_fwnode_ops);
	fwnode_init(&child.fwnode, &of_fwnode_ops);
	np.name = "ethernet";
	np.full_name = "ethernet@0";
	child.name = "fixed-link";
	child.full_name = "fixed-link";
	bool has_prop = flags & 1, has_child = flags & 2, has_managed = flags & 4;
	if (has_prop)
		add_prop(&np, &props[0], "fixed-link", fixed_cells);
	if (has_managed)
		add_prop(&np, &props[1], "managed", managed);
	if (has_child) {
		np.child = &child;
		child.parent = &np;
		if (flags & 8)
			add_prop(&child, &props[2], "speed", speed);
		if (flags & 16)
			add_prop(&child, &props[3], "full-duplex", empty);
		if (flags & 32)
			add_prop(&child, &props[4], "pause", empty);
		if (flags & 64)
			add_prop(&child, &props[5], "asym-pause", empty);
	}

	struct phylink_mac_desc config = {};
	config.dev = &fuzz_pdev->dev;
	config.type = PHYLINK_DEV;
	config.force_inband = flags & 128;
	config.iface_set[0] = iface_bits;
	config.iface_set[1] = iface_high & 1;
	config.mac_caps = caps;

	bool fixed = has_prop || has_child;
	bool inband_asked = config.force_inband || (has_managed && managed.find('\0') != std::string::npos &&
						    !strcmp(managed.c_str(), "in-band-status"));
	{
		fuzz::NoLeaks leaks;
		struct phylink *pl = phylink_create(&config, of_fwnode_handle(&np), interface, &fuzz_phylink_mac);
		if (IS_ERR(pl)) {
			fuzz_check(PTR_ERR(pl) < 0 && PTR_ERR(pl) > -4096, "error %ld", PTR_ERR(pl));
		} else {
			fuzz_check(!(fixed && inband_asked), "fixed link and in-band mode both taken");
			if (pl->cfg_mode == PHYLINK_MODE_FIXED) {
				fuzz_check(fixed, "fixed mode from nowhere");
				fuzz_check(linkmode_test_bit(ETH_LINK_MODE_MII, pl->supported), "fixed link without MII");
				fuzz_check(linkmode_subset(pl->cfg_state.advertising, pl->supported),
					   "advertising outside supported");
				fuzz_check(pl->cfg_state.link, "fixed link down at creation");
				if (!has_child) {
					fuzz_check(fixed_cells.size() == 20, "%zu bytes of cells taken", fixed_cells.size());
					fuzz_check(pl->cfg_state.speed == (int)be32_at(fixed_cells, 2), "speed not cell 2");
					fuzz_check(pl->cfg_state.duplex == (be32_at(fixed_cells, 1) ? DUPLEX_FULL : DUPLEX_HALF),
						   "duplex not cell 1");
				} else {
					fuzz_check(speed.size() >= 4 && (flags & 8), "speed of %zu bytes taken", speed.size());
				}
			} else if (pl->cfg_mode == PHYLINK_MODE_INBAND) {
				fuzz_check(inband_asked, "in-band mode not asked for");
				fuzz_check(!linkmode_empty(pl->supported), "in-band mode with nothing supported");
			} else {
				fuzz_check(pl->cfg_mode == PHYLINK_MODE_PHY && !fixed && !inband_asked, "mode %d",
					   pl->cfg_mode);
			}
			fuzz_check(pl->cur_mode == pl->cfg_mode, "current mode differs");
			phylink_destroy(pl);
		}
	}
	return 0;
}
