/*
 * Emulates NOR flash chips behind a memory-mapped window. Accesses arrive through the two hooks;
 * read and write split an aligned bus word into one port value per interleaved chip and pass each
 * to that chip's command state machine, Intel style in lane_value and chip_write, AMD style in
 * their amd_ counterparts. Reads are not passive: polling a busy chip counts its operation down
 * and completes it, so the number and width of reads matter. Command state and data belong to each
 * chip, while the injected-failure counters and the write log are shared by the whole model.
 */
#include "sim/cfi_flash.h"

#include <algorithm>

namespace {

u32 model_read(host_mmio_model *m, unsigned long ofs, int width) { return ((cfi_flash *)m->priv)->read(ofs, width); }

void model_write(host_mmio_model *m, unsigned long ofs, int width, u32 v)
{
	((cfi_flash *)m->priv)->write(ofs, width, v);
}

void put_le16(std::vector<u8> &q, size_t at, unsigned v)
{
	q[at] = (u8)v;
	q[at + 1] = (u8)(v >> 8);
}

} // namespace

cfi_flash::cfi_flash(const cfi_flash_geometry &geometry, unsigned long base) : g(geometry)
{
	// Chips are stored set by set, then lane by lane: with interleave 2, lane 0 of the second set
	// is chips[2].
	chips.resize((size_t)(g.chipsets * g.interleave));
	// Programming can just clear bits, so a blank chip has to start as all ones.
	for (auto &c : chips)
		c.data.assign(chip_size(), 0xff);
	build_query();
	mmio.base = base;
	mmio.size = g.window ? g.window : set_span() * (u32)g.chipsets;
	mmio.read = model_read;
	mmio.write = model_write;
	// The hooks find the model through this pointer, so the object must stay at one address while
	// it is registered.
	mmio.priv = this;
	host_mmio_register(&mmio);
}

cfi_flash::~cfi_flash() { host_mmio_unregister(&mmio); }

struct map_info cfi_flash::map(const char *name)
{
	struct map_info m = {};
	m.name = name;
	m.size = window();
	m.phys = (u32)base();
	m.virt = (void *)base();
	m.bankwidth = g.bankwidth;
	simple_map_init(&m);
	return m;
}

// The table is indexed by chip word address, so query[0x10] is what word 0x10 returns. Its fixed
// part ends after the 4-byte region entries (two regions end at 0x2d + 8 = 0x35), and the extended
// table is appended exactly there, so nothing may be pushed before it.
void cfi_flash::build_query()
{
	unsigned nregions = (unsigned)g.regions.size();
	size_t ptable = 0x2d + 4 * nregions;
	std::vector<u8> &q = query;

	q.assign(ptable, 0);
	q[0x10] = 'Q';
	q[0x11] = 'R';
	q[0x12] = 'Y';
	put_le16(q, 0x13, g.primary_id);
	// A zero address tells the reader that there is no extended table; primary and alternate ids
	// may both point at the same one.
	put_le16(q, 0x15, g.ext && g.primary_id ? (unsigned)ptable : 0);
	put_le16(q, 0x17, g.alternate_id);
	put_le16(q, 0x19, g.ext && g.alternate_id ? (unsigned)ptable : 0);
	q[0x1b] = 0x27;
	q[0x1c] = 0x36;
	q[0x1f] = g.word_typ;
	q[0x20] = g.buf_typ;
	q[0x21] = g.erase_typ;
	q[0x22] = g.chip_erase_typ;
	q[0x23] = g.word_max;
	q[0x24] = g.buf_max;
	q[0x25] = g.erase_max;
	q[0x26] = g.chip_erase_max;
	q[0x27] = (u8)g.dev_size;
	put_le16(q, 0x28, g.device_type == 2 ? 1 : 0);
	put_le16(q, 0x2a, g.max_buf_write_size);
	q[0x2c] = (u8)nregions;
	for (unsigned i = 0; i < nregions; i++) {
		// Counts are stored minus one and sizes in units of 256 bytes: eight blocks of 0x4000 give
		// 7 and 0x40.
		put_le16(q, 0x2d + 4 * i, g.regions[i].second - 1);
		put_le16(q, 0x2f + 4 * i, g.regions[i].first / 256);
	}
	q[3] = g.query_byte3;
	if (!g.ext)
		return;

	auto push = [&](std::initializer_list<unsigned> bytes) {
		for (unsigned b : bytes)
			q.push_back((u8)b);
	};
	push({'P', 'R', 'I', (unsigned)g.ext_major, (unsigned)g.ext_minor});
	if (amd()) {
		// Position gives these bytes their meaning: counted from the 'P', top_bottom must land at
		// byte 15 and software_features at byte 19.
		push({0, 2, 1, 0, g.blk_prot_unprot, 0, 0, 0, 0, 0, g.top_bottom, 0, 0, 0, g.software_features});
		return;
	}
	push({g.feature_support & 0xff, (g.feature_support >> 8) & 0xff, (g.feature_support >> 16) & 0xff,
	      g.feature_support >> 24});
	push({g.suspend_cmd_support, 0x01, 0x00, 0x50, 0x00, g.num_protection_fields, 0x80, 0x00, 0x03, 0x03});
	// The first protection field is the tail of the push above, so the loop starts at 1 and adds
	// ten bytes for each further field.
	for (int i = 1; i < g.num_protection_fields; i++)
		push({0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
	if (g.ext_minor >= '1') {
		push({0, g.burst_bytes});
		for (int i = 0; i < g.burst_bytes; i++)
			push({0});
	}
	if (g.ext_minor >= '3') {
		std::vector<u16> parts = g.partition_regions.empty() ? std::vector<u16>{1} : g.partition_regions;
		push({(unsigned)parts.size()});
		if (g.ext_minor >= '4')
			push({14, 0});
		auto r = g.regions.empty() ? std::pair<unsigned, unsigned>{256, 1} : g.regions[0];
		for (u16 n : parts) {
			push({n & 0xffu, (unsigned)n >> 8, 0x11, 0x00, 0x00, 1});
			push({(r.second - 1) & 0xff, (r.second - 1) >> 8, (r.first / 256) & 0xff, (r.first / 256) >> 8, 0x64,
			      0x00, 0x01, 0x03});
		}
	}
	if (g.ext_minor >= '4')
		push({g.prog_reg_shift, 0, 8, 0, 8, 0});
}

// Partitions are equal slices of the chip, a region count of 0 being taken as 1. A 0x20000-byte
// chip with four partitions has slices of 0x8000, so address 0x9000 is in partition 1. Without
// feature bit 9 or a new enough table, everything is partition 0 and shares one read mode.
u32 cfi_flash::partition_of(u32 chip_addr) const
{
	unsigned parts = 0;
	if (g.ext && g.ext_minor >= '3' && (g.feature_support & (1u << 9)))
		for (u16 n : g.partition_regions.empty() ? std::vector<u16>{1} : g.partition_regions)
			parts += n ? n : 1;
	return parts > 1 ? chip_addr / (chip_size() / parts) : 0;
}

// The window repeats the chip sets when it is larger than they are.
cfi_flash::chip &cfi_flash::chip_of(u32 ofs, int lane)
{
	// With two sets of span 0x40000 and interleave 2, offset 0x50000 on lane 1 is in set 1, which
	// gives chips[1 * 2 + 1].
	u32 span = set_span();
	ofs %= span * (u32)g.chipsets;
	return chips[(size_t)((ofs / span) * (u32)g.interleave + (u32)lane)];
}

// The chip byte address of a window byte, the chip's port being bankwidth / interleave bytes of the bus.
u32 cfi_flash::chip_byte(u32 ofs) const
{
	// With a 4-byte bus and two chips, m is 2: window offsets 5 and 7 both give chip byte 3, on
	// lanes 0 and 1. The lane is worked out separately by the callers.
	u32 span = set_span();
	u32 m = (u32)(g.bankwidth / g.interleave);
	u32 within = (ofs % (span * (u32)g.chipsets)) % span;
	return (within / (u32)g.bankwidth) * m + (within % (u32)g.bankwidth) % m;
}

// Walks the regions in address order and rounds down within the matching one: with 0x4000-byte
// blocks, address 0x9000 gives start 0x8000. The start serves as the key in the lock and
// protection sets, so lookups must go through here too.
u32 cfi_flash::block_of(u32 chip_addr, u32 *size) const
{
	u32 start = 0;
	for (const auto &r : g.regions) {
		if (chip_addr < start + r.first * r.second) {
			*size = r.first;
			return start + (chip_addr - start) / r.first * r.first;
		}
		start += r.first * r.second;
	}
	*size = g.regions.empty() ? 1 : g.regions.back().first;
	return chip_addr;
}

// The ready bit is set whether or not the erase worked. An injected failure is used up here, adds
// the erase-error bit and leaves the data as it was.
void cfi_flash::finish_erase(chip &c)
{
	c.erasing = false;
	c.status |= 0x80;
	if (erase_failures) {
		erase_failures--;
		c.status |= 0x20;
		return;
	}
	std::fill(c.data.begin() + c.erase_addr, c.data.begin() + c.erase_addr + c.erase_size, 0xff);
}

bool cfi_flash::amd() const
{
	auto is_amd = [](u16 id) { return id == 0x0002 || id == 0x0006 || id == 0x0701; };
	// The alternate id counts only when the primary is zero; otherwise the primary decides alone.
	return is_amd(g.primary_id) || (g.primary_id == 0 && is_amd(g.alternate_id));
}

bool cfi_flash::amd_status_mode() const { return g.ext && g.ext_minor >= '5' && (g.software_features & 3) == 1; }

// Callers must set apply, apply_secsi and erase_op first, because with no polls to wait for the
// operation completes inside this call. A stuck one stays busy whatever the poll count, until a
// reset.
void cfi_flash::amd_start(chip &c, u32 value, unsigned polls, bool stuck)
{
	c.busy = true;
	c.stuck = stuck;
	c.busy_value = value;
	c.busy_left = polls;
	c.toggle = 0;
	if (!polls && !stuck)
		amd_finish(c);
}

void cfi_flash::amd_finish(chip &c)
{
	u32 m = (u32)(g.bankwidth / g.interleave);

	c.busy = false;
	for (const auto &w : c.apply)
		for (u32 i = 0; i < m; i++) {
			// The first byte in address order is the top byte of the port value: 0x1234 on a
			// 2-byte port stores 0x12, then 0x34. Storing is an AND, so 0xf0 over 0x3c leaves
			// 0x30.
			u8 b = (u8)(w.second >> (8 * (m - 1 - i)));
			u32 a = w.first + i;
			if (c.apply_secsi)
				c.secsi[a % c.secsi.size()] &= b;
			else
				c.data[a % chip_size()] &= b;
		}
	c.apply.clear();
	if (c.erase_op)
		std::fill(c.data.begin() + c.erase_addr, c.data.begin() + c.erase_addr + c.erase_size, 0xff);
	c.erase_op = false;
}

// Sources are tried by priority: a running operation hides everything else, then a requested
// status read, then query or identification, and last the data of the current mode.
u32 cfi_flash::amd_lane_value(chip &c, u32 chip_addr)
{
	u32 m = (u32)(g.bankwidth / g.interleave);
	u32 word = chip_addr / (u32)g.device_type;
	u32 v = 0;

	if (c.busy) {
		// The status request lasts for one read. While busy it returns 0, ready bit clear, yet
		// still counts as a poll.
		bool status = c.status_next;
		c.status_next = false;
		if (status) {
			v = 0;
		} else {
			// DQ7 shows the complement of the final data, DQ6 toggles on every read.
			v = (c.busy_value ^ 0x80u ^ c.toggle) & (m == 4 ? 0xffffffffu : (1u << (8 * m)) - 1);
			// Flipped after the value is formed: polling for a final 0xffff gives 0xff7f, then
			// 0xff3f, then 0xff7f again.
			c.toggle ^= 0x40;
		}
		// The read that brings the count to zero still returns the busy value; the next read is
		// the first to see the result.
		if (!c.stuck && c.busy_left && --c.busy_left == 0)
			amd_finish(c);
		return v;
	}
	if (c.status_next) {
		c.status_next = false;
		return 0x80u | c.sr_errors;
	}
	if (c.amd_query == QUERY)
		return word < query.size() ? query[word] : 0;
	if (c.amd_query == IDENT)
		return word == 0 ? g.mfr : word == 1 ? g.id : 0;
	switch (c.amode) {
	case AMD_SECSI:
		for (u32 i = 0; i < m; i++)
			v = (v << 8) | (chip_addr + i < c.secsi.size() ? c.secsi[chip_addr + i] : 0xff);
		return v;
	case AMD_PPB: {
		u32 size, b = block_of(chip_addr, &size);
		// A protected block reads as 0, an unprotected one as 1.
		return c.ppb.count(b) ? 0 : 1;
	}
	case AMD_LOCKREG:
		return c.lockreg;
	case AMD_ARRAY:
		break;
	}
	for (u32 i = 0; i < m; i++)
		v = (v << 8) | c.data[(chip_addr + i) % chip_size()];
	return v;
}

// Decoding order matters. An awaited second cycle is consumed first, so program data of 0xf0 is
// not mistaken for a reset; then come the reset, the unlock cycles, the commands that need them
// and finally those that do not.
void cfi_flash::amd_chip_write(chip &c, u32 chip_addr, u32 v)
{
	u8 cmd = (u8)v;
	// Unlock addresses are compared in device words: on an x16 chip, byte address 0xaaa is word
	// 0x555.
	u32 word = chip_addr / (u32)g.device_type;
	bool old_sst = g.primary_id == 0x0701 || (g.primary_id == 0 && g.alternate_id == 0x0701);
	u32 u1 = old_sst ? 0x5555 : 0x555, u2 = old_sst ? 0x2aaa : 0x2aa;
	u32 size, block = block_of(chip_addr, &size);

	auto fail_or_apply = [&](std::vector<std::pair<u32, u32>> words) {
		// The target is fixed when the program starts, so leaving the secure area while it is busy
		// does not redirect the data.
		c.apply_secsi = c.amode == AMD_SECSI;
		if (program_failures) {
			program_failures--;
			c.sr_errors |= 0x10;
			words.clear();
		}
		c.apply = words;
		bool stuck = stuck_programs > 0;
		if (stuck)
			stuck_programs--;
		// A failed program still runs its busy period, but with no words to store; the polled
		// value then comes from the last bus write.
		amd_start(c, words.empty() ? v : words.back().second, g.program_polls, stuck);
	};

	switch (c.apending) {
	case A_PROGRAM:
		c.apending = A_NONE;
		word_programs++;
		fail_or_apply({{chip_addr, v}});
		return;
	case A_BUF_COUNT:
		// The count arrives minus one: a value of 15 announces 16 words.
		c.buf_words = (v & 0xffff) + 1;
		c.buf.clear();
		c.apending = A_BUF_DATA;
		return;
	case A_BUF_DATA:
		c.buf.push_back({chip_addr, v});
		if (--c.buf_words == 0)
			c.apending = A_BUF_CONFIRM;
		return;
	case A_BUF_CONFIRM: {
		c.apending = A_NONE;
		if (cmd != 0x29) {
			c.sr_errors |= 0x08;
			return;
		}
		// With the default exponent 5 the buffer is 32 bytes, so 0x3e and 0x40 fall in different
		// buffers. Such a word is counted as a violation but still programmed.
		u32 wbuf = 1u << g.max_buf_write_size;
		buffer_programs++;
		for (const auto &w : c.buf)
			if (w.first / wbuf != c.buf_addr / wbuf)
				buffer_violations++;
		fail_or_apply(c.buf);
		return;
	}
	case A_PPB_PROGRAM:
		c.apending = A_NONE;
		if (cmd == 0x00)
			c.ppb.insert(block);
		return;
	case A_PPB_ERASE:
		c.apending = A_NONE;
		if (cmd == 0x30)
			c.ppb.clear();
		return;
	case A_LOCKREG_PROGRAM:
		c.apending = A_NONE;
		c.lockreg &= (u8)v;
		return;
	default:
		break;
	}

	if (cmd == 0xf0) {
		// A reset ends a hung operation and every command under way.
		c.unlock = 0;
		c.apending = A_NONE;
		if (c.busy) {
			c.busy = c.stuck = false;
			c.apply.clear();
			c.erase_op = false;
		}
		// amode is left alone, so a reset inside the secure or protection modes does not leave
		// them; command 0x00 does.
		c.amd_query = ARRAY;
		c.status_next = false;
		c.sr_errors = 0;
		return;
	}
	if (c.unlock == 0 && cmd == 0xaa && word == u1) {
		c.unlock = 1;
		return;
	}
	if (c.unlock == 1) {
		// A wrong second cycle drops the whole sequence, which must then restart from 0xaa.
		c.unlock = cmd == 0x55 && word == u2 ? 2 : 0;
		return;
	}
	if (c.unlock == 2) {
		c.unlock = 0;
		// Erase takes six writes: aa, 55, 80, aa, 55, then the erase command. A_ERASE_SETUP
		// survives the second unlock pair because the switch above lets it through; any other
		// sixth command cancels the erase.
		if (c.apending == A_ERASE_SETUP) {
			c.apending = A_NONE;
			if (cmd == 0x10 && word == u1) {
				chip_erases++;
				c.erase_addr = 0;
				c.erase_size = chip_size();
			} else if (cmd == 0x30 || cmd == 0x50) {
				c.erase_addr = block;
				c.erase_size = size;
			} else {
				return;
			}
			c.apply.clear();
			c.erase_op = true;
			if (erase_failures) {
				erase_failures--;
				c.erase_op = false;
				c.sr_errors |= 0x20;
			}
			bool stuck = stuck_erases > 0;
			if (stuck)
				stuck_erases--;
			amd_start(c, 0xffffffffu, g.erase_polls, stuck);
			return;
		}
		// Tested before the check on word, because this command is addressed to the block being
		// written rather than to the unlock address.
		if (cmd == 0x25) {
			c.apending = A_BUF_COUNT;
			c.buf_addr = chip_addr;
			return;
		}
		if (word != u1)
			return;
		switch (cmd) {
		case 0xa0:
			c.apending = A_PROGRAM;
			return;
		case 0x80:
			c.apending = A_ERASE_SETUP;
			return;
		case 0x88:
			c.amode = AMD_SECSI;
			return;
		case 0xc0:
			c.amode = AMD_PPB;
			return;
		case 0x40:
			c.amode = AMD_LOCKREG;
			return;
		default:
			break;
		}
	}
	// Until the second unlock pair is complete, other commands are ignored, so they cannot change
	// the read mode halfway through an erase sequence.
	if (c.apending == A_ERASE_SETUP)
		return;
	if ((c.amode == AMD_PPB || c.amode == AMD_LOCKREG) && cmd == 0xa0) {
		c.apending = c.amode == AMD_PPB ? A_PPB_PROGRAM : A_LOCKREG_PROGRAM;
		return;
	}
	if (c.amode == AMD_PPB && cmd == 0x80) {
		c.apending = A_PPB_ERASE;
		return;
	}
	switch (cmd) {
	case 0x98:
		if (g.answers_query)
			c.amd_query = QUERY;
		break;
	case 0x90:
		c.amd_query = IDENT;
		break;
	case 0x00:
		c.amd_query = ARRAY;
		// Both fields are restored, since leaving a special mode with 0x90 then 0x00 passes
		// through IDENT on the way.
		c.amode = AMD_ARRAY;
		break;
	case 0xff:
		c.amd_query = ARRAY;
		break;
	case 0x70:
		if (amd_status_mode())
			c.status_next = true;
		break;
	default:
		break;
	}
}

void cfi_flash::ppb_lock(u32 ofs)
{
	u32 size, b = block_of(chip_byte(ofs), &size);
	for (int lane = 0; lane < g.interleave; lane++)
		chip_of(ofs, lane).ppb.insert(b);
}

bool cfi_flash::ppb_locked(u32 ofs) const
{
	u32 size, b = block_of(chip_byte(ofs), &size);
	u32 span = set_span();
	u32 set = (ofs % (span * (u32)g.chipsets)) / span;
	// Looks at lane 0 alone, relying on ppb_lock having marked every chip of the set.
	return chips[set * (u32)g.interleave].ppb.count(b) != 0;
}

// One chip's port value (m bytes) at its byte address, by mode.
u32 cfi_flash::lane_value(chip &c, u32 chip_addr)
{
	u32 m = (u32)(g.bankwidth / g.interleave);
	u32 word = chip_addr / (u32)g.device_type;
	if (amd())
		return amd_lane_value(c, chip_addr);
	// A partition not yet addressed gets a new map entry with value zero, which is ARRAY.
	enum mode mode = c.modes[partition_of(chip_addr)];

	// The partition being erased shows the status; others read on.
	if (c.erasing && !c.suspended && partition_of(chip_addr) == partition_of(c.erase_addr))
		mode = STATUS;
	switch (mode) {
	case ARRAY: {
		u32 v = 0;
		for (u32 i = 0; i < m; i++)
			v = (v << 8) | c.data[(chip_addr + i) % chip_size()];
		return v;
	}
	case QUERY:
		return word < query.size() ? query[word] : 0;
	case STATUS:
		if (c.erasing && !c.suspended) {
			// The read that uses up the last poll already reports ready: with erase_polls 3, two
			// reads show busy and the third shows the result.
			if (c.polls_left)
				c.polls_left--;
			if (c.polls_left)
				return c.status & ~0x80u;
			finish_erase(c);
		}
		return c.status;
	case IDENT: {
		u32 size, start = block_of(chip_addr, &size);
		// The lock state is at word 2 of each block, while the ids answer just at words 0 and 1 of
		// the chip.
		u32 rel = word - start / (u32)g.device_type;
		if (rel == 2)
			return c.locked.count(start) ? 1 : 0;
		if (word == 0)
			return g.mfr;
		if (word == 1)
			return g.id;
		return 0;
	}
	}
	return 0;
}

// A pending second cycle takes the value before it can be decoded as a command. Most paths leave
// the addressed partition in status mode, so the array is not readable there until 0xff or 0xf0 is
// written.
void cfi_flash::chip_write(chip &c, u32 chip_addr, u32 v)
{
	if (amd()) {
		amd_chip_write(c, chip_addr, v);
		return;
	}
	u32 m = (u32)(g.bankwidth / g.interleave);
	u8 cmd = (u8)v;
	u32 size, block = block_of(chip_addr, &size);
	enum mode &mode = c.modes[partition_of(chip_addr)];

	auto program = [&](u32 addr, u32 val) {
		u32 bsize, b = block_of(addr, &bsize);
		if (c.locked.count(b)) {
			// A locked block keeps its data and reports both the program error (0x10) and the lock
			// error (0x02).
			c.status |= 0x12;
			return;
		}
		for (u32 i = 0; i < m; i++)
			c.data[(addr + i) % chip_size()] &= (u8)(val >> (8 * (m - 1 - i)));
	};

	switch (c.pending) {
	case PROGRAM:
		c.pending = NONE;
		mode = STATUS;
		word_programs++;
		program(chip_addr, v);
		c.status |= program_error;
		programmed_ = true;
		return;
	case ERASE_SETUP:
		c.pending = NONE;
		mode = STATUS;
		if (cmd != 0xd0) {
			// Setting the erase and program error bits together marks a bad command sequence.
			c.status |= 0x30;
		} else if (c.locked.count(block)) {
			c.status |= 0x22;
		} else {
			c.erasing = true;
			c.suspended = false;
			c.erase_addr = block;
			c.erase_size = size;
			c.polls_left = g.erase_polls;
			c.status &= ~0x80u;
			if (!c.polls_left)
				finish_erase(c);
		}
		return;
	case BUF_COUNT:
		c.buf_words = (v & 0xffff) + 1;
		c.buf.clear();
		c.pending = BUF_DATA;
		return;
	case BUF_DATA:
		c.buf.push_back({chip_addr, v});
		if (--c.buf_words == 0)
			c.pending = BUF_CONFIRM;
		return;
	case BUF_CONFIRM: {
		c.pending = NONE;
		mode = STATUS;
		if (cmd != 0xd0) {
			c.status |= 0x30;
			return;
		}
		u32 wbuf = 1u << g.max_buf_write_size;
		buffer_programs++;
		for (const auto &w : c.buf) {
			if (w.first / wbuf != c.buf_addr / wbuf)
				buffer_violations++;
			program(w.first, w.second);
		}
		c.status |= program_error;
		programmed_ = true;
		return;
	}
	case LOCK_SETUP:
		c.pending = NONE;
		mode = STATUS;
		if (cmd == 0x01)
			c.locked.insert(block);
		else if (cmd == 0xd0)
			c.locked.erase(block);
		return;
	case NONE:
		break;
	}

	switch (cmd) {
	case 0xff:
	case 0xf0:
		mode = ARRAY;
		break;
	case 0x98:
		if (g.answers_query)
			mode = QUERY;
		break;
	case 0x70:
		mode = STATUS;
		break;
	case 0x50:
		// Drops the error bits 0x20, 0x10, 0x08 and 0x02; ready and suspended stay as they are.
		c.status &= ~0x3au;
		break;
	case 0x90:
		mode = IDENT;
		break;
	case 0x20:
		c.pending = ERASE_SETUP;
		mode = STATUS;
		break;
	case 0x10:
	case 0x40:
	case 0x41:
		c.pending = PROGRAM;
		mode = STATUS;
		break;
	case 0xe8:
	case 0xe9:
		c.pending = BUF_COUNT;
		c.buf_addr = chip_addr;
		mode = STATUS;
		break;
	case 0xb0:
		if (c.erasing && !c.suspended) {
			// polls_left is kept, so a resumed erase carries on with the reads it still had to go.
			c.suspended = true;
			c.status |= 0xc0;
		}
		mode = STATUS;
		break;
	case 0xd0:
		if (c.suspended) {
			c.suspended = false;
			c.status &= ~0xc0u;
		}
		mode = STATUS;
		break;
	case 0x60:
		c.pending = LOCK_SETUP;
		break;
	default:
		break;
	}
}

// Every byte reads the chip's whole port once, so a narrow or unaligned access to a busy chip can
// use up several polls.
u8 cfi_flash::read_byte(u32 ofs)
{
	u32 m = (u32)(g.bankwidth / g.interleave);
	int lane = (int)((ofs % (u32)g.bankwidth) / m);
	u32 caddr = chip_byte(ofs);
	u32 word_start = caddr - caddr % m;
	u32 v = lane_value(chip_of(ofs, lane), word_start);
	return (u8)(v >> (8 * (m - 1 - (caddr - word_start))));
}

u32 cfi_flash::read(unsigned long ofs, int width)
{
	int bw = g.bankwidth;
	u32 m = (u32)(bw / g.interleave);

	// A whole bus word: each chip answers once (a status read counts once).
	if (width == bw && ofs % (unsigned long)bw == 0) {
		// Lane 0 supplies the top bits: lanes reading 0x1234 and 0x5678 make 0x12345678.
		u32 v = 0;
		for (int lane = 0; lane < g.interleave; lane++)
			v = (v << (8 * m)) | lane_value(chip_of((u32)ofs, lane), chip_byte((u32)ofs + (u32)lane * m));
		return v;
	}
	u32 v = 0;
	for (int i = 0; i < width; i++)
		v = (v << 8) | read_byte((u32)ofs + (u32)i);
	return v;
}

void cfi_flash::write(unsigned long ofs, int width, u32 value)
{
	int bw = g.bankwidth;
	u32 m = (u32)(bw / g.interleave);
	// A 4-byte port needs its own case because shifting a 32-bit value by 32 is undefined.
	u32 mask = m == 4 ? 0xffffffffu : (1u << (8 * m)) - 1;

	// Logged before the width check, so writes that the chips ignore are recorded too.
	writes.push_back({(u32)ofs, value});
	if (width != bw || ofs % (unsigned long)bw)
		return;
	for (int lane = 0; lane < g.interleave; lane++) {
		u32 lv = (value >> (8 * m * (u32)(g.interleave - 1 - lane))) & mask;
		chip_write(chip_of((u32)ofs, lane), chip_byte((u32)ofs + (u32)lane * m), lv);
	}
	// An injected program error ends one operation, on every chip of the set.
	if (programmed_)
		program_error = 0;
	programmed_ = false;
}

// Reads the stored data directly, so it neither depends on the read mode nor counts as a poll.
std::vector<u8> cfi_flash::array(u32 ofs, u32 len) const
{
	std::vector<u8> out;
	u32 m = (u32)(g.bankwidth / g.interleave);
	for (u32 i = 0; i < len; i++) {
		u32 o = ofs + i;
		int lane = (int)((o % (u32)g.bankwidth) / m);
		u32 span = set_span();
		u32 set = (o % (span * (u32)g.chipsets)) / span;
		out.push_back(chips[set * (u32)g.interleave + (u32)lane].data[chip_byte(o)]);
	}
	return out;
}

// Overwrites instead of ANDing, so unlike a program it can turn 0 bits back into 1.
void cfi_flash::fill(u32 ofs, const std::vector<u8> &bytes)
{
	u32 m = (u32)(g.bankwidth / g.interleave);
	for (u32 i = 0; i < bytes.size(); i++) {
		u32 o = ofs + i;
		int lane = (int)((o % (u32)g.bankwidth) / m);
		chip_of(o, lane).data[chip_byte(o)] = bytes[i];
	}
}

void cfi_flash::set_status_bits(u8 bits)
{
	for (auto &c : chips)
		c.status |= bits;
}

std::vector<u8> cfi_flash::commands_at(u32 ofs) const
{
	std::vector<u8> out;
	for (const auto &w : writes)
		if (w.ofs == ofs)
			out.push_back((u8)w.val);
	return out;
}

void cfi_flash::lock_block(u32 ofs)
{
	u32 size, b = block_of(chip_byte(ofs), &size);
	for (int lane = 0; lane < g.interleave; lane++)
		chip_of(ofs, lane).locked.insert(b);
}

bool cfi_flash::locked(u32 ofs) const
{
	u32 size, b = block_of(chip_byte(ofs), &size);
	u32 span = set_span();
	u32 set = (ofs % (span * (u32)g.chipsets)) / span;
	return chips[set * (u32)g.interleave].locked.count(b) != 0;
}
