// The MDIO blocks of the eTSEC and QUICC Engine UCC Ethernet controllers:
// clause-22 cycles through the MII management registers, the bus reset,
// the TBI PHY address of the controller from the node's "tbi-phy" child,
// a UCC made MII management master once per system, and the bus
// registered with the PHYs of its device-tree node.
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/delay.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/mii_bus.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_device.h>
#include <zelvo/of_mdio.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/timekeeping.h>
#include <soc/fsl/qe/qe.h>

/* The MII management registers (32-bit big-endian). */
struct fsl_pq_mii {
	u32 miimcfg;
	u32 miimcom;
	u32 miimadd;
	u32 miimcon;
	u32 miimstat;
	u32 miimind;
};
static_assert(sizeof(struct fsl_pq_mii) == 0x18 && offsetof(struct fsl_pq_mii, miimind) == 0x14);

#define MIIMCFG_INIT_VALUE 0x00000007
#define MIIMCFG_RESET 0x80000000
#define MIIMCOM_READ_CYCLE 0x00000001
#define MIIMIND_BUSY 0x00000001
#define MIIMIND_NOTVALID 0x00000004
// Polls of the indicators before a cycle counts as lost.
#define MII_TIMEOUT_POLLS 1000

struct fsl_pq_mdio_priv {
	void *map;
	struct fsl_pq_mii *regs;
};
static_assert(sizeof(struct fsl_pq_mdio_priv) == 8);

struct fsl_pq_mdio_data {
	/* Where the MII registers start in the mapped window. */
	unsigned int mii_offset;
	/* The TBI PHY address register, given the window; null: there is none. */
	u32 *(*get_tbipa)(void *p);
	/* Makes a UCC the MII management master; null: not a QUICC Engine bus. */
	void (*ucc_configure)(phys_addr_t start, phys_addr_t end);
};

// 0 once none of the bits in mask is set, else -ETIMEDOUT after the last poll.
static int fsl_pq_mdio_wait(struct fsl_pq_mii *regs, u32 mask)
{
	for (int i = 0; i < MII_TIMEOUT_POLLS; i++) {
		if (!(in_be32(&regs->miimind) & mask))
			return 0;
		if (i + 1 < MII_TIMEOUT_POLLS)
			udelay(1);
	}
	return -ETIMEDOUT;
}

static int fsl_pq_mdio_write(struct mii_bus *bus, int mii_id, int regnum, u16 value)
{
	struct fsl_pq_mdio_priv *priv = (struct fsl_pq_mdio_priv *)bus->priv;
	struct fsl_pq_mii *regs = priv->regs;

	out_be32(&regs->miimadd, ((u32)mii_id << 8) | (u32)regnum);
	// Writing the data starts the cycle.
	out_be32(&regs->miimcon, value);
	return fsl_pq_mdio_wait(regs, MIIMIND_BUSY);
}

static int fsl_pq_mdio_read(struct mii_bus *bus, int mii_id, int regnum)
{
	struct fsl_pq_mdio_priv *priv = (struct fsl_pq_mdio_priv *)bus->priv;
	struct fsl_pq_mii *regs = priv->regs;
	int ret;

	out_be32(&regs->miimadd, ((u32)mii_id << 8) | (u32)regnum);
	// A rising read bit starts the cycle.
	out_be32(&regs->miimcom, 0);
	out_be32(&regs->miimcom, MIIMCOM_READ_CYCLE);
	ret = fsl_pq_mdio_wait(regs, MIIMIND_NOTVALID | MIIMIND_BUSY);
	if (ret)
		return ret;
	return (int)(in_be32(&regs->miimstat) & 0xffff);
}

static int fsl_pq_mdio_reset(struct mii_bus *bus)
{
	struct fsl_pq_mdio_priv *priv = (struct fsl_pq_mdio_priv *)bus->priv;
	struct fsl_pq_mii *regs = priv->regs;
	int ret;

	mutex_lock(&bus->mdio_lock);
	out_be32(&regs->miimcfg, MIIMCFG_RESET);
	out_be32(&regs->miimcfg, MIIMCFG_INIT_VALUE);
	ret = fsl_pq_mdio_wait(regs, MIIMIND_BUSY);
	mutex_unlock(&bus->mdio_lock);
	if (ret) {
		dev_err(&bus->dev, "timeout waiting for MII bus\n");
		return -EBUSY;
	}
	return 0;
}

/* The TBI PHY address register, by block. */

// The MII block of an eTSEC starts 0x520 into the controller, whose TBIPA is at 0x30.
static u32 *get_gfar_tbipa_from_mdio(void *p) { return (u32 *)((char *)p - 0x4f0); }
static u32 *get_gfar_tbipa_from_mii(void *p) { return (u32 *)((char *)p + 0x30); }
static u32 *get_etsec_tbipa(void *p) { return (u32 *)p; }
static u32 *get_ucc_tbipa(void *p) { return (u32 *)((char *)p + 0x34); }

// A UCC whose registers hold this bus becomes the MII management master:
// one per system, the first one that takes.
static void ucc_configure(phys_addr_t start, phys_addr_t end)
{
	static bool found_mii_master;
	struct device_node *np = nullptr;

	if (found_mii_master)
		return;
	while ((np = of_find_compatible_node(np, nullptr, "ucc_geth"))) {
		struct resource res;
		const __be32 *iprop;
		u32 id;

		if (of_address_to_resource(np, 0, &res) < 0)
			continue;
		if (start < res.start || end > res.end)
			continue;
		iprop = (const __be32 *)of_get_property(np, "cell-index", nullptr);
		if (!iprop)
			iprop = (const __be32 *)of_get_property(np, "device-id", nullptr);
		if (!iprop)
			continue;
		// The nodes count UCCs from 1.
		id = be32_to_cpu(*iprop);
		if (ucc_set_qe_mux_mii_mng(id - 1) < 0)
			continue;
		found_mii_master = true;
	}
}

static const struct fsl_pq_mdio_data gfar_mdio_data = {0, get_gfar_tbipa_from_mdio, nullptr};
static const struct fsl_pq_mdio_data gfar_mii_data = {0x520, get_gfar_tbipa_from_mii, nullptr};
static const struct fsl_pq_mdio_data etsec2_data = {0x520, get_etsec_tbipa, nullptr};
static const struct fsl_pq_mdio_data ucc_data = {0, get_ucc_tbipa, ucc_configure};
static const struct fsl_pq_mdio_data fman_data = {0, nullptr, nullptr};

static const struct of_device_id fsl_pq_mdio_match[] = {
	{.name = "", .type = "", .compatible = "fsl,gianfar-tbi", .data = &gfar_mdio_data},
	{.name = "", .type = "", .compatible = "fsl,gianfar-mdio", .data = &gfar_mdio_data},
	{.name = "", .type = "mdio", .compatible = "gianfar", .data = &gfar_mii_data},
	{.name = "", .type = "", .compatible = "fsl,etsec2-tbi", .data = &etsec2_data},
	{.name = "", .type = "", .compatible = "fsl,etsec2-mdio", .data = &etsec2_data},
	{.name = "", .type = "", .compatible = "fsl,ucc-mdio", .data = &ucc_data},
	{.name = "", .type = "mdio", .compatible = "ucc_geth_phy", .data = &ucc_data},
	{.name = "", .type = "", .compatible = "fsl,fman-mdio", .data = &fman_data},
	{},
};
static_assert(ARRAY_SIZE(fsl_pq_mdio_match) == 8 + 1);

// Writes the TBI PHY address: into the node's second range when it has
// one, else into the register the block's layout puts near the window,
// which must lie inside it.
static void set_tbipa(u32 tbipa_val, struct platform_device *pdev, u32 *(*get_tbipa)(void *), void *reg_map,
		      const struct resource *reg_res)
{
	u32 *tbipa = (u32 *)of_iomap(pdev->dev.of_node, 1);

	if (tbipa) {
		out_be32(tbipa, tbipa_val);
		iounmap(tbipa);
		return;
	}
	tbipa = get_tbipa(reg_map);
	if ((char *)tbipa > (char *)reg_map + resource_size(reg_res) - 4) {
		dev_err(&pdev->dev, "invalid register map (should be at least 0x%04zx to contain TBI address)\n",
			(size_t)((char *)tbipa - (char *)reg_map) + 4);
		return;
	}
	out_be32(tbipa, tbipa_val);
}

static int fsl_pq_mdio_probe(struct platform_device *pdev)
{
	const struct of_device_id *id = of_match_device(fsl_pq_mdio_match, &pdev->dev);
	struct device_node *np = pdev->dev.of_node;
	const struct fsl_pq_mdio_data *data;
	struct fsl_pq_mdio_priv *priv;
	struct mii_bus *new_bus;
	struct resource res;
	int err;

	if (!id) {
		dev_err(&pdev->dev, "Failed to match device\n");
		return -ENODEV;
	}
	data = (const struct fsl_pq_mdio_data *)id->data;

	new_bus = mdiobus_alloc_size(sizeof(*priv));
	if (!new_bus)
		return -ENOMEM;
	priv = (struct fsl_pq_mdio_priv *)new_bus->priv;
	new_bus->name = "Freescale PowerQUICC MII Bus";
	new_bus->read = fsl_pq_mdio_read;
	new_bus->write = fsl_pq_mdio_write;
	new_bus->reset = fsl_pq_mdio_reset;

	err = of_address_to_resource(np, 0, &res);
	if (err < 0) {
		dev_err(&pdev->dev, "could not obtain address information\n");
		goto error;
	}
	snprintf(new_bus->id, MII_BUS_ID_SIZE, "%pOFn@%llx", np, (unsigned long long)res.start);

	priv->map = of_iomap(np, 0);
	if (!priv->map) {
		err = -ENOMEM;
		goto error;
	}
	// The MII registers must lie inside the window.
	if (resource_size(&res) < data->mii_offset + sizeof(struct fsl_pq_mii)) {
		dev_err(&pdev->dev, "invalid register map\n");
		err = -EINVAL;
		goto error;
	}
	priv->regs = (struct fsl_pq_mii *)((char *)priv->map + data->mii_offset);
	new_bus->parent = &pdev->dev;
	platform_set_drvdata(pdev, new_bus);

	if (data->get_tbipa) {
		struct device_node *tbi;

		for_each_child_of_node(np, tbi)
			if (of_node_is_type(tbi, "tbi-phy"))
				break;
		if (tbi) {
			const __be32 *prop = (const __be32 *)of_get_property(tbi, "reg", nullptr);

			if (!prop) {
				dev_err(&pdev->dev, "missing 'reg' property in node %pOF\n", tbi);
				of_node_put(tbi);
				err = -EBUSY;
				goto error;
			}
			set_tbipa(be32_to_cpu(*prop), pdev, data->get_tbipa, priv->map, &res);
			of_node_put(tbi);
		}
	}
	if (data->ucc_configure)
		data->ucc_configure(res.start, res.end);

	err = of_mdiobus_register(new_bus, np);
	if (err) {
		dev_err(&pdev->dev, "cannot register %s as MDIO bus\n", new_bus->name);
		goto error;
	}
	return 0;

error:
	platform_set_drvdata(pdev, nullptr);
	iounmap(priv->map);
	mdiobus_free(new_bus);
	return err;
}

static void fsl_pq_mdio_remove(struct platform_device *pdev)
{
	struct mii_bus *bus = (struct mii_bus *)platform_get_drvdata(pdev);
	struct fsl_pq_mdio_priv *priv = (struct fsl_pq_mdio_priv *)bus->priv;

	mdiobus_unregister(bus);
	iounmap(priv->map);
	mdiobus_free(bus);
}

static struct platform_driver fsl_pq_mdio_driver;

int fsl_pq_mdio_driver_init(void)
{
	fsl_pq_mdio_driver.probe = fsl_pq_mdio_probe;
	fsl_pq_mdio_driver.remove_void = fsl_pq_mdio_remove;
	fsl_pq_mdio_driver.driver.name = "fsl-pq_mdio";
	fsl_pq_mdio_driver.driver.of_match_table = fsl_pq_mdio_match;
	return platform_driver_register(&fsl_pq_mdio_driver);
}
device_initcall(fsl_pq_mdio_driver_init);
