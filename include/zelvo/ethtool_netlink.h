/*
 * What the ethtool family offers the PHY library and PHY drivers
 * (net/ethtool/cabletest.cpp): the report of a cable test or TDR run,
 * prepared when the test starts, filled while it runs and sent to the
 * family's "monitor" group when it ends; and the configuration a TDR run
 * starts with. The PHY's lock serialises the calls of one PHY.
 */
#pragma once

#include <zelvo/types.h>

struct phy_device;

/* The distances of a TDR run, in centimetres, and its pair (-1: every pair). */
struct phy_tdr_config {
	u32 first;
	u32 last;
	u32 step;
	s8 pair;
};

/*
 * Prepares the completed notification (command ETHNL_KMSG_CABLE_TEST_NTF or
 * ETHNL_KMSG_CABLE_TEST_TDR_NTF) in the PHY's skb, ehdr and nest, its
 * results nest open: 0, -ENOMEM or -EMSGSIZE (nothing kept).
 */
int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd);
/* Discards the prepared notification: the test was abandoned. */
void ethnl_cable_test_free(struct phy_device *phydev);
/* Closes the results and sends the notification; the message then belongs to netlink. */
void ethnl_cable_test_finished(struct phy_device *phydev);

/*
 * A result nest inside the open results, in the order the driver reports
 * them: 0, or -EMSGSIZE with the nest taken out whole when the report is
 * full (what was added before stays).
 */
int ethnl_cable_test_result(struct phy_device *phydev, u8 pair, u8 result);
int ethnl_cable_test_fault_length(struct phy_device *phydev, u8 pair, u32 cm);
/* TDR runs: the reflected amplitude of a pair at a step, the pulse sent, the distances stepped over. */
int ethnl_cable_test_amplitude(struct phy_device *phydev, u8 pair, s16 mV);
int ethnl_cable_test_pulse(struct phy_device *phydev, u16 mV);
int ethnl_cable_test_step(struct phy_device *phydev, u32 first, u32 last, u32 step);
