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
 * Include after the system headers, like every kernel header.
 */
#pragma once

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <arch/io.h>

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
	static constexpr u32 CMD_INIT_TX_RX = 0, SUBBLOCK_MASK = 0x03e00000;

	void on_command(u32 v)
	{
		u32 data = get(qe.mem, CECDR, 4);
		commands.push_back({v, data});
		if (v & 0x80000000 || (v & CMD_MASK) != CMD_INIT_TX_RX || !(v & SUBBLOCK_MASK) ||
		    (v >> PROTOCOL_SHIFT & PROTOCOL_MASK) != PROTOCOL_ETHERNET)
			return;
		if (data + ENET_INIT_SIZE > MURAM_SIZE) {
			enet_init_blocks.emplace_back();
			return;
		}
		enet_init_blocks.emplace_back(muram() + data, muram() + data + ENET_INIT_SIZE);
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
		put(r.mem, off, width, v);
	}
};
