// A module's identification EEPROM (its first 96 bytes, zero-padded when
// the input is shorter) through the rules that turn it into link modes,
// interfaces, a connector port, whether a PHY may sit on the module and
// the interface its modes select.
//
// Invariants: the modes always hold Autoneg and both pause bits; only the
// seven module interfaces are ever named; the port is fibre, twisted pair,
// direct attach or other, with "FIBRE" and "TP" added only for their own
// port; a 1000BASE-T module may carry a PHY and gets both gigabit copper
// modes; a selected interface is one the module named.
#include <gtest/gtest.h>

#include "fuzz.h"
#include <zelvo/linkmode.h>
#include <zelvo/sfp.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	auto id = std::make_unique<struct sfp_eeprom_id>();
	memset(id.get(), 0, sizeof(*id));
	memcpy(id->bytes, data, size < SFP_EEPROM_ID_LEN ? size : SFP_EEPROM_ID_LEN);

	DECLARE_LINK_MODES(support) = {};
	DECLARE_PHY_INTERFACE_MASK(ifaces) = {};
	sfp_parse_support(nullptr, id.get(), support, ifaces);
	fuzz_check(linkmode_test_bit(ETH_LINK_MODE_Autoneg, support) && linkmode_test_bit(ETH_LINK_MODE_Pause, support) &&
			   linkmode_test_bit(ETH_LINK_MODE_Asym_Pause, support),
		   "autoneg or pause missing");
	DECLARE_PHY_INTERFACE_MASK(module_ifaces) = {};
	for (enum phy_interface_t i : {PHY_INTERFACE_MODE_100BASEX, PHY_INTERFACE_MODE_1000BASEX, PHY_INTERFACE_MODE_SGMII,
				       PHY_INTERFACE_MODE_2500BASEX, PHY_INTERFACE_MODE_5GBASER,
				       PHY_INTERFACE_MODE_10GBASER, PHY_INTERFACE_MODE_25GBASER})
		__set_bit(i, module_ifaces);
	fuzz_check(__bitmap_subset(ifaces, module_ifaces, PHY_INTERFACE_MODE_MAX), "interface outside the module set");

	bool copper = id->bytes[SFP_ETH_COMPLIANCE] & SFP_ETH_1000BASE_T;
	bool may_phy = sfp_may_have_phy(nullptr, id.get());
	fuzz_check(!copper || may_phy, "1000BASE-T module without a PHY");
	fuzz_check(!copper || (linkmode_test_bit(ETH_LINK_MODE_1000baseT_Full, support) &&
			       test_bit(PHY_INTERFACE_MODE_SGMII, ifaces)),
		   "1000BASE-T module without its modes");

	DECLARE_LINK_MODES(port_modes) = {};
	int port = sfp_parse_port(nullptr, id.get(), port_modes);
	fuzz_check(port == PORT_FIBRE || port == PORT_TP || port == PORT_DA || port == PORT_OTHER, "port %d", port);
	fuzz_check(linkmode_test_bit(ETH_LINK_MODE_FIBRE, port_modes) == (port == PORT_FIBRE), "FIBRE mark");
	fuzz_check(linkmode_test_bit(ETH_LINK_MODE_TP, port_modes) == (port == PORT_TP), "TP mark");
	fuzz_check(sfp_parse_port(nullptr, id.get(), nullptr) == port, "port depends on the mask");

	enum phy_interface_t sel = sfp_select_interface(nullptr, support);
	fuzz_check(sel == PHY_INTERFACE_MODE_NA || test_bit(sel, ifaces), "selected %s not named",
		   phy_modes(sel));
	return 0;
}
