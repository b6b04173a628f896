// The QCA8K switch model and its management-frame responder (see qca8k.h).
// Standard headers and the PHY model first: they must precede the kernel's.
#include "support/fake_netdev.h"
#include "sim/qca8k.h"

#include <algorithm>
#include <cstring>
#include "support/kboot.h"

#include <zelvo/sprintf.h>
#include <zelvo/string.h>

#include <net/dsa.h>
#include <zelvo/mii_bus.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>

namespace {

// The bus and transmit callbacks are static and carry no model pointer, so they look their object
// up here. Constructors add the entry and destructors remove it.
std::map<struct mii_bus *, qca8k_model *> models;
std::map<struct net_device *, qca8k_mgmt_responder *> responders;

constexpr u32 MIB_REG = 0x034, MDIO_MASTER = 0x03c;
constexpr u32 MIB_BUSY = 1u << 17, MDIO_BUSY = 1u << 31;

// The counter table's sizes (1 or 2 words), in order.
constexpr unsigned int mib_size[41] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1,
				       1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1};
// Gives a counter's byte offset in a port's block. Counters 0 to 14 take one word and 15 takes
// two, so counter 16 starts at 60 + 8 = 68.
unsigned int mib_offset(unsigned int c)
{
	unsigned int off = 0;
	for (unsigned int i = 0; i < c; i++)
		off += mib_size[i] * 4;
	return off;
}

void put_le32(u8 *p, u32 v)
{
	for (int i = 0; i < 4; i++)
		p[i] = (u8)(v >> (8 * i));
}
u32 get_le32(const u8 *p) { return p[0] | p[1] << 8 | p[2] << 16 | (u32)p[3] << 24; }

struct sk_buff *frame_skb(const u8 *bytes, unsigned int len)
{
	struct sk_buff *skb = alloc_skb(len + 16, GFP_ATOMIC);
	memcpy(skb_put(skb, len), bytes, len);
	return skb;
}

} // namespace

qca8k_model::qca8k_model(mdio_sim_bus &bus, u8 id, u8 revision) : host(bus), phys("qca8k-phys")
{
	regs[0] = (u32)id << 8 | revision;
	// The old callbacks still serve the addresses the switch does not claim, and the destructor
	// puts them back. Models stacked on one bus must therefore be destroyed in reverse order.
	saved_read = host.bus->read;
	saved_write = host.bus->write;
	host.bus->read = bus_read;
	host.bus->write = bus_write;
	models[host.bus] = this;
}

qca8k_model::~qca8k_model()
{
	host.bus->read = saved_read;
	host.bus->write = saved_write;
	models.erase(host.bus);
}

int qca8k_model::bus_read(struct mii_bus *bus, int addr, int reg)
{
	qca8k_model *m = models.at(bus);
	// Addresses 0x10 to 0x17 carry register halves and 0x18 sets the page; the rest belongs to the
	// bus.
	if (addr < 0x10 || addr > 0x18)
		return m->saved_read(bus, addr, reg);
	return m->mdio_read(addr, reg);
}

int qca8k_model::bus_write(struct mii_bus *bus, int addr, int reg, u16 val)
{
	qca8k_model *m = models.at(bus);
	if (addr < 0x10 || addr > 0x18)
		return m->saved_write(bus, addr, reg, val);
	return m->mdio_write(addr, reg, val);
}

// The register a (address, register) pair of the present page reaches.
static u32 mdio_reg(u16 page, int addr, int reg) { return (u32)page << 9 | (u32)(addr & 7) << 6 | (u32)(reg & 0x1e) << 1; }

u32 qca8k_model::read_reg(u32 r)
{
	u32 v = regs[r];
	// The stored busy bit is already clear. It is added to the next mib_busy_left reads so that a
	// polling caller has to wait, and ~0 is never counted down, which means busy for ever.
	if (r == MIB_REG && mib_busy_left) {
		if (mib_busy_left != ~0u)
			mib_busy_left--;
		return v | MIB_BUSY;
	}
	if (r == MDIO_MASTER && mdio_busy_left) {
		if (mdio_busy_left != ~0u)
			mdio_busy_left--;
		return v | MDIO_BUSY;
	}
	return v;
}

void qca8k_model::write_reg(u32 r, u32 v)
{
	// Stored first, because after_write takes the value from regs and may change it again.
	regs[r] = v;
	char line[32];
	snprintf(line, sizeof(line), "w %03x %08x", r, v);
	log.push_back(line);
	after_write(r);
}

int qca8k_model::mdio_read(int addr, int reg)
{
	mdio_accesses++;
	// Charging time for each access lets a caller's polling timeout run out on the test clock.
	if (access_ns)
		ktest_clock_advance_ns(access_ns);
	if (fault) {
		// A non-zero result ends the access before it touches a register, though its time and
		// count stay charged.
		int err = fault(false, addr, reg);
		if (err)
			return err;
	}
	if (addr == 0x18)
		return page;
	// Page 3, address 0x10 and register 6 or 7 reach 0x60c; bit 0 of the register number picks the
	// low or high half.
	u32 r = mdio_reg(page, addr, reg);
	if (reg & 1) {
		// The busy bits are in the high half: a read of it counts.
		u32 v = read_reg(r);
		return (int)(v >> 16);
	}
	return (int)(regs[r] & 0xffff);
}

int qca8k_model::mdio_write(int addr, int reg, u16 val)
{
	mdio_accesses++;
	if (access_ns)
		ktest_clock_advance_ns(access_ns);
	if (fault) {
		int err = fault(true, addr, reg);
		if (err)
			return err;
	}
	if (addr == 0x18) {
		if (reg == 0) {
			page = val & 0x3ff;
			page_writes++;
		}
		return 0;
	}
	u32 r = mdio_reg(page, addr, reg);
	// The high half completes a register: it is logged and can start a command. The low half is
	// only stored, so it must be written first, or the command runs with the old low bits.
	if (reg & 1)
		write_reg(r, (regs[r] & 0xffff) | (u32)val << 16);
	else
		regs[r] = (regs[r] & 0xffff0000) | val;
	return 0;
}

void qca8k_model::set_counter(int port, unsigned int c, u64 v)
{
	u32 r = 0x1000 + 0x100 * (u32)port + mib_offset(c);
	regs[r] = (u32)v;
	if (mib_size[c] == 2)
		regs[r + 4] = (u32)(v >> 32);
}

// The key the data registers hold.
static qca8k_model::atu_entry atu_key(std::map<u32, u32> &regs)
{
	qca8k_model::atu_entry e = {};
	u32 d0 = regs[0x600], d1 = regs[0x604], d2 = regs[0x608];
	// The address 00:11:22:33:44:55 is held as 0x22334455 in 0x600 and 0x0011 in the low half of
	// 0x604. atu_put writes the same layout.
	e.mac[0] = (u8)(d1 >> 8);
	e.mac[1] = (u8)d1;
	e.mac[2] = (u8)(d0 >> 24);
	e.mac[3] = (u8)(d0 >> 16);
	e.mac[4] = (u8)(d0 >> 8);
	e.mac[5] = (u8)d0;
	e.mask = (u8)((d1 >> 16) & 0x7f);
	e.vid = (u16)((d2 >> 8) & 0xfff);
	e.status = (u8)(d2 & 0xf);
	return e;
}

static void atu_put(std::map<u32, u32> &regs, const qca8k_model::atu_entry &e)
{
	regs[0x600] = (u32)e.mac[2] << 24 | (u32)e.mac[3] << 16 | (u32)e.mac[4] << 8 | e.mac[5];
	regs[0x604] = (u32)e.mask << 16 | (u32)e.mac[0] << 8 | e.mac[1];
	regs[0x608] = (u32)e.vid << 8 | e.status;
}

// Entries in table order: by VLAN, then address.
static bool atu_before(const qca8k_model::atu_entry &a, const qca8k_model::atu_entry &b)
{
	if (a.vid != b.vid)
		return a.vid < b.vid;
	return memcmp(a.mac, b.mac, 6) < 0;
}

static bool atu_same(const qca8k_model::atu_entry &a, const qca8k_model::atu_entry &b)
{
	// Ports and status are left out, so writing an entry again with other ports replaces it.
	return a.vid == b.vid && !memcmp(a.mac, b.mac, 6);
}

noinline void qca8k_model::atu_command(u32 r, u32 v)
{
	atu_entry key = atu_key(regs);
	u32 cmd = v & 0xf, port = (v >> 8) & 0xf;
	bool by_port = v & (1u << 14);
	// Commands finish at once, so the busy bit is dropped here. Bit 12 is cleared too and set
	// again only when the table is full.
	v &= ~((1u << 31) | (1u << 12));
	auto found = std::find_if(atu.begin(), atu.end(), [&](const atu_entry &e) { return atu_same(e, key); });
	switch (cmd) {
	case 1:
		atu.clear();
		break;
	case 2:
		// An entry that is already there can be updated even in a full table.
		if (found != atu.end())
			*found = key;
		else if (atu.size() >= atu_size)
			v |= 1u << 12;
		else
			atu.push_back(key);
		break;
	case 3:
		if (found != atu.end())
			atu.erase(found);
		break;
	case 5:
		// Takes the port out of each entry, except those with status 15, and drops entries left
		// without ports. Mask 0x06 loses port 1 and becomes 0x04; losing port 2 as well removes
		// the entry.
		for (auto it = atu.begin(); it != atu.end();) {
			if (it->status != 15)
				it->mask &= (u8) ~(1u << port);
			it = it->mask ? it + 1 : atu.erase(it);
		}
		break;
	case 6: {
		const atu_entry *next = nullptr;
		// The vector is not sorted, so the whole of it is searched for the smallest entry above
		// the key. The result lands in the key registers, so repeating the command walks the
		// table, and an all-zero entry marks the end.
		for (const auto &e : atu) {
			if (by_port && !(e.mask & (1u << port)))
				continue;
			if (atu_before(key, e) && (!next || atu_before(e, *next)))
				next = &e;
		}
		atu_entry out = {};
		if (next)
			out = *next;
		atu_put(regs, out);
		break;
	}
	case 7: {
		// A miss returns the address asked for, with no ports and status 0.
		atu_entry out = key;
		out.mask = 0;
		out.status = 0;
		if (found != atu.end())
			out = *found;
		atu_put(regs, out);
		break;
	}
	}
	// Stored directly rather than through write_reg, which would log the write again.
	regs[r] = v;
}

noinline void qca8k_model::vtu_command(u32 r, u32 v)
{
	u16 vid = (u16)((v >> 16) & 0xfff);
	u32 cmd = v & 7;
	v &= ~((1u << 31) | (1u << 4));
	if (cmd == 2) {
		// The size limit applies to new VLANs only; a known one is replaced.
		if (!vtu.count(vid) && vtu.size() >= vtu_size)
			v |= 1u << 4;
		else
			vtu[vid] = regs[0x610];
	} else if (cmd == 3) {
		vtu.erase(vid);
	} else if (cmd == 6) {
		// An unknown VLAN reads as one no port is a member of.
		regs[0x610] = vtu.count(vid) ? vtu[vid] : 0x3fffu << 4;
	}
	regs[r] = v;
}

void qca8k_model::after_write(u32 r)
{
	u32 v = regs[r];
	// The table engines have frames of their own: this runs deep in MDIO accesses.
	if (r == 0x60c && (v & (1u << 31)))
		atu_command(r, v);
	if (r == 0x614 && (v & (1u << 31)))
		vtu_command(r, v);
	if (r == MIB_REG && (v & MIB_BUSY)) {
		u32 func = (v >> 24) & 7;
		regs[r] &= ~MIB_BUSY;
		// The work is done by the time the write returns; only the busy bit seen by later reads is
		// stretched out.
		mib_busy_left = mib_busy_reads;
		if (func == 1) {
			// The counters of a port take 44 words, which is the 0xb0 bytes cleared here.
			for (u32 p = 0; p < 7; p++)
				for (u32 o = 0; o < 0xb0; o += 4)
					regs[0x1000 + 0x100 * p + o] = 0;
		} else if (func == 3 && responder) {
			// The counter frames are delivered from inside this register write, before it returns.
			responder->send_counters();
		}
	}
	if (r == MDIO_MASTER && (v & MDIO_BUSY) && (v & (1u << 30))) {
		// 0xc8220000 has the busy bit, bit 30 and the read bit 27 set, and asks for register 2 of
		// PHY 1.
		int phy = (v >> 21) & 0x1f, preg = (v >> 16) & 0x1f;
		mdio_phy_model *m = phys.at(phy);
		u32 data = v & 0xffff;
		// A PHY that is not there reads as 0xffff, like an undriven bus, and writes to it vanish.
		if (v & (1u << 27))
			data = m ? (u32)(m->read22((u32)preg) & 0xffff) : 0xffff;
		else if (m)
			m->write22((u32)preg, (u16)data);
		regs[r] = (v & ~MDIO_BUSY & 0xffff0000) | data;
		mdio_busy_left = mdio_busy_reads;
	}
}

static const struct net_device_ops responder_ops = {.ndo_start_xmit = qca8k_mgmt_responder::xmit};

qca8k_mgmt_responder::qca8k_mgmt_responder(qca8k_model &m) : model(m)
{
	fake_netdev_opts opts;
	opts.no_queue = true;
	conduit = fake_netdev_create("qcaconduit%d", opts);
	conduit->dev->device_ops = &responder_ops;
	EXPECT_EQ(fake_netdev_open(conduit), 0);
	responders[conduit->dev] = this;
	model.responder = this;
}

qca8k_mgmt_responder::~qca8k_mgmt_responder()
{
	for (struct sk_buff *skb : late)
		kfree_skb(skb);
	// Cleared so that a later counter command does not call a responder that is gone.
	model.responder = nullptr;
	responders.erase(conduit->dev);
	fake_netdev_destroy(conduit);
}

struct net_device *qca8k_mgmt_responder::dev() const { return conduit->dev; }

netdev_tx_t qca8k_mgmt_responder::xmit(struct sk_buff *skb, struct net_device *dev)
{
	responders.at(dev)->take(skb);
	return NETDEV_TX_OK;
}

void qca8k_mgmt_responder::deliver_ack(struct sk_buff *skb)
{
	// ds must be set, and its tagger data must hold the handlers, before a frame is delivered. The
	// buffer stays ours: the handler must not free it.
	auto *h = (struct qca_tagger_data *)ds->tagger_data;
	h->register_ack_handler(ds, skb);
	kfree_skb(skb);
}

void qca8k_mgmt_responder::deliver_mib(struct sk_buff *skb)
{
	auto *h = (struct qca_tagger_data *)ds->tagger_data;
	h->mib_handler(ds, skb);
	kfree_skb(skb);
}

// A management frame: answer it as the switch does, or as the script says.
void qca8k_mgmt_responder::take(struct sk_buff *skb)
{
	// Copied into a zeroed buffer so that a short request reads as zeros past its end, and the skb
	// can be freed at once.
	u8 f[60] = {};
	unsigned int n = skb->len < 60 ? skb->len : 60;
	memcpy(f, skb->data, n);
	kfree_skb(skb);
	frames++;
	u32 command = get_le32(f);
	commands.push_back(command);
	// The length code counts halfwords, with 15 standing for 32 bytes. 0x10400600 is a read of 8
	// bytes at 0x600.
	u32 reg = command & 0x7ffff, code = (command >> 20) & 0xf;
	bool read = (command >> 28) & 1;
	unsigned int bytes = (code == 15 ? 16 : code) * 2;
	if (bytes > 32)
		bytes = 32;

	qca8k_reply how = QCA8K_REPLY_OK;
	if (!script.empty()) {
		how = script.front();
		script.pop_front();
	}

	u8 reply[60];
	// Command, sequence word, first data word and header are echoed. Data word 0 is at byte 8 and
	// the others start at 14, because bytes 12 and 13 hold the header.
	memcpy(reply, f, 14);
	memset(reply + 14, 0, 46);
	if (read) {
		for (unsigned int i = 0; i * 4 < bytes; i++) {
			u32 v = model.read_reg(reg + 4 * i);
			put_le32(i == 0 ? reply + 8 : reply + 14 + 4 * (i - 1), v);
		}
	} else {
		// Writes take effect whatever the script says; a lost or late reply affects only the
		// answer.
		for (unsigned int i = 0; i * 4 < bytes; i++)
			model.write_reg(reg + 4 * i, get_le32(i == 0 ? f + 8 : f + 14 + 4 * (i - 1)));
	}
	if (how == QCA8K_REPLY_STALE)
		put_le32(reply + 4, get_le32(f + 4) - 1);
	// short_len may be at most 60, the size of reply.
	unsigned int len = how == QCA8K_REPLY_SHORT ? short_len : 60;
	struct sk_buff *out = frame_skb(reply, len);
	switch (how) {
	case QCA8K_REPLY_LOST:
		kfree_skb(out);
		break;
	case QCA8K_REPLY_LATE:
		late.push_back(out);
		break;
	default:
		deliver_ack(out);
		break;
	}
}

void qca8k_mgmt_responder::send_counters()
{
	if (mib_lost)
		return;
	// The first three counters fill bytes 0 to 11, the header takes 12 and 13, and the rest
	// follow. All 41 counters make a frame of 178 bytes.
	unsigned int total = 14;
	for (unsigned int c = 3; c < mib_count; c++)
		total += mib_size[c] * 4;
	for (int port = 0; port < 7; port++) {
		std::vector<u8> f(total, 0);
		u32 block = 0x1000 + 0x100 * (u32)port;
		for (unsigned int c = 0; c < mib_count; c++) {
			// Counter 3 has block offset 12 and so lands at byte 14, straight after the header.
			unsigned int at = c < 3 ? 4 * c : 14 + mib_offset(c) - 12;
			for (unsigned int w = 0; w < mib_size[c]; w++)
				put_le32(&f[at + 4 * w], model.regs[block + mib_offset(c) + 4 * w]);
		}
		u16 hdr = 0x8000 | (u16)port;
		f[12] = (u8)(hdr >> 8);
		f[13] = (u8)hdr;
		// mib_short_len must not exceed total, since that many bytes are copied from f.
		unsigned int len = mib_short_len ? mib_short_len : total;
		struct sk_buff *skb = frame_skb(f.data(), len);
		if (mib_late)
			late.push_back(skb);
		else
			deliver_mib(skb);
	}
}

void qca8k_mgmt_responder::deliver_late()
{
	std::vector<struct sk_buff *> held;
	// Emptying late first means that a frame held back during delivery waits for the next call and
	// does not disturb this loop.
	held.swap(late);
	for (struct sk_buff *skb : held) {
		// Counter frames are longer than register replies.
		if (skb->len > 60)
			deliver_mib(skb);
		else
			deliver_ack(skb);
	}
}
