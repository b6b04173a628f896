// Register-level model of an eTSEC Ethernet controller with one or two
// interrupt groups, for tests of its driver. Each group has a 4 KiB window
// (group g at base + g * 0x1000) with its own event and mask registers;
// every other register is shared storage that keeps what was written.
//
//   events    write 1 to clear; an event under its mask raises the group's
//             line(s) at the MPIC model: one line, or transmit, receive
//             and error lines when three sources are given
//   DMA ctrl  setting a graceful-stop bit raises its stop-complete event
//             at once, unless graceful_stop is false (never completes);
//             rx_stop_only leaves the transmit side's unreported
//   MAC cfg 1 a write of the soft-reset bit is counted
//   RMON      0x680-0x72c plain counters; carry registers 1 and 2 are write
//             1 to clear; carry_dropped() sets carry 1 bit 0 and raises the
//             counter-overflow event
//   filer     a control or property write lands in the entry the filer
//             address register names
//   MII       +0x520: the MII management block of the MDIO model
//
// The DMA engine works over the rings whose bases the driver wrote:
// transmit() turns ready transmit descriptors into frames and clears their
// ready bits; receive() writes a frame into empty receive descriptors the
// way the controller does (frame control block, padding, the frame and
// its FCS, split into buffers of at most 1728 bytes, the last length the
// whole frame's).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <arch/io.h>

struct mpic_model;
struct etsec_mdio_model;

struct etsec_model {
	static constexpr unsigned long window = 0x1000;
	static constexpr uint32_t IEVENT = 0x010, IMASK = 0x014, DMACTRL = 0x02c, TSTAT = 0x104, RCTRL = 0x300,
				  RSTAT = 0x304, RQFAR = 0x334, RQFCR = 0x338, RQFPR = 0x33c, MACCFG1 = 0x500,
				  CAR1 = 0x730, CAR2 = 0x734, MII = 0x520;
	static constexpr unsigned int max_buffer = 1728;

	struct group {
		host_mmio_model mmio{};
		etsec_model *owner = nullptr;
		unsigned int index = 0;
		uint32_t ievent = 0, imask = 0;
		// MPIC sources: [0] transmit (or the only one), [1] receive, [2] error; -1 none.
		int sources[3] = {-1, -1, -1};
		bool asserted[3] = {};
	};

	// A frame the transmit engine took from the ring.
	struct sent_frame {
		unsigned int queue = 0;
		std::vector<uint8_t> bytes;          // every buffer of the frame, in order
		std::vector<uint16_t> lengths;       // each descriptor's length
		std::vector<uint16_t> statuses;      // each descriptor's status as taken
		bool toe() const { return !statuses.empty() && (statuses[0] & 0x0002); }
	};

	// How the controller delivers an injected frame.
	struct rx_options {
		uint16_t fcb_flags = 0;    // frame control block flags word
		uint16_t vlan_tci = 0;     // its tag control word
		uint16_t error_bits = 0;   // ORed into the last descriptor's status
		unsigned int split = max_buffer;
		bool fcs = true;           // append the frame check sequence
		uint64_t timestamp = 0;    // written ahead of the frame with time stamping on
	};

	mpic_model *pic;
	group groups[2];
	unsigned int nr_groups;
	std::map<uint32_t, uint32_t> regs;
	std::vector<std::pair<uint32_t, uint32_t>> writes; // (offset, value), group 0 and shared
	uint32_t filer_ctrl[256] = {}, filer_prop[256] = {};
	bool graceful_stop = true;
	// Only the receive side reports its graceful stop.
	bool rx_stop_only = false;
	unsigned int ievent_reads = 0;
	// Written into the pad of a frame whose block asks for a time stamp.
	uint64_t tx_timestamp = 0;
	unsigned int soft_resets = 0;
	// Next descriptor of each ring the engine looks at.
	unsigned int tx_next[8] = {}, rx_next[8] = {};
	std::unique_ptr<etsec_mdio_model> mdio;

	etsec_model(unsigned long base, unsigned int nr_groups, mpic_model *pic = nullptr);
	~etsec_model();
	etsec_model(const etsec_model &) = delete;
	etsec_model &operator=(const etsec_model &) = delete;

	uint32_t read(unsigned int g, uint32_t offset);
	void write(unsigned int g, uint32_t offset, uint32_t value);
	uint32_t reg(uint32_t offset) const;
	std::vector<uint32_t> writes_to(uint32_t offset) const;

	// Raises events in a group (and its lines when unmasked).
	void raise(unsigned int g, uint32_t events);
	void carry_dropped();

	// Takes every ready frame of transmit queue q; raises the transmit events.
	std::vector<sent_frame> transmit(unsigned int q = 0, unsigned int g = 0);
	// Writes a frame into receive queue q; false (and the busy event) when
	// the ring has too few empty descriptors. Raises the receive events.
	bool receive(const std::vector<uint8_t> &frame, const rx_options &opt, unsigned int q = 0, unsigned int g = 0);
	bool receive(const std::vector<uint8_t> &frame) { return receive(frame, rx_options()); }
	// Resets the engine's ring positions (after the driver restarted).
	void rings_restarted();

private:
	void update_lines(unsigned int g);
};
