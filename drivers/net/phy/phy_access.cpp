// A PHY's registers: read-modify-write at its address, clause-45 (MMD)
// registers directly or through the clause-22 indirection, registers of
// the sibling PHYs of a package, vendor register pages, and polling a
// register until it shows a value. Sequences that must not interleave
// with other PHYs on the bus run under one hold of the bus lock.
#include <zelvo/phy.h>
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/ktime.h>
#include <zelvo/timekeeping.h>

// One access, or sequence, under the bus lock.
template <typename Op> static int phy_bus_locked(struct phy_device *phydev, Op &&op)
{
	int ret;

	// The lock spans the whole of op, so op may only use the unlocked accessors with the double
	// underscore. Calling one such as phy_read_mmd from inside it would take the same lock twice.
	phy_lock_mdio_bus(phydev);
	ret = op();
	phy_unlock_mdio_bus(phydev);
	return ret;
}

int __phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
	return __mdiobus_modify_changed(phydev->mdio.bus, phydev->mdio.addr, regnum, mask, set);
}

int phy_modify_changed(struct phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
	return phy_bus_locked(phydev, [&] { return __phy_modify_changed(phydev, regnum, mask, set); });
}

int __phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
	int ret = __phy_modify_changed(phydev, regnum, mask, set);

	// Every non-negative result of the _changed form becomes 0, so callers can treat any nonzero
	// value as an error.
	return ret < 0 ? ret : 0;
}

int phy_modify(struct phy_device *phydev, u32 regnum, u16 mask, u16 set)
{
	return phy_bus_locked(phydev, [&] { return __phy_modify(phydev, regnum, mask, set); });
}

/* MMD registers. */

// MMD numbers go to 31, and 32 still passes; registers are 16-bit.
static bool mmd_access_valid(int devad, u32 regnum) { return regnum <= 0xffff && (unsigned int)devad <= 32; }

// Selects the register through the clause-22 indirection; the data
// register then reads or writes it. The caller holds the bus lock.
static int mmd_phy_indirect(struct mii_bus *bus, int phy_addr, int devad, u16 regnum)
{
	// The control register first gets the bare MMD number, which makes the following data write
	// count as a register address. For MMD 3, register 0x14, the writes are 3, 0x14, then 3 with
	// MMD_CTRL_DATA_NO_INC.
	int ret = __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, (u16)devad);

	// Going on after a failed step would leave the data register pointing at some other register,
	// so the first error ends the sequence.
	if (ret < 0)
		return ret;
	ret = __mdiobus_write(bus, phy_addr, MII_MMD_DATA, regnum);
	if (ret < 0)
		return ret;
	// No-increment mode keeps the data register on the selected register, however often it is
	// accessed.
	return __mdiobus_write(bus, phy_addr, MII_MMD_CTRL, (u16)(devad | MMD_CTRL_DATA_NO_INC));
}

// The MMD read at an address, clause 45 or through the indirection.
static int mmd_phy_read(struct mii_bus *bus, int phy_addr, bool is_c45, int devad, u32 regnum)
{
	int ret;

	if (is_c45)
		return __mdiobus_c45_read(bus, phy_addr, devad, regnum);
	// The cast drops no bits, because the callers have already limited regnum to 16 bits.
	ret = mmd_phy_indirect(bus, phy_addr, devad, (u16)regnum);
	if (ret < 0)
		return ret;
	// Selection and data access are separate bus transactions. Without the bus lock around both,
	// another access could change the selection in between.
	return __mdiobus_read(bus, phy_addr, MII_MMD_DATA);
}

static int mmd_phy_write(struct mii_bus *bus, int phy_addr, bool is_c45, int devad, u32 regnum, u16 val)
{
	int ret;

	if (is_c45)
		return __mdiobus_c45_write(bus, phy_addr, devad, regnum, val);
	ret = mmd_phy_indirect(bus, phy_addr, devad, (u16)regnum);
	if (ret < 0)
		return ret;
	return __mdiobus_write(bus, phy_addr, MII_MMD_DATA, val);
}

int __phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum)
{
	// The range check comes before the driver's hook and the casts to u16; otherwise register
	// 0x10000 would silently become register 0.
	if (!mmd_access_valid(devad, regnum))
		return -EINVAL;
	// A driver's hook replaces both built-in paths. It runs with the bus lock held, so it must not
	// call a locking accessor.
	if (phydev->drv && phydev->drv->read_mmd)
		return phydev->drv->read_mmd(phydev, devad, (u16)regnum);
	return mmd_phy_read(phydev->mdio.bus, phydev->mdio.addr, phydev->is_c45, devad, regnum);
}

int phy_read_mmd(struct phy_device *phydev, int devad, u32 regnum)
{
	return phy_bus_locked(phydev, [&] { return __phy_read_mmd(phydev, devad, regnum); });
}

int __phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val)
{
	if (!mmd_access_valid(devad, regnum))
		return -EINVAL;
	// This hook is tested independently of read_mmd, so a driver that supplies just one of them
	// gets the built-in path for the other direction.
	if (phydev->drv && phydev->drv->write_mmd)
		return phydev->drv->write_mmd(phydev, devad, (u16)regnum, val);
	return mmd_phy_write(phydev->mdio.bus, phydev->mdio.addr, phydev->is_c45, devad, regnum, val);
}

int phy_write_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 val)
{
	return phy_bus_locked(phydev, [&] { return __phy_write_mmd(phydev, devad, regnum, val); });
}

int __phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
	// Both halves go through the functions above, so driver hooks apply here too. The caller's
	// lock must cover the pair, or a write made between them could be lost.
	return mdio_modify_changed([&] { return __phy_read_mmd(phydev, devad, regnum); },
				   [&](u16 val) { return __phy_write_mmd(phydev, devad, regnum, val); }, mask, set);
}

int phy_modify_mmd_changed(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
	return phy_bus_locked(phydev, [&] { return __phy_modify_mmd_changed(phydev, devad, regnum, mask, set); });
}

int __phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
	int ret = __phy_modify_mmd_changed(phydev, devad, regnum, mask, set);

	return ret < 0 ? ret : 0;
}

int phy_modify_mmd(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 set)
{
	return phy_bus_locked(phydev, [&] { return __phy_modify_mmd(phydev, devad, regnum, mask, set); });
}

/* Package siblings: the address is the package base plus an offset; the driver's own MMD access is never used. */

static int phy_package_address(struct phy_device *phydev, unsigned int addr_offset)
{
	// The PHY must have joined a package first, since shared is dereferenced unchecked. Joining
	// also keeps the base below PHY_MAX_ADDR, so the subtraction below cannot wrap.
	unsigned int base = (unsigned int)phydev->shared->base_addr;

	// Comparing with the room left, instead of testing the sum, keeps a huge offset from wrapping
	// round to a valid address. With base 4, the last accepted offset is PHY_MAX_ADDR - 5.
	if (addr_offset >= PHY_MAX_ADDR - base)
		return -EIO;
	return (int)(base + addr_offset);
}

int __phy_package_read_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum)
{
	int addr = phy_package_address(phydev, addr_offset);

	if (addr < 0)
		return addr;
	if (!mmd_access_valid(devad, regnum))
		return -EINVAL;
	// The sibling is accessed in the same way as this PHY: is_c45 is taken from phydev, not looked
	// up for the target address.
	return mmd_phy_read(phydev->mdio.bus, addr, phydev->is_c45, devad, regnum);
}

int phy_package_read_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum)
{
	return phy_bus_locked(phydev, [&] { return __phy_package_read_mmd(phydev, addr_offset, devad, regnum); });
}

int __phy_package_write_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum,
			    u16 val)
{
	int addr = phy_package_address(phydev, addr_offset);

	if (addr < 0)
		return addr;
	if (!mmd_access_valid(devad, regnum))
		return -EINVAL;
	return mmd_phy_write(phydev->mdio.bus, addr, phydev->is_c45, devad, regnum, val);
}

int phy_package_write_mmd(struct phy_device *phydev, unsigned int addr_offset, int devad, u32 regnum, u16 val)
{
	return phy_bus_locked(phydev, [&] { return __phy_package_write_mmd(phydev, addr_offset, devad, regnum, val); });
}

/* Vendor register pages. */

static int __phy_read_page(struct phy_device *phydev)
{
	// The warning prints once, but the error is returned on every call.
	if (WARN_ONCE(!phydev->drv || !phydev->drv->read_page,
		      "read_page callback not available, PHY driver not loaded?\n"))
		return -EOPNOTSUPP;
	return phydev->drv->read_page(phydev);
}

static int __phy_write_page(struct phy_device *phydev, int page)
{
	if (WARN_ONCE(!phydev->drv || !phydev->drv->write_page,
		      "write_page callback not available, PHY driver not loaded?\n"))
		return -EOPNOTSUPP;
	return phydev->drv->write_page(phydev, page);
}

int phy_save_page(struct phy_device *phydev)
{
	// The lock stays held on return, even when reading the page fails. Each call must therefore be
	// paired with phy_restore_page, which releases it.
	phy_lock_mdio_bus(phydev);
	return __phy_read_page(phydev);
}

int phy_select_page(struct phy_device *phydev, int page)
{
	int ret, oldpage;

	oldpage = ret = phy_save_page(phydev);
	if (ret < 0)
		return ret;
	// A PHY already on the wanted page is spared the write.
	if (oldpage != page) {
		ret = __phy_write_page(phydev, page);
		if (ret < 0)
			return ret;
	}
	// This is the page to go back to, not the one just selected; the caller hands it to
	// phy_restore_page.
	return oldpage;
}

// The access result stands unless it succeeded and the page could not be
// put back; a failed selection (oldpage negative) is the answer itself.
int phy_restore_page(struct phy_device *phydev, int oldpage, int ret)
{
	// The old page is written back even after a failed access, and also when selection found the
	// page already right and wrote nothing.
	if (oldpage >= 0) {
		int r = __phy_write_page(phydev, oldpage);

		// The first error wins: a read of 0x1234 followed by a failed restore returns the
		// restore's error, while a failed read keeps its own.
		if (ret >= 0 && r < 0)
			ret = r;
	} else {
		ret = oldpage;
	}
	phy_unlock_mdio_bus(phydev);
	return ret;
}

int phy_read_paged(struct phy_device *phydev, int page, u32 regnum)
{
	int ret = 0, oldpage = phy_select_page(phydev, page);

	// The access is skipped if selection failed, but phy_restore_page must still run because the
	// lock is held either way.
	if (oldpage >= 0)
		ret = __phy_read(phydev, regnum);
	return phy_restore_page(phydev, oldpage, ret);
}

int phy_write_paged(struct phy_device *phydev, int page, u32 regnum, u16 val)
{
	int ret = 0, oldpage = phy_select_page(phydev, page);

	if (oldpage >= 0)
		ret = __phy_write(phydev, regnum, val);
	return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged_changed(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set)
{
	int ret = 0, oldpage = phy_select_page(phydev, page);

	// The bus lock is already held from the selection, so the unlocked form is required here.
	if (oldpage >= 0)
		ret = __phy_modify_changed(phydev, regnum, mask, set);
	return phy_restore_page(phydev, oldpage, ret);
}

int phy_modify_paged(struct phy_device *phydev, int page, u32 regnum, u16 mask, u16 set)
{
	int ret = phy_modify_paged_changed(phydev, page, regnum, mask, set);

	return ret < 0 ? ret : 0;
}

/* Polling. */

// Reads until (value & mask) == want, as phy_poll_register describes.
template <typename Read>
static int phy_poll(struct phy_device *phydev, Read &&read, u16 mask, u16 want, unsigned long sleep_us,
		    unsigned long timeout_us, const char *what)
{
	// The deadline is set before the first sleep, so that sleep counts towards the timeout.
	ktime_t deadline = ktime_get() + (ktime_t)timeout_us * NSEC_PER_USEC;
	int val;

	for (;;) {
		// Each round sleeps before reading, for between about a quarter and the whole of sleep_us:
		// 1000 gives 251 to 1000. The caller must be in a context that may sleep.
		usleep_range((sleep_us >> 2) + 1, sleep_us);
		val = read();
		// A read error ends the polling at once, without a retry. Bits of want outside mask could
		// never match.
		if (val < 0 || (val & mask) == want)
			break;
		// The task may have been delayed since the read above, so passing the deadline alone does
		// not prove that the value never appeared.
		if (ktime_after(ktime_get(), deadline)) {
			// One last read decides.
			val = read();
			if (val >= 0 && (val & mask) != want)
				val = -ETIMEDOUT;
			break;
		}
	}
	if (val < 0) {
		phydev_err(phydev, "%s failed: %d\n", what, val);
		return val;
	}
	return 0;
}

int phy_poll_register(struct phy_device *phydev, u32 regnum, u16 mask, u16 want, unsigned long sleep_us,
		      unsigned long timeout_us, const char *what)
{
	return phy_poll(phydev, [&] { return phy_read(phydev, regnum); }, mask, want, sleep_us, timeout_us, what);
}

int phy_poll_mmd_register(struct phy_device *phydev, int devad, u32 regnum, u16 mask, u16 want,
			  unsigned long sleep_us, unsigned long timeout_us, const char *what)
{
	// The bus lock is taken afresh for each read and is free during the sleeps, so other PHYs can
	// use the bus. The caller must not hold it.
	return phy_poll(phydev, [&] { return phy_read_mmd(phydev, devad, regnum); }, mask, want, sleep_us, timeout_us,
			what);
}
