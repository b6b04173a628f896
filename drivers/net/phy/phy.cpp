// The PHY library's services to the device core: the internal loopback
// and the stub table, which stays empty until the library itself is built.
#include <zelvo/phy.h>
#include <zelvo/phylib_stubs.h>
#include <zelvo/errno.h>

const struct phylib_stubs *phylib_stubs;

// Without a driver operation, loopback has nothing generic to write yet
// (no MDIO bus), so the state change alone is recorded.
static int genphy_loopback(struct phy_device *, bool) { return 0; }

int phy_loopback(struct phy_device *phydev, bool enable)
{
	int ret;

	if (!phydev->drv)
		return -EIO;
	mutex_lock(&phydev->lock);
	if (enable && phydev->loopback_enabled) {
		ret = -EBUSY;
		goto out;
	}
	if (!enable && !phydev->loopback_enabled) {
		ret = -EINVAL;
		goto out;
	}
	ret = phydev->drv->set_loopback ? phydev->drv->set_loopback(phydev, enable) : genphy_loopback(phydev, enable);
	if (!ret)
		phydev->loopback_enabled = enable;
out:
	mutex_unlock(&phydev->lock);
	return ret;
}
