// The QCA8K switch's register layer and counters. Every register access
// goes over the Ethernet management channel while the CPU port's conduit
// is up, and falls back to paged MDIO: the page (address bits 9-18)
// goes to MDIO address 0x18, the rest picks an address and a register
// pair holding the value's halves.
#include "qca8k.h"

#include <zelvo/delay.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mii_bus.h>
#include <zelvo/netdevice.h>
#include <zelvo/regmap.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>
#include <uapi/ethtool.h>

// Waits for a reply, in scheduler ticks; polls of busy bits, in seconds.
#define QCA8K_ETHERNET_TIMEOUT 1
#define QCA8K_ETHERNET_PHY_TIMEOUT 5
#define QCA8K_BUSY_WAIT_TIMEOUT 2

const struct qca8k_mib_desc qca8k_mib_table[QCA8K_MIB_COUNT] = {
	{1, 0x00, "RxBroad"},	    {1, 0x04, "RxPause"},	{1, 0x08, "RxMulti"},	  {1, 0x0c, "RxFcsErr"},
	{1, 0x10, "RxAlignErr"},    {1, 0x14, "RxRunt"},	{1, 0x18, "RxFragment"},  {1, 0x1c, "Rx64Byte"},
	{1, 0x20, "Rx128Byte"},	    {1, 0x24, "Rx256Byte"},	{1, 0x28, "Rx512Byte"},	  {1, 0x2c, "Rx1024Byte"},
	{1, 0x30, "Rx1518Byte"},    {1, 0x34, "RxMaxByte"},	{1, 0x38, "RxTooLong"},	  {2, 0x3c, "RxGoodByte"},
	{2, 0x44, "RxBadByte"},	    {1, 0x4c, "RxOverFlow"},	{1, 0x50, "Filtered"},	  {1, 0x54, "TxBroad"},
	{1, 0x58, "TxPause"},	    {1, 0x5c, "TxMulti"},	{1, 0x60, "TxUnderRun"},  {1, 0x64, "Tx64Byte"},
	{1, 0x68, "Tx128Byte"},	    {1, 0x6c, "Tx256Byte"},	{1, 0x70, "Tx512Byte"},	  {1, 0x74, "Tx1024Byte"},
	{1, 0x78, "Tx1518Byte"},    {1, 0x7c, "TxMaxByte"},	{1, 0x80, "TxOverSize"},  {2, 0x84, "TxByte"},
	{1, 0x8c, "TxCollision"},   {1, 0x90, "TxAbortCol"},	{1, 0x94, "TxMultiCol"},  {1, 0x98, "TxSingleCol"},
	{1, 0x9c, "TxExcDefer"},    {1, 0xa0, "TxDefer"},	{1, 0xa4, "TxLateCol"},	  {1, 0xa8, "RXUnicast"},
	{1, 0xac, "TXUnicast"},
};
static_assert(sizeof(qca8k_mib_table) / sizeof(qca8k_mib_table[0]) == 41);

// Counters 0-2 ride in the first 12 bytes, the rest after the header.
unsigned int qca8k_mib_frame_len(unsigned int count)
{
	unsigned int len = QCA_HDR_MGMT_HEADER_LEN;
	for (unsigned int i = 3; i < count && i < QCA8K_MIB_COUNT; i++)
		len += qca8k_mib_table[i].size * 4;
	return len;
}

void qca8k_split_addr(u32 regaddr, u16 *r1, u16 *r2, u16 *page)
{
	*r1 = (regaddr >> 1) & 0x1e;
	*r2 = 0x10 | ((regaddr >> 6) & 0x7);
	*page = (regaddr >> 9) & 0x3ff;
}

int qca8k_set_page(struct qca8k_priv *priv, u16 page)
{
	struct mii_bus *bus = priv->bus;
	if (page == priv->mdio_cache_page)
		return 0;
	int ret = bus->write(bus, QCA8K_MDIO_PAGE_ADDR, 0, page);
	if (ret < 0) {
		dev_err_ratelimited(&bus->dev, "failed to set qca8k page\n");
		return ret;
	}
	priv->mdio_cache_page = page;
	usleep_range(1000, 2000);
	return 0;
}

// One half of a register: the high half lands shifted into bits 16-31.
static int qca8k_mii_read_half(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val, bool hi)
{
	int ret = bus->read(bus, phy_id, (int)regnum);
	if (ret < 0) {
		*val = 0;
		dev_err_ratelimited(&bus->dev, "failed to read qca8k 32bit %s register\n", hi ? "hi" : "lo");
		return ret;
	}
	*val = ((u32)ret & 0xffff) << (hi ? 16 : 0);
	return 0;
}

int qca8k_mii_read_lo(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val)
{
	return qca8k_mii_read_half(bus, phy_id, regnum, val, false);
}

int qca8k_mii_read_hi(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val)
{
	return qca8k_mii_read_half(bus, phy_id, regnum, val, true);
}

int qca8k_mii_read32(struct mii_bus *bus, int phy_id, u32 regnum, u32 *val)
{
	u32 lo, hi;
	int ret = qca8k_mii_read_lo(bus, phy_id, regnum, &lo);
	if (!ret)
		ret = qca8k_mii_read_hi(bus, phy_id, regnum + 1, &hi);
	*val = ret ? 0 : lo | hi;
	return ret;
}

static int qca8k_mii_write_half(struct mii_bus *bus, int phy_id, u32 regnum, u32 val, bool hi)
{
	int ret = bus->write(bus, phy_id, (int)regnum, (u16)(hi ? val >> 16 : val & 0xffff));
	if (ret < 0)
		dev_err_ratelimited(&bus->dev, "failed to write qca8k 32bit %s register\n", hi ? "hi" : "lo");
	return ret < 0 ? ret : 0;
}

int qca8k_mii_write_lo(struct mii_bus *bus, int phy_id, u32 regnum, u32 val)
{
	return qca8k_mii_write_half(bus, phy_id, regnum, val, false);
}

int qca8k_mii_write_hi(struct mii_bus *bus, int phy_id, u32 regnum, u32 val)
{
	return qca8k_mii_write_half(bus, phy_id, regnum, val, true);
}

static int qca8k_mii_write32(struct mii_bus *bus, int phy_id, u32 regnum, u32 val)
{
	int ret = qca8k_mii_write_lo(bus, phy_id, regnum, val);
	return ret ? ret : qca8k_mii_write_hi(bus, phy_id, regnum + 1, val);
}

struct sk_buff *qca8k_alloc_mdio_header(int cmd, u32 reg, const u32 *val, int priority, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(QCA_HDR_MGMT_FRAME_LEN, GFP_KERNEL);
	if (!skb)
		return nullptr;
	auto *f = (struct qca_mgmt_frame *)skb_put_zero(skb, QCA_HDR_MGMT_FRAME_LEN);
	u32 command = (reg & QCA_CMD_ADDR_MASK) | qca8k_len_code(len) << QCA_CMD_LEN_SHIFT |
		      (u32)cmd << QCA_CMD_CMD_SHIFT | QCA_HDR_MGMT_CHECK_CODE << QCA_CMD_CHECK_SHIFT;
	put_unaligned_le32(command, &f->hdr.command);
	if (cmd == QCA_HDR_MGMT_CMD_WRITE && val) {
		put_unaligned_le32(val[0], &f->hdr.mdio_data);
		for (unsigned int i = 1; i * 4 < len && i <= 7; i++)
			put_unaligned_le32(val[i], &f->data[i - 1]);
	}
	put_unaligned_be16((u16)(QCA_HDR_MGMT_BASE | (u32)priority << QCA_HDR_PRIO_SHIFT), &f->hdr.hdr);
	return skb;
}

static void qca8k_mdio_header_fill_seq_num(struct sk_buff *skb, u32 seq)
{
	put_unaligned_le32(seq, &((struct qca_mgmt_frame *)skb->data)->hdr.seq);
}

// Sends skb (owned) on the management master and waits for its reply:
// 0, -ETIMEDOUT, or -EINVAL when the reply was no acknowledgement. The
// caller holds the management mutex and has checked the master.
static int qca8k_mgmt_exchange(struct qca8k_priv *priv, struct sk_buff *skb, unsigned long timeout)
{
	struct qca8k_mgmt_eth_data *mgmt = &priv->mgmt_eth_data;
	skb->dev = priv->mgmt_master;
	reinit_completion(&mgmt->rw_done);
	mgmt->seq++;
	qca8k_mdio_header_fill_seq_num(skb, mgmt->seq);
	mgmt->ack = false;
	dev_queue_xmit(skb);
	if (!wait_for_completion_timeout(&mgmt->rw_done, timeout))
		return -ETIMEDOUT;
	return mgmt->ack ? 0 : -EINVAL;
}

// One register frame exchange; a read copies the reply's words to val.
static int qca8k_eth_access(struct qca8k_priv *priv, int cmd, u32 reg, u32 *val, int len)
{
	struct qca8k_mgmt_eth_data *mgmt = &priv->mgmt_eth_data;
	if (len <= 0 || len > QCA_HDR_MGMT_DATA_LEN)
		return -EINVAL;
	struct sk_buff *skb = qca8k_alloc_mdio_header(cmd, reg, val, QCA8K_PRIO_REG, (unsigned)len);
	if (!skb)
		return -ENOMEM;
	mutex_lock(&mgmt->mutex);
	if (!priv->mgmt_master) {
		mutex_unlock(&mgmt->mutex);
		kfree_skb(skb);
		return -EINVAL;
	}
	int ret = qca8k_mgmt_exchange(priv, skb, QCA8K_ETHERNET_TIMEOUT);
	if (!ret && cmd == QCA_HDR_MGMT_CMD_READ)
		memcpy(val, mgmt->data, (size_t)len);
	mutex_unlock(&mgmt->mutex);
	return ret;
}

int qca8k_read_eth(struct qca8k_priv *priv, u32 reg, u32 *val, int len)
{
	return qca8k_eth_access(priv, QCA_HDR_MGMT_CMD_READ, reg, val, len);
}

int qca8k_write_eth(struct qca8k_priv *priv, u32 reg, const u32 *val, int len)
{
	// A write only reads val.
	return qca8k_eth_access(priv, QCA_HDR_MGMT_CMD_WRITE, reg, const_cast<u32 *>(val), len);
}

// skb->data holds the whole reply from its first byte: the 14-byte header
// (command, sequence, first word, switch header), then the data words.
void qca8k_rw_reg_ack_handler(struct dsa_switch *ds, struct sk_buff *skb)
{
	struct qca8k_priv *priv = (struct qca8k_priv *)ds->priv;
	struct qca8k_mgmt_eth_data *mgmt = &priv->mgmt_eth_data;
	const u8 *frame = skb->data;
	bool ack = false;

	// A frame that cannot hold its own header answers nothing, but still
	// ends the wait: the waiter learns at once that the access failed.
	if (skb->len >= QCA_HDR_MGMT_HEADER_LEN) {
		u32 command = get_unaligned_le32(frame);
		u32 bytes = qca8k_len_bytes((command >> QCA_CMD_LEN_SHIFT) & QCA_CMD_LEN_MASK);
		// Words after the first, whole words (an odd code from the wire counts its last word).
		u32 extra = bytes > 4 ? (bytes - 4 + 3) & ~3u : 0;
		if (extra > QCA_HDR_MGMT_DATA_LEN - 4)
			extra = QCA_HDR_MGMT_DATA_LEN - 4;
		bool read = ((command >> QCA_CMD_CMD_SHIFT) & 1) == QCA_HDR_MGMT_CMD_READ;
		// A read reply too short for its length is no acknowledgement.
		bool whole = !read || skb->len >= QCA_HDR_MGMT_HEADER_LEN + extra;
		if (whole && get_unaligned_le32(frame + 4) == mgmt->seq) {
			ack = true;
			if (read) {
				mgmt->data[0] = get_unaligned_le32(frame + 8);
				for (u32 i = 0; i * 4 < extra; i++)
					mgmt->data[1 + i] = get_unaligned_le32(frame + QCA_HDR_MGMT_HEADER_LEN + 4 * i);
			}
		}
	}
	mgmt->ack = ack;
	complete(&mgmt->rw_done);
}

// The paged MDIO path of one register; the caller holds no bus lock.
static int qca8k_mdio_access(struct qca8k_priv *priv, u32 reg, u32 *val, bool write)
{
	u16 r1, r2, page;
	qca8k_split_addr(reg, &r1, &r2, &page);
	mutex_lock(&priv->bus->mdio_lock);
	int ret = qca8k_set_page(priv, page);
	if (!ret)
		ret = write ? qca8k_mii_write32(priv->bus, r2, r1, *val) : qca8k_mii_read32(priv->bus, r2, r1, val);
	mutex_unlock(&priv->bus->mdio_lock);
	return ret;
}

int qca8k_bulk_read(void *ctx, const void *reg_buf, size_t reg_len, void *val_buf, size_t val_len)
{
	auto *priv = (struct qca8k_priv *)ctx;
	u16 reg16;
	u32 words[QCA_HDR_MGMT_DATA_LEN / 4];
	(void)reg_len;
	// The map's buffers are byte buffers in the host's order: no alignment.
	memcpy(&reg16, reg_buf, 2);
	u32 reg = reg16;
	if (val_len > sizeof(words) || val_len % 4)
		return -EINVAL;
	if (priv->mgmt_master && !qca8k_read_eth(priv, reg, words, (int)val_len)) {
		memcpy(val_buf, words, val_len);
		return 0;
	}
	for (size_t i = 0; i < val_len / 4; i++) {
		int ret = qca8k_mdio_access(priv, reg + 4 * (u32)i, &words[i], false);
		if (ret < 0)
			return ret;
		memcpy((u8 *)val_buf + 4 * i, &words[i], 4);
	}
	return 0;
}

int qca8k_bulk_write(void *ctx, const void *data, size_t bytes)
{
	auto *priv = (struct qca8k_priv *)ctx;
	if (bytes < 2 + 4)
		return -EINVAL;
	u16 reg16;
	memcpy(&reg16, data, 2);
	u32 reg = reg16;
	const u8 *val = (const u8 *)data + 2;
	size_t len = bytes - 2;
	u32 words[QCA_HDR_MGMT_DATA_LEN / 4];
	// The values follow a 2-byte address: copy them to aligned words.
	if (len <= sizeof(words)) {
		memcpy(words, val, len);
		if (priv->mgmt_master && !qca8k_write_eth(priv, reg, words, (int)len))
			return 0;
	}
	for (size_t i = 0; i < len / 4; i++) {
		u32 v;
		memcpy(&v, val + 4 * i, 4);
		int ret = qca8k_mdio_access(priv, reg + 4 * (u32)i, &v, true);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int qca8k_regmap_update_bits(void *ctx, unsigned int reg, unsigned int mask, unsigned int write_val)
{
	auto *priv = (struct qca8k_priv *)ctx;
	u32 val;
	if (priv->mgmt_master && !qca8k_read_eth(priv, reg, &val, 4)) {
		val = (val & ~mask) | (write_val & mask);
		if (!qca8k_write_eth(priv, reg, &val, 4))
			return 0;
	}
	u16 r1, r2, page;
	qca8k_split_addr(reg, &r1, &r2, &page);
	mutex_lock(&priv->bus->mdio_lock);
	int ret = qca8k_set_page(priv, page);
	if (!ret)
		ret = qca8k_mii_read32(priv->bus, r2, r1, &val);
	if (!ret) {
		val = (val & ~mask) | (write_val & mask);
		ret = qca8k_mii_write32(priv->bus, r2, r1, val);
	}
	mutex_unlock(&priv->bus->mdio_lock);
	return ret;
}

static const struct regmap_range qca8k_readable_ranges[] = {
	{0x0000, 0x00e4}, {0x0100, 0x0168}, {0x0200, 0x0270}, {0x0400, 0x0454}, {0x0600, 0x0718},
	{0x0800, 0x0b70}, {0x0c00, 0x0c80}, {0x0e00, 0x0e98}, {0x1000, 0x10ac}, {0x1100, 0x11ac},
	{0x1200, 0x12ac}, {0x1300, 0x13ac}, {0x1400, 0x14ac}, {0x1500, 0x15ac}, {0x1600, 0x16ac},
};

static const struct regmap_access_table qca8k_readable_table = {
	.yes_ranges = qca8k_readable_ranges,
	.n_yes_ranges = sizeof(qca8k_readable_ranges) / sizeof(qca8k_readable_ranges[0]),
};

const struct regmap_config qca8k_regmap_config = {
	.reg_bits = 16,
	.reg_stride = 4,
	.val_bits = 32,
	// The driver serialises its own sequences.
	.disable_locking = true,
	.reg_update_bits = qca8k_regmap_update_bits,
	.read = qca8k_bulk_read,
	.write = qca8k_bulk_write,
	.max_raw_read = QCA_HDR_MGMT_DATA_LEN,
	.max_raw_write = QCA_HDR_MGMT_DATA_LEN,
	.max_register = QCA8K_MAX_REGISTER,
	.rd_table = &qca8k_readable_table,
	.cache_type = REGCACHE_NONE,
};

int qca8k_read(struct qca8k_priv *priv, u32 reg, u32 *val)
{
	unsigned int v = 0;
	int ret = regmap_read(priv->regmap, reg, &v);
	*val = v;
	return ret;
}

int qca8k_write(struct qca8k_priv *priv, u32 reg, u32 val) { return regmap_write(priv->regmap, reg, val); }

int qca8k_rmw(struct qca8k_priv *priv, u32 reg, u32 mask, u32 write_val)
{
	return regmap_update_bits_base(priv->regmap, reg, mask, write_val, nullptr, false, false);
}

int qca8k_busy_wait(struct qca8k_priv *priv, u32 reg, u32 mask)
{
	unsigned long deadline = jiffies + QCA8K_BUSY_WAIT_TIMEOUT * HZ;
	u32 val;
	for (;;) {
		bool late = !time_before(jiffies, deadline);
		int ret = qca8k_read(priv, reg, &val);
		if (ret)
			return ret;
		if (!(val & mask))
			return 0;
		if (late)
			return -ETIMEDOUT;
	}
}

// Polls the high half of the MDIO master's control until BUSY clears;
// the caller holds the bus lock and page 0 is selected.
static int qca8k_mdio_busy_wait(struct mii_bus *bus, u32 reg, u32 mask)
{
	u16 r1, r2, page;
	unsigned long deadline = jiffies + QCA8K_BUSY_WAIT_TIMEOUT * HZ;
	u32 val;
	qca8k_split_addr(reg, &r1, &r2, &page);
	for (;;) {
		bool late = !time_before(jiffies, deadline);
		int ret = qca8k_mii_read_hi(bus, r2, r1 + 1, &val);
		if (ret)
			return ret;
		if (!(val & mask))
			return 0;
		if (late)
			return -ETIMEDOUT;
	}
}

static u32 qca8k_mdio_command(bool read, int phy, int regnum, u16 data)
{
	u32 val = QCA8K_MDIO_MASTER_BUSY | QCA8K_MDIO_MASTER_EN | ((u32)phy & 0x1f) << 21 | ((u32)regnum & 0x1f) << 16;
	return read ? val | QCA8K_MDIO_MASTER_READ : val | data;
}

// One command frame, then copies of read frame until BUSY clears.
static int qca8k_phy_eth_busy_wait(struct qca8k_priv *priv, struct sk_buff *read_skb, u32 *val)
{
	struct sk_buff *skb = skb_copy(read_skb, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	int ret = qca8k_mgmt_exchange(priv, skb, QCA8K_ETHERNET_PHY_TIMEOUT);
	if (ret)
		return ret;
	*val = priv->mgmt_eth_data.data[0];
	return 0;
}

int qca8k_phy_eth_command(struct qca8k_priv *priv, bool read, int phy, int regnum, u16 data)
{
	struct qca8k_mgmt_eth_data *mgmt = &priv->mgmt_eth_data;
	struct sk_buff *write_skb, *clear_skb, *read_skb;
	u32 write_val = qca8k_mdio_command(read, phy, regnum, data), clear_val = 0, val = 0;
	int ret;

	if (regnum >= QCA8K_MDIO_MASTER_MAX_REG)
		return -EINVAL;
	write_skb = qca8k_alloc_mdio_header(QCA_HDR_MGMT_CMD_WRITE, QCA8K_MDIO_MASTER_CTRL, &write_val,
					    QCA8K_PRIO_PHY, 4);
	clear_skb = qca8k_alloc_mdio_header(QCA_HDR_MGMT_CMD_WRITE, QCA8K_MDIO_MASTER_CTRL, &clear_val,
					    QCA8K_PRIO_PHY, 4);
	read_skb = qca8k_alloc_mdio_header(QCA_HDR_MGMT_CMD_READ, QCA8K_MDIO_MASTER_CTRL, nullptr, QCA8K_PRIO_PHY, 4);
	if (!write_skb || !clear_skb || !read_skb) {
		kfree_skb(write_skb);
		kfree_skb(clear_skb);
		kfree_skb(read_skb);
		return -ENOMEM;
	}

	// No MDIO command may interleave with the exchange.
	mutex_lock(&priv->bus->mdio_lock);
	mutex_lock(&mgmt->mutex);
	if (!priv->mgmt_master) {
		mutex_unlock(&mgmt->mutex);
		mutex_unlock(&priv->bus->mdio_lock);
		kfree_skb(write_skb);
		kfree_skb(clear_skb);
		kfree_skb(read_skb);
		return -EINVAL;
	}

	ret = qca8k_mgmt_exchange(priv, write_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
	if (ret) {
		kfree_skb(read_skb);
		goto clear;
	}

	{
		unsigned long deadline = jiffies + QCA8K_BUSY_WAIT_TIMEOUT * HZ;
		for (;;) {
			bool late = !time_before(jiffies, deadline);
			ret = qca8k_phy_eth_busy_wait(priv, read_skb, &val);
			if (ret || !(val & QCA8K_MDIO_MASTER_BUSY))
				break;
			if (late) {
				ret = -ETIMEDOUT;
				break;
			}
		}
	}
	if (ret) {
		kfree_skb(read_skb);
		goto clear;
	}
	if (read) {
		ret = qca8k_mgmt_exchange(priv, read_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
		if (!ret)
			ret = (int)(mgmt->data[0] & 0xffff);
	} else {
		kfree_skb(read_skb);
	}

clear:
	(void)qca8k_mgmt_exchange(priv, clear_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
	mutex_unlock(&mgmt->mutex);
	mutex_unlock(&priv->bus->mdio_lock);
	return ret;
}

static int qca8k_mdio_phy_write(struct qca8k_priv *priv, int phy, int regnum, u16 data)
{
	struct mii_bus *bus = priv->bus;
	u16 r1, r2, page;
	u32 val = qca8k_mdio_command(false, phy, regnum, data);
	int ret;

	qca8k_split_addr(QCA8K_MDIO_MASTER_CTRL, &r1, &r2, &page);
	mutex_lock(&bus->mdio_lock);
	ret = qca8k_set_page(priv, page);
	if (ret)
		goto out;
	ret = qca8k_mii_write32(bus, r2, r1, val);
	if (!ret)
		ret = qca8k_mdio_busy_wait(bus, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_BUSY);
	// The master stays enabled only for the command.
	qca8k_mii_write_hi(bus, r2, r1 + 1, 0);
out:
	mutex_unlock(&bus->mdio_lock);
	return ret;
}

static int qca8k_mdio_phy_read(struct qca8k_priv *priv, int phy, int regnum)
{
	struct mii_bus *bus = priv->bus;
	u16 r1, r2, page;
	u32 val = qca8k_mdio_command(true, phy, regnum, 0);
	int ret;

	qca8k_split_addr(QCA8K_MDIO_MASTER_CTRL, &r1, &r2, &page);
	mutex_lock(&bus->mdio_lock);
	ret = qca8k_set_page(priv, page);
	if (ret)
		goto out;
	ret = qca8k_mii_write_hi(bus, r2, r1 + 1, val);
	if (!ret)
		ret = qca8k_mdio_busy_wait(bus, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_BUSY);
	if (!ret)
		ret = qca8k_mii_read_lo(bus, r2, r1, &val);
	qca8k_mii_write_hi(bus, r2, r1 + 1, 0);
out:
	mutex_unlock(&bus->mdio_lock);
	return ret < 0 ? ret : (int)(val & 0xffff);
}

int qca8k_internal_mdio_write(struct mii_bus *user_bus, int phy, int regnum, u16 data)
{
	auto *priv = (struct qca8k_priv *)user_bus->priv;
	if (regnum >= QCA8K_MDIO_MASTER_MAX_REG)
		return -EINVAL;
	int ret = qca8k_phy_eth_command(priv, false, phy, regnum, data);
	if (!ret)
		return 0;
	return qca8k_mdio_phy_write(priv, phy, regnum, data);
}

int qca8k_internal_mdio_read(struct mii_bus *user_bus, int phy, int regnum)
{
	auto *priv = (struct qca8k_priv *)user_bus->priv;
	if (regnum >= QCA8K_MDIO_MASTER_MAX_REG)
		return 0xffff;
	int ret = qca8k_phy_eth_command(priv, true, phy, regnum, 0);
	if (ret >= 0)
		return ret;
	ret = qca8k_mdio_phy_read(priv, phy, regnum);
	return ret < 0 ? 0xffff : ret;
}

int qca8k_legacy_mdio_write(struct mii_bus *user_bus, int port, int regnum, u16 data)
{
	return qca8k_internal_mdio_write(user_bus, (port - 1) & 0x1f, regnum, data);
}

int qca8k_legacy_mdio_read(struct mii_bus *user_bus, int port, int regnum)
{
	return qca8k_internal_mdio_read(user_bus, (port - 1) & 0x1f, regnum);
}

// Counters.

int qca8k_mib_init(struct qca8k_priv *priv)
{
	mutex_lock(&priv->reg_mutex);
	int ret = qca8k_rmw(priv, QCA8K_REG_MIB, QCA8K_MIB_FUNC_MASK | QCA8K_MIB_BUSY, QCA8K_MIB_FLUSH | QCA8K_MIB_BUSY);
	if (!ret)
		ret = qca8k_busy_wait(priv, QCA8K_REG_MIB, QCA8K_MIB_BUSY);
	if (!ret)
		ret = qca8k_rmw(priv, QCA8K_REG_MIB, QCA8K_MIB_CPU_KEEP, QCA8K_MIB_CPU_KEEP);
	if (!ret)
		ret = qca8k_write(priv, QCA8K_REG_MODULE_EN, QCA8K_MODULE_EN_MIB);
	mutex_unlock(&priv->reg_mutex);
	return ret;
}

void qca8k_get_strings(struct dsa_switch *ds, int port, u32 stringset, u8 *data)
{
	auto *priv = (struct qca8k_priv *)ds->priv;
	(void)port;
	if (stringset != ETH_SS_STATS)
		return;
	for (unsigned int i = 0; i < priv->info->mib_count; i++) {
		memset(data + i * ETH_GSTRING_LEN, 0, ETH_GSTRING_LEN);
		strscpy((char *)data + i * ETH_GSTRING_LEN, qca8k_mib_table[i].name, ETH_GSTRING_LEN);
	}
}

int qca8k_get_sset_count(struct dsa_switch *ds, int port, int sset)
{
	auto *priv = (struct qca8k_priv *)ds->priv;
	(void)port;
	return sset == ETH_SS_STATS ? priv->info->mib_count : 0;
}

void qca8k_get_ethtool_stats(struct dsa_switch *ds, int port, u64 *data)
{
	auto *priv = (struct qca8k_priv *)ds->priv;
	if (priv->mgmt_master && priv->info->ops && priv->info->ops->autocast_mib &&
	    priv->info->ops->autocast_mib(ds, port, data) > 0)
		return;
	for (unsigned int i = 0; i < priv->info->mib_count; i++) {
		const struct qca8k_mib_desc *mib = &qca8k_mib_table[i];
		u32 reg = QCA8K_MIB_BLOCK(port) + mib->offset, lo, hi = 0;
		if (qca8k_read(priv, reg, &lo))
			continue;
		if (mib->size == 2 && qca8k_read(priv, reg + 4, &hi))
			continue;
		data[i] = (u64)hi << 32 | lo;
	}
}

int qca8k_get_ethtool_stats_eth(struct dsa_switch *ds, int port, u64 *data)
{
	auto *priv = (struct qca8k_priv *)ds->priv;
	struct qca8k_mib_eth_data *mib = &priv->mib_eth_data;
	unsigned long flags;
	int ret;

	mutex_lock(&mib->mutex);
	reinit_completion(&mib->rw_done);
	spin_lock_irqsave(&mib->lock, flags);
	mib->req_port = (u8)port;
	mib->data = data;
	refcount_set(&mib->port_parsed, QCA8K_NUM_PORTS);
	spin_unlock_irqrestore(&mib->lock, flags);

	mutex_lock(&priv->reg_mutex);
	ret = qca8k_rmw(priv, QCA8K_REG_MIB, QCA8K_MIB_FUNC_MASK | QCA8K_MIB_BUSY, QCA8K_MIB_CAST | QCA8K_MIB_BUSY);
	mutex_unlock(&priv->reg_mutex);
	if (!ret)
		ret = (int)wait_for_completion_timeout(&mib->rw_done, QCA8K_ETHERNET_PHY_TIMEOUT);

	// A frame arriving later must not write into the caller's array.
	spin_lock_irqsave(&mib->lock, flags);
	mib->data = nullptr;
	spin_unlock_irqrestore(&mib->lock, flags);
	mutex_unlock(&mib->mutex);
	return ret;
}

// skb->data holds the whole frame from its first byte: counters 0-2, the
// switch header (source port in bits 0-2), then the other counters.
void qca8k_mib_autocast_handler(struct dsa_switch *ds, struct sk_buff *skb)
{
	auto *priv = (struct qca8k_priv *)ds->priv;
	struct qca8k_mib_eth_data *mib = &priv->mib_eth_data;
	unsigned int count = priv->info->mib_count;
	const u8 *frame = skb->data;
	unsigned long flags;

	spin_lock_irqsave(&mib->lock, flags);
	// No collection waits: nothing to store, nothing to count.
	if (!mib->data)
		goto out;
	if (skb->len >= qca8k_mib_frame_len(count) &&
	    (get_unaligned_be16(frame + 12) & QCA_HDR_SOURCE_PORT_MASK) == mib->req_port) {
		const u8 *p = frame;
		for (unsigned int i = 0; i < count; i++) {
			const struct qca8k_mib_desc *d = &qca8k_mib_table[i];
			if (i == 3)
				p = frame + QCA_HDR_MGMT_HEADER_LEN;
			u64 v = get_unaligned_le32(p);
			if (d->size == 2)
				v |= (u64)get_unaligned_le32(p + 4) << 32;
			mib->data[i] = v;
			p += d->size * 4;
		}
	}
	if (refcount_dec_and_test(&mib->port_parsed))
		complete(&mib->rw_done);
out:
	spin_unlock_irqrestore(&mib->lock, flags);
}
