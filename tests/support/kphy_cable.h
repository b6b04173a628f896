// A test PHY for the ethtool family's PHY paths: a PHY record attached to
// a test device, a PHY-library operation table installed for the test's
// length, and cable tests whose results are scripted poll by poll, added
// to the report as a PHY driver adds them and sent when the script ends.
// PLCA answers come from records the test sets.
#pragma once

#include <vector>

#include <zelvo/ethtool.h>
#include <zelvo/ethtool_netlink.h>
#include <zelvo/fault_inject.h>
#include <zelvo/netdevice.h>
#include <zelvo/phy.h>
#include <zelvo/rtnetlink.h>
#include <uapi/ethtool_netlink.h>

/* One nest a driver adds, with its values in the order of its attributes. */
struct cable_nest {
	enum kind { RESULT, FAULT_LENGTH, STEP, AMPLITUDE, PULSE } k;
	u32 a = 0, b = 0, c = 0;
};

struct test_cable_phy {
	struct phy_device phydev = {};
	/* What a start answers (after the report was prepared), and what the starts saw. */
	int start_result = 0;
	/* A start that succeeds arms the failure of the next allocation (the started notification's). */
	bool fail_next_alloc = false;
	int starts = 0, tdr_starts = 0;
	struct phy_tdr_config tdr_cfg = {};
	/* The nests each poll adds; the test is over after the last poll. */
	std::vector<std::vector<cable_nest>> polls;
	size_t next_poll = 0;
	/* Every add's answer, in order. */
	std::vector<int> add_results;
	/* PLCA: what a read answers (after its result) and what the last write got. */
	struct phy_plca_cfg plca = { -1, -1, -1, -1, -1, -1, -1 };
	int plca_result = 0;
	struct phy_plca_cfg plca_set = {};
	int plca_sets = 0;
	bool plca_status = true;

	const struct ethtool_phy_ops *saved_ops = nullptr;
	struct net_device *dev = nullptr;

	static test_cable_phy *of(struct phy_device *phydev) { return container_of(phydev, test_cable_phy, phydev); }

	static int start(struct phy_device *phydev, u8 cmd)
	{
		test_cable_phy *t = of(phydev);
		int err = ethnl_cable_test_alloc(phydev, cmd);

		if (err)
			return err;
		t->next_poll = 0;
		t->add_results.clear();
		if (t->start_result)
			ethnl_cable_test_free(phydev);
		else if (t->fail_next_alloc)
			alloc_fault_inject_nth(1);
		return t->start_result;
	}
	static const struct ethtool_phy_ops *table()
	{
		static const struct ethtool_phy_ops ops = [] {
			struct ethtool_phy_ops o = {};
			o.start_cable_test = [](struct phy_device *phydev, struct netlink_ext_ack *) {
				of(phydev)->starts++;
				return start(phydev, ETHNL_KMSG_CABLE_TEST_NTF);
			};
			o.start_cable_test_tdr = [](struct phy_device *phydev, struct netlink_ext_ack *,
						    const struct phy_tdr_config *cfg) {
				of(phydev)->tdr_starts++;
				of(phydev)->tdr_cfg = *cfg;
				return start(phydev, ETHNL_KMSG_CABLE_TEST_TDR_NTF);
			};
			o.get_plca_cfg = [](struct phy_device *phydev, struct phy_plca_cfg *cfg) {
				test_cable_phy *t = of(phydev);
				if (!t->plca_result)
					*cfg = t->plca;
				return t->plca_result;
			};
			o.set_plca_cfg = [](struct phy_device *phydev, const struct phy_plca_cfg *cfg,
					    struct netlink_ext_ack *) {
				test_cable_phy *t = of(phydev);
				t->plca_sets++;
				t->plca_set = *cfg;
				return t->plca_result;
			};
			o.get_plca_status = [](struct phy_device *phydev, struct phy_plca_status *st) {
				st->pst = of(phydev)->plca_status;
				return of(phydev)->plca_result;
			};
			return o;
		}();
		return &ops;
	}

	/* The PHY of dev, with the test table installed in place of whatever was. */
	void attach(struct net_device *d)
	{
		dev = d;
		phydev.attached_dev = d;
		d->phydev = &phydev;
		rtnl_lock();
		saved_ops = ethtool_phylib_ops;
		ethtool_set_ethtool_phy_ops(table());
		rtnl_unlock();
	}
	void detach()
	{
		if (!dev)
			return;
		ethnl_cable_test_free(&phydev);
		dev->phydev = nullptr;
		rtnl_lock();
		ethtool_set_ethtool_phy_ops(saved_ops);
		rtnl_unlock();
		dev = nullptr;
	}
	~test_cable_phy() { detach(); }

	/* Adds the next poll's nests; after the last one sends the report: true when it was sent. */
	bool poll()
	{
		if (next_poll < polls.size()) {
			for (const cable_nest &n : polls[next_poll])
				add_results.push_back(add(n));
			next_poll++;
		}
		if (next_poll < polls.size())
			return false;
		ethnl_cable_test_finished(&phydev);
		return true;
	}
	int add(const cable_nest &n)
	{
		switch (n.k) {
		case cable_nest::RESULT:
			return ethnl_cable_test_result(&phydev, (u8)n.a, (u8)n.b);
		case cable_nest::FAULT_LENGTH:
			return ethnl_cable_test_fault_length(&phydev, (u8)n.a, n.b);
		case cable_nest::STEP:
			return ethnl_cable_test_step(&phydev, n.a, n.b, n.c);
		case cable_nest::AMPLITUDE:
			return ethnl_cable_test_amplitude(&phydev, (u8)n.a, (s16)n.b);
		default:
			return ethnl_cable_test_pulse(&phydev, (u16)n.a);
		}
	}
};
