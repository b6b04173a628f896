/*
 * A switch driver for the switch-tree tests that records its calls: each
 * instance has its own operation table with the slots a test selects, a
 * platform device that carries a device-tree node or platform data, and
 * the tagging protocol it asks for (per port if the test says so).
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ktest.h"
#include <net/dsa.h>
#include <zelvo/platform_device.h>

enum rec_slot : unsigned int {
	REC_CHANGE_TAG_PROTOCOL = 1u << 0,
	REC_CONNECT_TAG_PROTOCOL = 1u << 1,
	REC_SETUP = 1u << 2,
	REC_TEARDOWN = 1u << 3,
	REC_PORT_ENABLE = 1u << 4,
	REC_MASTER_STATE = 1u << 5,
	/* Record the PHY register reads (the PHY model on the user MDIO bus is always there). */
	REC_PHY_READ = 1u << 6,
};

struct rec_switch {
	struct platform_device *pdev = nullptr;
	struct dsa_switch ds = {};
	struct dsa_switch_ops ops = {};
	// Calls in order: "setup", "port_enable 0", "master_state tp0 1", ...
	std::vector<std::string> calls;
	int proto = DSA_TAG_PROTO_QCA;
	std::map<int, int> proto_by_port;
	int setup_result = 0;
	int connect_result = 0;
	int change_result = 0;
	unsigned int slots = 0;
	// User bus addresses where no PHY answers.
	u32 no_phy = 0;

	// A switch of ports ports described by np (or, with np null, by pdata).
	rec_switch(unsigned int ports, struct device_node *np, const struct dsa_chip_data *pdata = nullptr,
		   unsigned int slots = REC_SETUP | REC_TEARDOWN | REC_PORT_ENABLE | REC_CONNECT_TAG_PROTOCOL);
	~rec_switch();
	rec_switch(const rec_switch &) = delete;
	rec_switch &operator=(const rec_switch &) = delete;

	static rec_switch *of(struct dsa_switch *ds);
	int calls_of(const std::string &name) const;
};

// The tagger module requests among all module requests (the model PHYs
// ask for their own driver modules too).
std::vector<std::string> rec_tagger_requests(const std::vector<std::string> &requests);
