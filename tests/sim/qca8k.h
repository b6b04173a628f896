// A register model of the QCA8K switch on a test MDIO bus
// (tests/sim/mdio_phy.h), and a responder to its Ethernet management
// frames behind a test conduit device.
//
// MDIO: address 0x18 register 0 takes the page; addresses 0x10-0x17 hold
// the 32-bit registers of the page as register pairs (low half first).
// Writing a high half completes a register write; it is logged as
// "w <reg> <value>" (hex, three and eight digits) and its side effects
// follow:
//   - 0x000 reads the identity (id << 8 | revision);
//   - 0x034 with the busy bit set runs the counter function (1 flush:
//     every counter 0; 3 send all: one counter frame per port through the
//     responder, when one is attached); busy then reads set for
//     mib_busy_reads more reads (~0u: it never clears);
//   - 0x03c with BUSY set runs one command of the internal MDIO master on
//     the internal PHY bus (phys, road 180's model); a read leaves the
//     data in the low half; BUSY reads set for mdio_busy_reads more reads.
// Every MDIO access and page write is counted; a test may make accesses
// cost test-clock time (access_ns) and fail any access (fault).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/mdio_phy.h"

#include <zelvo/netdevice.h>

struct dsa_switch;
struct net_device;
struct sk_buff;
struct fake_netdev;

struct qca8k_model {
	mdio_sim_bus &host;
	mdio_sim_bus phys;
	std::map<u32, u32> regs;
	u16 page = 0;
	unsigned int page_writes = 0;
	unsigned int mdio_accesses = 0;
	unsigned long long access_ns = 0;
	unsigned int mib_busy_reads = 0;
	unsigned int mdio_busy_reads = 0;
	std::function<int(bool write, int addr, int reg)> fault;
	std::vector<std::string> log;

	qca8k_model(mdio_sim_bus &bus, u8 id, u8 revision);
	~qca8k_model();
	qca8k_model(const qca8k_model &) = delete;
	qca8k_model &operator=(const qca8k_model &) = delete;

	u32 &reg(u32 r) { return regs[r]; }
	// The completed register writes, as "w <reg> <value>", in order.
	std::vector<std::string> writes() const { return log; }
	// A register access as the management channel makes it.
	u32 read_reg(u32 r);
	void write_reg(u32 r, u32 v);
	// Counter c of port p in the counter block (64-bit counters span two words).
	void set_counter(int port, unsigned int c, u64 v);

	// The responder to call on a counter broadcast.
	struct qca8k_mgmt_responder *responder = nullptr;

	// The address table: a function write (0x60c) with busy set runs its
	// command on the key in 0x600-0x608 (flush all, load, purge, flush
	// one port's learned entries, get next after the key, search); a load
	// into a table of atu_size entries sets the full bit instead.
	struct atu_entry {
		u8 mac[6];
		u16 vid;
		u8 mask;
		u8 status;
	};
	std::vector<atu_entry> atu;
	size_t atu_size = 2048;
	// The VLAN table: a write of 0x614 with busy set loads 0x610 as the
	// VLAN's membership, purges it or reads it back into 0x610; a load of a
	// new VLAN into vtu_size ones sets the full bit. An unknown VLAN
	// reads with every port not a member.
	std::map<u16, u32> vtu;
	size_t vtu_size = 4096;

private:
	int mdio_read(int addr, int reg);
	int mdio_write(int addr, int reg, u16 val);
	void after_write(u32 r);
	void atu_command(u32 r, u32 v);
	void vtu_command(u32 r, u32 v);
	unsigned int mib_busy_left = 0;
	unsigned int mdio_busy_left = 0;
	int (*saved_read)(struct mii_bus *, int, int);
	int (*saved_write)(struct mii_bus *, int, int, u16);
	static int bus_read(struct mii_bus *bus, int addr, int reg);
	static int bus_write(struct mii_bus *bus, int addr, int reg, u16 val);
};

// How the responder answers the next management frames.
enum qca8k_reply {
	QCA8K_REPLY_OK,
	QCA8K_REPLY_LOST,
	// Kept back: deliver_late() hands it over.
	QCA8K_REPLY_LATE,
	QCA8K_REPLY_STALE,
	// The reply cut to short_len bytes.
	QCA8K_REPLY_SHORT,
};

struct qca8k_mgmt_responder {
	qca8k_model &model;
	struct fake_netdev *conduit = nullptr;
	struct dsa_switch *ds = nullptr;
	std::deque<qca8k_reply> script;
	unsigned int short_len = 14;
	// Counter frames: lost, kept back, or cut to mib_short_len bytes.
	bool mib_lost = false;
	bool mib_late = false;
	unsigned int mib_short_len = 0;
	unsigned int mib_count = 41;
	std::vector<struct sk_buff *> late;
	// Every frame received: its command words, in order.
	std::vector<u32> commands;
	unsigned int frames = 0;

	explicit qca8k_mgmt_responder(qca8k_model &m);
	~qca8k_mgmt_responder();
	struct net_device *dev() const;
	// Hands the kept-back replies and counter frames to the switch.
	void deliver_late();
	// One counter frame per port, as the switch sends them.
	void send_counters();
	// The frame handlers' side, for tests that build frames themselves.
	void deliver_ack(struct sk_buff *skb);
	void deliver_mib(struct sk_buff *skb);

	// The conduit's transmit routine.
	static netdev_tx_t xmit(struct sk_buff *skb, struct net_device *dev);

private:
	void take(struct sk_buff *skb);
};
