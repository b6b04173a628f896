// NAND controllers for the raw NAND tests, both driving a nand_chip_model.
// nand_test_ctrl has exec_op: it records every operation's instructions,
// cuts them with the operation parser into single-instruction slices (data
// slices limited to max_data bytes when set) and runs them on the model;
// wait-ready moves the test clock to the model's ready time or fails after
// the timeout. Its setup_interface accepts SDR modes up to max_sdr_mode and
// NV-DDR modes up to max_nvddr_mode (-1: none) and records each call.
// nand_legacy_test_ctrl has no exec_op: the chip's legacy hooks drive the
// model through cmd_ctrl (every cycle recorded) and a memory-mapped data
// register that the default byte and buffer hooks read and write.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <zelvo/mtd/rawnand.h>
#include <arch/io.h>

#include "sim/nand_chip.h"

struct nand_instr_rec {
	u32 type;
	std::vector<u8> bytes; // opcode, or the address cycles
	u32 len = 0;	       // data length
	bool force_8bit = false;
	u32 timeout_ms = 0;
	u32 delay_ns = 0;
	bool operator==(const nand_instr_rec &o) const
	{
		return type == o.type && bytes == o.bytes && len == o.len && force_8bit == o.force_8bit &&
		       timeout_ms == o.timeout_ms;
	}
};
std::ostream &operator<<(std::ostream &os, const nand_instr_rec &r);

// Expected instructions, compared without their delays.
nand_instr_rec nand_rec_cmd(u8 opcode);
nand_instr_rec nand_rec_addr(std::vector<u8> cycles);
nand_instr_rec nand_rec_in(u32 len, bool force_8bit = false);
nand_instr_rec nand_rec_out(u32 len, bool force_8bit = false);
nand_instr_rec nand_rec_wait(u32 timeout_ms);

struct nand_test_ctrl {
	struct setup_rec {
		int chipnr;
		u32 type;
		u32 mode;
	};

	struct nand_controller nfc = {};
	struct nand_controller_ops ops = {};
	nand_chip_model *model;
	std::vector<std::vector<nand_instr_rec>> ops_run;
	// Every byte the data-out instructions sent, in order.
	std::vector<u8> data_out;
	std::vector<u32> op_cs;
	unsigned int checks = 0;
	// Check-only requests this answers -ENOTSUPP to.
	std::function<bool(const struct nand_operation *)> refuse;
	int fail_exec = 0;
	u32 max_data = 0;
	int max_sdr_mode = 5, max_nvddr_mode = -1;
	int fail_setup = 0;
	std::vector<setup_rec> setups;

	explicit nand_test_ctrl(nand_chip_model *m, bool with_setup_interface = true);
	// Fills chip's geometry from the model and attaches it; ntargets from the model.
	void attach(struct nand_chip *chip);
	// The instructions of the last operation run.
	const std::vector<nand_instr_rec> &last() const { return ops_run.back(); }
	std::vector<nand_instr_rec> all() const;

	static nand_test_ctrl *of(struct nand_chip *chip) { return (nand_test_ctrl *)chip->priv; }
	int run_subop(const struct nand_subop *subop);
};

struct nand_legacy_test_ctrl {
	struct cycle {
		int dat;
		unsigned int ctrl;
		bool operator==(const cycle &o) const { return dat == o.dat && ctrl == o.ctrl; }
	};

	nand_chip_model *model;
	struct host_mmio_model mmio = {};
	std::vector<cycle> cycles;
	// Clock time spent by each dev_ready poll of a busy chip.
	uint64_t poll_ns = 10000;

	nand_legacy_test_ctrl(nand_chip_model *m, unsigned long base);
	~nand_legacy_test_ctrl();
	// Attaches with cmd_ctrl and the data register; dev_ready only with ready_line.
	void attach(struct nand_chip *chip, bool ready_line);

	static nand_legacy_test_ctrl *of(struct nand_chip *chip) { return (nand_legacy_test_ctrl *)chip->priv; }
};
std::ostream &operator<<(std::ostream &os, const nand_legacy_test_ctrl::cycle &c);

// Geometry of a raw NAND chip from the model: memorg, mtd sizes and shifts.
void nand_test_fill_geometry(struct nand_chip *chip, const nand_chip_model::config &cfg);

// The page buffer and ECC scratch of a chip set up for the data path.
struct nand_data_path_bufs {
	std::vector<u8> page, calc, code;
};
// Sets an attached chip up as the scan leaves it for the data path: mtd
// sizes and flags, chip and table shifts, page buffers, software Hamming in
// steps of step bytes with the core's page operations, the mtd_info slots.
// 0, or the Hamming set-up's error.
int nand_test_setup_data_path(struct nand_chip *chip, const nand_chip_model::config &cfg,
			      nand_data_path_bufs *bufs, int step);
