/*
 * A fake register-file device behind a register map, for host tests. It
 * answers every way a map can reach a device (byte frames, gathered and
 * asynchronous writes, per-register and FIFO callbacks, the configuration's
 * own callbacks, caller locks) and records each call: the bytes on the
 * wire, the decoded register writes, when it happened, whether interrupts
 * were off, and lock and unlock of a caller lock. Include after the system
 * headers.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include <zelvo/regmap.h>

namespace sim {

enum class regmap_op {
	write,        // a whole frame through write()
	gather_write, // address and values from two buffers
	async_write,  // started, completes later
	read,         // address bytes out, values back
	reg_write,    // per-register callbacks
	reg_read,
	noinc_write,
	noinc_read,
	update_bits,
	lock,
	unlock,
};

struct regmap_event {
	regmap_op op;
	std::vector<uint8_t> bytes; // the frame, or the address part of a read or gather
	std::vector<uint8_t> vals;  // gathered values, or what a read returned
	unsigned int reg = 0, val = 0, mask = 0;
	size_t count = 0;
	unsigned long long t_ns = 0;
	bool irqs_off = false;
	// A caller lock of config_lock was held.
	bool under_lock = false;
};

class RegFile {
public:
	// How the device decodes frames: address width and order, the flag bits
	// it ignores in the address, the value width and order, and how far the
	// address moves per value of a multi-value frame. reg_bytes 0 records
	// frames without decoding them.
	struct Geometry {
		unsigned int reg_bytes = 1;
		unsigned int pad_bytes = 0;
		unsigned int val_bytes = 1;
		bool reg_little = false;
		bool val_little = false;
		unsigned int addr_mask = ~0u;
		unsigned int stride = 1;
		// Frames of register-value pairs (multi-register writes).
		bool pairs = false;
	};

	RegFile();
	explicit RegFile(const Geometry &g);

	Geometry geo;
	std::map<unsigned int, unsigned int> regs;
	// Addresses that do not advance within a frame (FIFO registers).
	std::set<unsigned int> fifo;
	std::vector<regmap_event> log;
	// Decoded writes in order: (address, value), selector writes included.
	std::vector<std::pair<unsigned int, unsigned int>> writes;

	// The next write-type call fails with this error (once), or every call
	// writing this address does.
	int fail_next_write = 0;
	unsigned int fail_addr = ~0u;
	int fail_addr_err = -5;
	// gather_write answers -524 (the map then sends one linear frame).
	bool gather_unsupported = false;
	// Asynchronous writes finish at once (from inside async_write) unless held.
	bool hold_async = false;

	// Finishes every held asynchronous write with result.
	void complete_async(int result = 0);
	size_t pending_async() const { return pending_.size(); }

	// A bus record with the chosen callbacks; context is this object.
	struct regmap_bus bus(bool frames = true, bool gather = false, bool async = false, bool per_reg = false,
			      bool noinc = false, bool update_bits = false) const;
	// Fills the configuration's byte-frame, per-register or lock callbacks.
	void config_frames(struct regmap_config *cfg) const;
	void config_per_reg(struct regmap_config *cfg) const;
	void config_lock(struct regmap_config *cfg);
	// Holds the caller lock's state: calls made while it is held are marked.
	bool locked = false;

	size_t count(regmap_op op) const;
	// Events that reached the device (no lock or unlock).
	std::vector<regmap_event> io() const;
	void clear()
	{
		log.clear();
		writes.clear();
	}

	// Encoding of one value in the device's order, as tests expect it on the wire.
	std::vector<uint8_t> val_bytes(unsigned int v) const;

	// Callbacks (context is the RegFile).
	static int cb_write(void *ctx, const void *data, size_t count);
	static int cb_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len);
	static int cb_async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
				  struct regmap_async *async);
	static int cb_read(void *ctx, const void *reg, size_t reg_len, void *val, size_t val_len);
	static int cb_reg_write(void *ctx, unsigned int reg, unsigned int val);
	static int cb_reg_read(void *ctx, unsigned int reg, unsigned int *val);
	static int cb_noinc_write(void *ctx, unsigned int reg, const void *val, size_t count);
	static int cb_noinc_read(void *ctx, unsigned int reg, void *val, size_t count);
	static int cb_update_bits(void *ctx, unsigned int reg, unsigned int mask, unsigned int val);
	static struct regmap_async *cb_async_alloc();
	static void cb_lock(void *ctx);
	static void cb_unlock(void *ctx);

private:
	regmap_event &record(regmap_op op);
	int write_fault(unsigned int addr);
	unsigned int decode_addr(const uint8_t *b) const;
	unsigned int decode_val(const uint8_t *b) const;
	void encode_val(uint8_t *b, unsigned int v) const;
	void store(unsigned int addr, unsigned int val);
	int apply_frame(const uint8_t *data, size_t count);

	struct held {
		struct regmap_async *async;
	};
	std::vector<held> pending_;
};

} // namespace sim
