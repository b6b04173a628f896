// Cable-test reports of the ethtool family: the completed notification a
// PHY's cable test or TDR run fills while it runs and sends to the
// "monitor" group of its device's namespace when it ends.
//
// Only what the PHY library needs to start, finish and abandon a report
// is here; the two requests that start tests, the started notification
// and the result nests drivers add come with the family's cable-test
// messages.
#include <zelvo/ethtool_netlink.h>
#include <zelvo/errno.h>
#include <zelvo/phy.h>
#include "netlink.h"

// Room for the many small nests of a TDR run.
#define ETHNL_CABLE_TEST_REPORT_SIZE 16384

int ethnl_cable_test_alloc(struct phy_device *phydev, u8 cmd)
{
	int err = -ENOMEM;

	phydev->skb = genlmsg_new(ETHNL_CABLE_TEST_REPORT_SIZE, GFP_KERNEL);
	if (!phydev->skb)
		goto out;
	err = -EMSGSIZE;
	phydev->ehdr = ethnl_bcastmsg_put(phydev->skb, cmd);
	if (!phydev->ehdr)
		goto out;
	if (ethnl_fill_reply_header(phydev->skb, phydev->attached_dev, ETHTOOL_A_CABLE_TEST_NTF_HEADER) ||
	    nla_put_u8(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_STATUS, ETHTOOL_A_CABLE_TEST_NTF_STATUS_COMPLETED))
		goto out;
	phydev->nest = nla_open_nest(phydev->skb, ETHTOOL_A_CABLE_TEST_NTF_NEST);
	if (!phydev->nest)
		goto out;
	return 0;
out:
	ethnl_cable_test_free(phydev);
	return err;
}

void ethnl_cable_test_free(struct phy_device *phydev)
{
	if (phydev->skb)
		nlmsg_free(phydev->skb);
	phydev->skb = nullptr;
	phydev->ehdr = nullptr;
	phydev->nest = nullptr;
}

void ethnl_cable_test_finished(struct phy_device *phydev)
{
	struct sk_buff *skb = phydev->skb;

	// A PHY attached to no device has no namespace to report to.
	if (!skb || !phydev->attached_dev) {
		ethnl_cable_test_free(phydev);
		return;
	}
	nla_close_nest(skb, phydev->nest);
	genlmsg_end(skb, phydev->ehdr);
	phydev->skb = nullptr;
	phydev->ehdr = nullptr;
	phydev->nest = nullptr;
	ethnl_multicast(skb, phydev->attached_dev);
}
