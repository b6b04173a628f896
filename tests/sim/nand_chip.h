// A parallel NAND chip at the level of its bus: command and address
// latches, data in and out, and the ready line. Pages with spare areas
// start erased and programming only clears bits; READ ID answers the ID
// bytes and the ONFI and JEDEC signatures; the parameter page, status
// (FAIL/READY/WP), features, cache reads and column changes work as the
// ONFI command set says. Busy times run on the test clock. Optional: a
// 16-bit bus, several targets, NV-DDR doubling of parameter data, bit
// flips and program or erase failures on request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

struct nand_chip_model {
	struct config {
		uint32_t page_size = 2048;
		uint32_t oob_size = 64;
		uint32_t pages_per_block = 64;
		uint32_t blocks = 16;
		unsigned int targets = 1;
		bool bus16 = false;
		// Three row cycles instead of two.
		bool row3 = false;
		uint8_t id[8] = {0x2c, 0xda, 0x90, 0x95, 0x06, 0, 0, 0};
		// Bytes answered to PARAM 0x00 (ONFI) and 0x40 (JEDEC); empty: 0xff.
		std::vector<uint8_t> onfi_page, jedec_page;
		// Busy times in nanoseconds.
		uint64_t t_read = 25000, t_prog = 200000, t_erase = 2000000, t_reset = 5000, t_feat = 1000;
	};

	explicit nand_chip_model(const config &c);

	// Bus cycles, on the selected target.
	void select(int target);
	void command(uint8_t cmd);
	void address(uint8_t cycle);
	// One data transfer: a byte on an 8-bit bus, a little-endian word of page
	// data on a 16-bit one (parameter data then rides the low 8 lines).
	uint16_t read_data();
	void write_data(uint16_t v);
	bool ready() const;
	// When the selected target turns ready, in test-clock nanoseconds.
	uint64_t ready_at() const;

	// Test access.
	struct target_state;
	const config cfg;
	uint8_t *page(unsigned int target, uint32_t page);
	uint32_t page_bytes() const { return cfg.page_size + cfg.oob_size; }
	void flip_bit(unsigned int target, uint32_t page, uint32_t byte, unsigned int bit);
	std::set<uint32_t> failing_programs, failing_erases;
	bool write_protected = false;
	// NV-DDR: every byte of ID, status, parameter and feature data comes twice.
	bool nvddr = false;
	// The selected target stays busy whatever it does.
	bool stuck_busy = false;
	// Feature bytes a GET FEATURES answers; SET FEATURES stores into them.
	uint8_t features[256][4] = {};
	// When set, feature 0x01 reads back this byte instead of what was set.
	int timing_mode_readback = -1;
	std::vector<uint8_t> last_set_feature;
	// Whether READ ID at 0x20 and 0x40 answer the ONFI and JEDEC signatures.
	bool onfi_signature = true, jedec_signature = true;
	// Status bits ORed into every status read (a maker's ECC report).
	uint8_t extra_status = 0;
	// On-die ECC (feature 0x90, 0x08 = on): none, switchable, or always on.
	enum class ondie { none, switchable, mandatory } ondie_ecc = ondie::none;
	// What a page reads as while on-die ECC is on (data and spare area).
	std::map<uint32_t, std::vector<uint8_t>> ondie_corrected;
	// What the ECC status command 0x7a answers, and how often it was sent.
	std::vector<uint8_t> ecc_status;
	unsigned int ecc_status_reads = 0;
	// Answers of the next READ IDs at address 0x00, in turn, before the configured ID.
	std::vector<std::vector<uint8_t>> id_answers;
	unsigned int resets = 0, programs = 0, erases = 0, page_loads = 0;

private:
	enum class out_kind { none, id, param, status, feature, page };
	struct target {
		std::vector<uint8_t> array;
		uint8_t cmd = 0;
		std::vector<uint8_t> addr;
		uint64_t ready_at = 0;
		bool fail = false;
		bool status_mode = false;
		out_kind out = out_kind::none;
		std::vector<uint8_t> outbuf;
		size_t outpos = 0;
		std::vector<uint8_t> cache;   // page register
		uint32_t column = 0;
		uint32_t row = 0;
		uint8_t pointer = 0;	      // small-page READ0/READ1/READOOB
		std::vector<uint8_t> prog;    // program buffer
		bool prog_open = false;
		uint8_t feat_addr = 0;
		std::vector<uint8_t> featbuf;
		uint32_t cache_next = 0;      // the page in the data register, for cache reads
	};
	std::vector<target> t_;
	int sel_ = 0;
	bool floating_ = false;

	target &cur() { return t_[sel_]; }
	const target &cur() const { return t_[sel_]; }
	bool small_page() const { return cfg.page_size <= 512; }
	unsigned int col_cycles() const { return small_page() ? 1 : 2; }
	unsigned int row_cycles() const { return cfg.row3 ? 3 : 2; }
	void busy(uint64_t ns);
	void address_done();
	uint32_t decode_column() const;
	uint32_t decode_row(unsigned int first) const;
	void load_page(uint32_t row);
	uint8_t status() const;
	uint8_t next_param_byte();
};
