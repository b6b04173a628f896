/*
 * A register model of the QUICC Engine for host tests: the engine block
 * (I-RAM loading, the command register with a busy flag that clears after
 * a set number of polls or never, BRGs, traps and ECCRs, the multiplexer,
 * UCC fast registers, the interrupt controller) and the parallel I/O
 * ports. Registers are plain big-endian storage unless said otherwise;
 * every write is logged. MURAM is plain memory the model allocates, for
 * the test to place behind a "fsl,cpm-muram-data" node. Each command is
 * kept with its data word; the UCC Ethernet initialise command also keeps
 * the 93-byte initialisation block the engine reads from MURAM. MURAM is
 * seen through the model too, so its words lie in memory big-endian as
 * the engine reads them.
 *
 * The UCC Ethernet engine, for each UCC whose fast-register window the
 * test names in enet[n].window: its event register is write 1 to clear
 * and an event under the mask calls raise_irq; the initialise command
 * finds the parameter RAM through the block it reads; graceful stop of
 * transmit raises the stop event (0x20000000) and graceful stop of receive
 * sets bit 0x1 of the receive parameters' stop byte (+0x08), unless
 * graceful_stop is false; restarts and channel enables gate the engine.
 * transmit() turns ready transmit descriptors into frames (ready cleared,
 * a transmit event per frame asking for one); receive() writes a frame and
 * a 4-byte check sequence into the next empty receive descriptor, or
 * raises the busy event when it is not empty. The set-group-address
 * command keeps the address the parameters hold.
 * Include after the system headers, like every kernel header.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <arch/io.h>
#include <zelvo/pfn.h>

struct qe_model {
	static constexpr unsigned long QE_BASE = 0xe0100000, QE_SIZE = 0x100000;
	static constexpr unsigned long PIO_BASE = 0xe0200000, PIO_SIZE = 0x100;
	static constexpr unsigned long QEIC_OFFSET = 0x80;
	static constexpr unsigned long MURAM_SIZE = 0x8000;

	struct write {
		bool pio;
		unsigned long offset;
		int width;
		u32 value;
		bool operator==(const write &) const = default;
	};

	struct region {
		host_mmio_model mmio{};
		std::vector<u8> mem;
		qe_model *owner = nullptr;
		bool pio = false;
	};

	region qe, pio;
	host_mmio_model muram_mmio{};
	/* Words written through the I-RAM data register: (address, word). */
	std::vector<std::pair<u32, u32>> iram;
	u32 iram_addr = 0;
	/* Polls of a new command that still read busy; -1: it never completes. */
	long cecr_busy_polls = 0;
	long cecr_busy_left = 0;
	long cecr_reads = 0;
	std::vector<write> writes;
	struct command {
		u32 cecr, cecdr;
		bool operator==(const command &) const = default;
	};
	std::vector<command> commands;
	// The initialisation blocks the Ethernet initialise command read.
	static constexpr size_t ENET_INIT_SIZE = 93;
	std::vector<std::vector<u8>> enet_init_blocks;

	// The engine's side of one UCC Ethernet channel.
	static constexpr u32 UCCE = 0x10, UCCM = 0x14, GUMR_ENT = 0x10, GUMR_ENR = 0x20;
	static constexpr u32 EV_TXB = 0x00000001, EV_RXF = 0x00010000, EV_BSY = 0x08000000, EV_GRA = 0x20000000;
	static constexpr u32 BD_READY = 0x80000000, BD_WRAP = 0x20000000, BD_INT = 0x10000000, BD_LAST = 0x08000000,
			     BD_FIRST = 0x04000000;
	static constexpr u32 RX_STOP_BYTE = 0x08;
	struct enet_port {
		unsigned long window = 0; // offset of the UCC's registers in the engine block; 0: not modelled
		bool initialised = false;
		u32 rx_glbl = 0, tx_glbl = 0;
		unsigned int tx_next = 0, rx_next = 0;
		bool tx_stopped = false, rx_stopped = false;
		bool graceful_stop = true;
	};
	enet_port enet[8];
	std::function<void(unsigned int ucc)> raise_irq;
	// Addresses the set-group-address command took.
	std::vector<std::vector<u8>> group_addresses;

	static u32 mem32(const u8 *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }
	static void put_mem32(u8 *p, u32 v)
	{
		for (int i = 3; i >= 0; i--, v >>= 8)
			p[i] = (u8)v;
	}
	u32 ucc_reg(unsigned int ucc, u32 off) const { return reg32(enet[ucc].window + off); }
	void raise(unsigned int ucc, u32 events)
	{
		set32(enet[ucc].window + UCCE, ucc_reg(ucc, UCCE) | events);
		check_irq(ucc);
	}

	// The frames the transmit engine takes from the ring, in order.
	std::vector<std::vector<u8>> transmit(unsigned int ucc)
	{
		enet_port &e = enet[ucc];
		std::vector<std::vector<u8>> out;
		if (!e.initialised || e.tx_stopped || !(ucc_reg(ucc, 0) & GUMR_ENT))
			return out;
		u32 sq = mem32(muram() + e.tx_glbl + 0x38);
		u32 ring = mem32(muram() + sq);
		u32 events = 0;
		for (unsigned int guard = 0; guard < 65536; guard++) {
			u8 *bd = (u8 *)__va(ring + 8 * e.tx_next);
			u32 status = mem32(bd);
			if (!(status & BD_READY))
				break;
			const u8 *data = (const u8 *)__va(mem32(bd + 4));
			out.emplace_back(data, data + (status & 0xffff));
			put_mem32(bd, status & ~BD_READY);
			if (status & BD_INT)
				events |= EV_TXB;
			e.tx_next = (status & BD_WRAP) ? 0 : e.tx_next + 1;
		}
		if (events)
			raise(ucc, events);
		return out;
	}

	// A frame into the next receive descriptor; false when there is none empty.
	bool receive(unsigned int ucc, const std::vector<u8> &frame, u32 error_bits = 0)
	{
		enet_port &e = enet[ucc];
		if (!e.initialised || e.rx_stopped || !(ucc_reg(ucc, 0) & GUMR_ENR))
			return false;
		u32 q = mem32(muram() + e.rx_glbl + 0x48);
		u32 ring = mem32(muram() + q + 8);
		u8 *bd = (u8 *)__va(ring + 8 * e.rx_next);
		u32 status = mem32(bd);
		if (!(status & BD_READY)) {
			raise(ucc, EV_BSY);
			return false;
		}
		u8 *data = (u8 *)__va(mem32(bd + 4));
		memcpy(data, frame.data(), frame.size());
		memset(data + frame.size(), 0xcc, 4);
		put_mem32(bd, (status & (BD_WRAP | BD_INT)) | BD_FIRST | BD_LAST | error_bits | (u32)(frame.size() + 4));
		e.rx_next = (status & BD_WRAP) ? 0 : e.rx_next + 1;
		if (status & BD_INT)
			raise(ucc, EV_RXF);
		return true;
	}

	qe_model()
	{
		setup(qe, QE_BASE, QE_SIZE, false);
		setup(pio, PIO_BASE, PIO_SIZE, true);
		muram_mmio.base = (unsigned long)muram();
		muram_mmio.size = MURAM_SIZE;
		muram_mmio.read = [](host_mmio_model *, unsigned long off, int width) -> u32 {
			u32 v = 0;
			for (int i = 0; i < width; i++)
				v = v << 8 | muram()[off + i];
			return v;
		};
		muram_mmio.write = [](host_mmio_model *, unsigned long off, int width, u32 v) {
			for (int i = width - 1; i >= 0; i--, v >>= 8)
				muram()[off + i] = (u8)v;
		};
		host_mmio_register(&muram_mmio);
	}
	~qe_model()
	{
		host_mmio_unregister(&qe.mmio);
		host_mmio_unregister(&pio.mmio);
		host_mmio_unregister(&muram_mmio);
	}
	qe_model(const qe_model &) = delete;

	/* MURAM: one block for the program's life, since the kernel keeps its address. */
	static u8 *muram()
	{
		static u8 *m = [] {
			void *p = nullptr;
			if (posix_memalign(&p, 4096, MURAM_SIZE))
				abort();
			return (u8 *)p;
		}();
		return m;
	}

	static u32 get(const std::vector<u8> &m, unsigned long off, int width)
	{
		u32 v = 0;
		for (int i = 0; i < width; i++)
			v = v << 8 | m[off + i];
		return v;
	}
	static void put(std::vector<u8> &m, unsigned long off, int width, u32 v)
	{
		for (int i = width - 1; i >= 0; i--, v >>= 8)
			m[off + i] = (u8)v;
	}

	u32 reg32(unsigned long off) const { return get(qe.mem, off, 4); }
	u16 reg16(unsigned long off) const { return (u16)get(qe.mem, off, 2); }
	u8 reg8(unsigned long off) const { return (u8)get(qe.mem, off, 1); }
	void set32(unsigned long off, u32 v) { put(qe.mem, off, 4, v); }
	u32 pio32(unsigned int port, unsigned long off) const { return get(pio.mem, 0x20 * port + off, 4); }
	void set_pio32(unsigned int port, unsigned long off, u32 v) { put(pio.mem, 0x20 * port + off, 4, v); }
	/* Writes to the engine block only. */
	std::vector<write> qe_writes() const
	{
		std::vector<write> w;
		for (auto &e : writes)
			if (!e.pio)
				w.push_back(e);
		return w;
	}

private:
	static constexpr unsigned long CECR = 0x100, CECDR = 0x108, IADD = 0x000, IDATA = 0x004;
	static constexpr u32 CMD_MASK = 0x3f, PROTOCOL_SHIFT = 6, PROTOCOL_MASK = 0x1f, PROTOCOL_ETHERNET = 12;
	static constexpr u32 CMD_INIT_TX_RX = 0, SUBBLOCK_MASK = 0x03e00000, SUBBLOCK_UCC1 = 0x02000000,
			     SUBBLOCK_STEP = 0x00200000;
	static constexpr u32 CMD_STOP_TX = 5, CMD_RESTART_TX = 6, CMD_SET_GROUP = 8, CMD_STOP_RX = 0x1a,
			     CMD_RESTART_RX = 0x1b;

	void check_irq(unsigned int ucc)
	{
		if ((ucc_reg(ucc, UCCE) & ucc_reg(ucc, UCCM)) && raise_irq)
			raise_irq(ucc);
	}
	// The modelled channel whose event register lies at off, or -1.
	int event_port(unsigned long off, unsigned long which) const
	{
		for (unsigned int n = 0; n < 8; n++)
			if (enet[n].window && off == enet[n].window + which)
				return (int)n;
		return -1;
	}

	void on_command(u32 v)
	{
		u32 data = get(qe.mem, CECDR, 4);
		commands.push_back({v, data});
		u32 sub = v & SUBBLOCK_MASK;
		if (v & 0x80000000 || sub < SUBBLOCK_UCC1 || (v >> PROTOCOL_SHIFT & PROTOCOL_MASK) != PROTOCOL_ETHERNET)
			return;
		unsigned int ucc = (sub - SUBBLOCK_UCC1) / SUBBLOCK_STEP;
		if (ucc >= 8)
			return;
		enet_port &e = enet[ucc];
		switch (v & CMD_MASK) {
		case CMD_INIT_TX_RX:
			if (data + ENET_INIT_SIZE > MURAM_SIZE) {
				enet_init_blocks.emplace_back();
				return;
			}
			enet_init_blocks.emplace_back(muram() + data, muram() + data + ENET_INIT_SIZE);
			e.rx_glbl = mem32(muram() + data + 0x08) & 0x00ffff00;
			e.tx_glbl = mem32(muram() + data + 0x38) & 0x00ffff80;
			e.initialised = true;
			e.tx_next = e.rx_next = 0;
			e.tx_stopped = e.rx_stopped = false;
			break;
		case CMD_STOP_TX:
			e.tx_stopped = true;
			if (e.graceful_stop && e.window)
				raise(ucc, EV_GRA);
			break;
		case CMD_STOP_RX:
			e.rx_stopped = true;
			if (e.graceful_stop && e.initialised)
				muram()[e.rx_glbl + RX_STOP_BYTE] |= 1;
			break;
		case CMD_RESTART_TX:
			e.tx_stopped = false;
			break;
		case CMD_RESTART_RX:
			e.rx_stopped = false;
			break;
		case CMD_SET_GROUP:
			if (e.initialised) {
				std::vector<u8> a(6);
				for (int h = 0; h < 3; h++) {
					const u8 *w = muram() + e.rx_glbl + 0x92 + 2 * h;
					a[2 * h] = w[1];
					a[2 * h + 1] = w[0];
				}
				group_addresses.push_back(a);
			}
			break;
		}
	}
	static constexpr u32 CR_FLG = 0x00010000, IADD_AIE = 0x80000000;

	void setup(region &r, unsigned long base, unsigned long size, bool is_pio)
	{
		r.mem.assign(size, 0);
		r.owner = this;
		r.pio = is_pio;
		r.mmio.base = base;
		r.mmio.size = size;
		r.mmio.priv = &r;
		r.mmio.read = [](host_mmio_model *m, unsigned long off, int width) -> u32 {
			auto *rg = static_cast<region *>(m->priv);
			return rg->owner->read(*rg, off, width);
		};
		r.mmio.write = [](host_mmio_model *m, unsigned long off, int width, u32 v) {
			auto *rg = static_cast<region *>(m->priv);
			rg->owner->store(*rg, off, width, v);
		};
		host_mmio_register(&r.mmio);
	}

	u32 read(region &r, unsigned long off, int width)
	{
		if (!r.pio && off == CECR && width == 4) {
			cecr_reads++;
			u32 v = get(r.mem, off, 4);
			if (!(v & CR_FLG))
				return v;
			if (cecr_busy_left < 0)
				return v;
			if (cecr_busy_left > 0) {
				cecr_busy_left--;
				return v;
			}
			put(r.mem, off, 4, v & ~CR_FLG);
			return v & ~CR_FLG;
		}
		return get(r.mem, off, width);
	}

	void store(region &r, unsigned long off, int width, u32 v)
	{
		writes.push_back({r.pio, off, width, v});
		if (!r.pio && off == CECR) {
			cecr_busy_left = cecr_busy_polls;
			on_command(v);
		}
		if (!r.pio && off == IDATA) {
			iram.push_back({iram_addr & ~(IADD_AIE | 0x00080000u), v});
			if (iram_addr & IADD_AIE)
				iram_addr += 4;
			return;
		}
		if (!r.pio && off == IADD)
			iram_addr = v;
		if (!r.pio && width == 4) {
			int n = event_port(off, UCCE);
			if (n >= 0) {
				put(r.mem, off, 4, get(r.mem, off, 4) & ~v);
				return;
			}
			n = event_port(off, UCCM);
			if (n >= 0) {
				put(r.mem, off, 4, v);
				check_irq((unsigned int)n);
				return;
			}
		}
		put(r.mem, off, width, v);
	}
};
