// Configuration-space model of PCI functions and the buses they sit on:
// each function a 4 KiB space with sized BARs, read-only and
// write-1-to-clear bits, capability and extended-capability chains, and
// retry-status completions for a span of the test clock; a bus model
// holds functions by (bus, devfn), routes requests for other buses
// through its bridges' bus numbers, answers through a pci_ops, counts
// the cycles and logs the writes in order.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

struct pci_ops;
struct pci_bus;

struct pci_function_model {
	std::array<uint8_t, 4096> cfg{};
	// Writable bits of BARs 0..5 and of the ROM register; 0 = not there.
	uint32_t bar_mask[7] = {};
	// Writable bits of a register that holds the upper half of a 64-bit BAR.
	uint32_t upper_mask[7] = {};
	bool is_upper[7] = {};
	// Bits of an upper-half register that ignore writes: a BAR that drops
	// the upper address bits it is given, or holds ones it cannot clear.
	uint32_t upper_stuck[7] = {};
	// Bits that writes leave alone, and bits that a written 1 clears.
	std::array<uint8_t, 4096> ro{};
	std::array<uint8_t, 4096> w1c{};
	// Until the test clock reaches this (ns), reads of the id dword answer
	// with retry status (vendor 0x0001).
	unsigned long long rrs_until_ns = 0;
	// The link below a PCI Express port: Link Training reads 1 until the
	// test clock reaches lt_until_ns; setting Retrain Link trains for
	// train_span_ns (~0: for ever), after which Data Link Layer Link
	// Active tells whether Link Control 2's target speed was at most
	// link_up_max_tls (0: the link never comes up). Retrain Link reads 0.
	unsigned int pcie_off = 0;
	unsigned long long lt_until_ns = 0;
	unsigned long long train_span_ns = 10000000;
	unsigned int link_up_max_tls = 0xf;
	bool retrained = false, link_up = false;
	unsigned int retrains = 0;
	// A function that no longer answers: every read gives all ones, for
	// good or until the test clock reaches all_ones_until_ns. Initiate
	// FLR makes it so for flr_span_ns (~0: for ever).
	bool inaccessible = false;
	unsigned long long all_ones_until_ns = 0;
	unsigned long long flr_span_ns = 0;
	unsigned int flrs = 0;
	// Set on a bridge by its secondary-bus reset bit: the functions behind
	// lose Command and their BARs.
	unsigned int bus_resets = 0;
	// Behaviour of the function's own registers, run after each write
	// reached it (a VPD EEPROM behind its capability, for one).
	std::function<void(pci_function_model &f, unsigned int off, int width, uint32_t v)> after_write;

	// A header of the given type with vendor, device and class (class << 8 | prog-if).
	pci_function_model(uint16_t vendor = 0, uint16_t device = 0, uint32_t class_prog = 0, uint8_t hdr = 0);
	void put8(unsigned int off, uint8_t v) { cfg[off] = v; }
	void put16(unsigned int off, uint16_t v) { cfg[off] = v & 0xff; cfg[off + 1] = v >> 8; }
	void put32(unsigned int off, uint32_t v) { put16(off, v & 0xffff); put16(off + 2, v >> 16); }
	uint8_t get8(unsigned int off) const { return cfg[off]; }
	uint16_t get16(unsigned int off) const { return cfg[off] | cfg[off + 1] << 8; }
	uint32_t get32(unsigned int off) const { return get16(off) | (uint32_t)get16(off + 2) << 16; }
	// Adds a capability of this id at off to the list (ordered by the call).
	void add_cap(unsigned int off, uint8_t id);
	// A PCI Express capability at off: version, port type, slot bit.
	void add_pcie_cap(unsigned int off, unsigned int version, unsigned int type, bool slot = false);
	// Adds an extended capability (off >= 0x100) to the chain, ordered by the call.
	void add_ext_cap(unsigned int off, uint16_t id, uint8_t version = 1);
	// A memory BAR of size bytes (I/O when io), with the given flag bits.
	void set_bar(unsigned int n, uint32_t size, bool io = false, uint32_t flags = 0);
	// A 64-bit memory BAR in registers n and n + 1 at the bus address addr.
	void set_bar64(unsigned int n, uint64_t size, uint64_t addr, uint32_t flags = 0);
	// Marks width bytes at off read-only (mask of bits) or write-1-to-clear.
	void set_ro(unsigned int off, int width, uint32_t mask);
	void set_w1c(unsigned int off, int width, uint32_t mask);
	// PCI Express registers by their offset in the capability.
	void put_exp16(unsigned int reg, uint16_t v) { put16(pcie_off + reg, v); }
	void put_exp32(unsigned int reg, uint32_t v) { put32(pcie_off + reg, v); }
	uint16_t exp16(unsigned int reg) const { return get16(pcie_off + reg); }
	uint32_t exp32(unsigned int reg) const { return get32(pcie_off + reg); }
	uint16_t link_status() const;
	uint32_t read(unsigned int off, int width) const;
	void write(unsigned int off, int width, uint32_t v);
};

// One configuration write that reached a function.
struct pci_config_write {
	unsigned int bus, devfn;
	int where, size;
	uint32_t val;
	bool operator==(const pci_config_write &o) const
	{
		return bus == o.bus && devfn == o.devfn && where == o.where && size == o.size && val == o.val;
	}
};

struct pci_bus_model {
	// The root bus's number; other buses are reached through bridges.
	unsigned int root = 0;
	std::map<std::pair<unsigned int, unsigned int>, pci_function_model> functions;
	// Configuration cycles that reached a function or the empty bus.
	unsigned int cycles = 0;
	// A status the next accesses return instead of reaching the function (0: none).
	int fail_status = 0;
	// Every write that reached a function, in order.
	std::vector<pci_config_write> writes;

	pci_function_model &add(unsigned int bus, unsigned int devfn, pci_function_model f)
	{
		return functions[{bus, devfn}] = f;
	}
	pci_function_model *at(unsigned int bus, unsigned int devfn);
	int read(unsigned int bus, unsigned int devfn, int where, int size, uint32_t *val);
	int write(unsigned int bus, unsigned int devfn, int where, int size, uint32_t val);

	// Operations that reach the model active points at (one at a time).
	static pci_ops ops;
	static pci_bus_model *active;

private:
	bool reachable(unsigned int bus) const;
	void reset_secondary(unsigned int bus);
};
