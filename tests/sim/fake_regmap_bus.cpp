// The fake register-file device of register-map tests.
#include <algorithm>

#include "sim/fake_regmap_bus.h"

#include <zelvo/irqflags.h>
#include <zelvo/slab.h>
#include <zelvo/timekeeping.h>

namespace sim {

namespace {

// The bus glue's own asynchronous record, as a real bus would embed it.
struct fake_async {
	struct regmap_async core;
	int result;
};

RegFile *self(void *ctx) { return static_cast<RegFile *>(ctx); }

} // namespace

RegFile::RegFile() = default;
RegFile::RegFile(const Geometry &g) : geo(g) {}

regmap_event &RegFile::record(regmap_op op)
{
	regmap_event e;
	e.op = op;
	e.t_ns = ktime_get();
	e.irqs_off = irqs_disabled();
	e.under_lock = locked;
	log.push_back(e);
	return log.back();
}

int RegFile::write_fault(unsigned int addr)
{
	if (fail_next_write) {
		int err = fail_next_write;
		fail_next_write = 0;
		return err;
	}
	if (addr == fail_addr)
		return fail_addr_err;
	return 0;
}

unsigned int RegFile::decode_addr(const uint8_t *b) const
{
	unsigned int a = 0;
	for (unsigned int i = 0; i < geo.reg_bytes; i++) {
		unsigned int byte = geo.reg_little ? b[i] : b[geo.reg_bytes - 1 - i];
		a |= byte << (8 * i);
	}
	return a & geo.addr_mask;
}

unsigned int RegFile::decode_val(const uint8_t *b) const
{
	unsigned int v = 0;
	for (unsigned int i = 0; i < geo.val_bytes; i++) {
		unsigned int byte = geo.val_little ? b[i] : b[geo.val_bytes - 1 - i];
		v |= byte << (8 * i);
	}
	return v;
}

void RegFile::encode_val(uint8_t *b, unsigned int v) const
{
	for (unsigned int i = 0; i < geo.val_bytes; i++) {
		uint8_t byte = (v >> (8 * i)) & 0xff;
		if (geo.val_little)
			b[i] = byte;
		else
			b[geo.val_bytes - 1 - i] = byte;
	}
}

std::vector<uint8_t> RegFile::val_bytes(unsigned int v) const
{
	std::vector<uint8_t> b(geo.val_bytes);
	encode_val(b.data(), v);
	return b;
}

void RegFile::store(unsigned int addr, unsigned int val)
{
	regs[addr] = val;
	writes.emplace_back(addr, val);
}

// Decodes a whole write frame into register writes; the first fault stops it.
int RegFile::apply_frame(const uint8_t *data, size_t count)
{
	size_t head = geo.reg_bytes + geo.pad_bytes;

	if (!geo.reg_bytes || count < head)
		return write_fault(~0u);
	if (geo.pairs) {
		for (size_t off = 0; off + head + geo.val_bytes <= count; off += head + geo.val_bytes) {
			unsigned int addr = decode_addr(data + off);
			int err = write_fault(addr);
			if (err)
				return err;
			store(addr, decode_val(data + off + head));
		}
		return 0;
	}
	unsigned int addr = decode_addr(data);
	int err = write_fault(addr);
	if (err)
		return err;
	unsigned int step = fifo.count(addr) ? 0 : geo.stride;
	for (size_t i = 0; head + (i + 1) * geo.val_bytes <= count; i++)
		store(addr + i * step, decode_val(data + head + i * geo.val_bytes));
	return 0;
}

int RegFile::cb_write(void *ctx, const void *data, size_t count)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::write);
	const uint8_t *b = static_cast<const uint8_t *>(data);
	e.bytes.assign(b, b + count);
	return rf->apply_frame(b, count);
}

int RegFile::cb_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
	RegFile *rf = self(ctx);
	if (rf->gather_unsupported)
		return -524;
	regmap_event &e = rf->record(regmap_op::gather_write);
	const uint8_t *r = static_cast<const uint8_t *>(reg), *v = static_cast<const uint8_t *>(val);
	e.bytes.assign(r, r + reg_len);
	e.vals.assign(v, v + val_len);
	std::vector<uint8_t> frame(e.bytes);
	frame.insert(frame.end(), e.vals.begin(), e.vals.end());
	return rf->apply_frame(frame.data(), frame.size());
}

int RegFile::cb_async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
			    struct regmap_async *async)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::async_write);
	const uint8_t *r = static_cast<const uint8_t *>(reg), *v = static_cast<const uint8_t *>(val);
	e.bytes.assign(r, r + reg_len);
	if (v)
		e.vals.assign(v, v + val_len);
	std::vector<uint8_t> frame(e.bytes);
	frame.insert(frame.end(), e.vals.begin(), e.vals.end());
	int result = rf->apply_frame(frame.data(), frame.size());
	if (rf->hold_async) {
		reinterpret_cast<fake_async *>(async)->result = result;
		rf->pending_.push_back({async});
		return 0;
	}
	regmap_async_complete_cb(async, result);
	return 0;
}

void RegFile::complete_async(int result)
{
	std::vector<held> done;
	done.swap(pending_);
	for (const held &h : done) {
		int r = reinterpret_cast<fake_async *>(h.async)->result;
		regmap_async_complete_cb(h.async, r ? r : result);
	}
}

struct regmap_async *RegFile::cb_async_alloc()
{
	fake_async *a = static_cast<fake_async *>(kzalloc(sizeof(fake_async), GFP_KERNEL));
	return a ? &a->core : nullptr;
}

int RegFile::cb_read(void *ctx, const void *reg, size_t reg_len, void *val, size_t val_len)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::read);
	const uint8_t *r = static_cast<const uint8_t *>(reg);
	uint8_t *out = static_cast<uint8_t *>(val);
	e.bytes.assign(r, r + reg_len);
	unsigned int addr = rf->decode_addr(r);
	unsigned int step = rf->fifo.count(addr) ? 0 : rf->geo.stride;
	for (size_t i = 0; (i + 1) * rf->geo.val_bytes <= val_len; i++)
		rf->encode_val(out + i * rf->geo.val_bytes, rf->regs[addr + i * step]);
	rf->log.back().vals.assign(out, out + val_len);
	return 0;
}

int RegFile::cb_reg_write(void *ctx, unsigned int reg, unsigned int val)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::reg_write);
	e.reg = reg;
	e.val = val;
	int err = rf->write_fault(reg);
	if (err)
		return err;
	rf->store(reg, val);
	return 0;
}

int RegFile::cb_reg_read(void *ctx, unsigned int reg, unsigned int *val)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::reg_read);
	e.reg = reg;
	*val = rf->regs[reg];
	e.val = *val;
	return 0;
}

int RegFile::cb_noinc_write(void *ctx, unsigned int reg, const void *val, size_t count)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::noinc_write);
	const uint8_t *v = static_cast<const uint8_t *>(val);
	e.reg = reg;
	e.count = count;
	e.vals.assign(v, v + count * rf->geo.val_bytes);
	return rf->write_fault(reg);
}

int RegFile::cb_noinc_read(void *ctx, unsigned int reg, void *val, size_t count)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::noinc_read);
	e.reg = reg;
	e.count = count;
	uint8_t *out = static_cast<uint8_t *>(val);
	std::fill(out, out + count * rf->geo.val_bytes, 0x5a);
	return 0;
}

int RegFile::cb_update_bits(void *ctx, unsigned int reg, unsigned int mask, unsigned int val)
{
	RegFile *rf = self(ctx);
	regmap_event &e = rf->record(regmap_op::update_bits);
	e.reg = reg;
	e.mask = mask;
	e.val = val;
	rf->store(reg, (rf->regs[reg] & ~mask) | (val & mask));
	return 0;
}

void RegFile::cb_lock(void *ctx)
{
	RegFile *rf = self(ctx);
	rf->record(regmap_op::lock);
	rf->locked = true;
}

void RegFile::cb_unlock(void *ctx)
{
	RegFile *rf = self(ctx);
	rf->record(regmap_op::unlock);
	rf->locked = false;
}

struct regmap_bus RegFile::bus(bool frames, bool gather, bool async, bool per_reg, bool noinc,
			       bool update_bits) const
{
	struct regmap_bus b = {};
	if (frames) {
		b.write = cb_write;
		b.read = cb_read;
	}
	if (gather)
		b.gather_write = cb_gather_write;
	if (async) {
		b.async_write = cb_async_write;
		b.async_alloc = cb_async_alloc;
	}
	if (per_reg) {
		b.reg_write = cb_reg_write;
		b.reg_read = cb_reg_read;
	}
	if (noinc) {
		b.reg_noinc_write = cb_noinc_write;
		b.reg_noinc_read = cb_noinc_read;
	}
	if (update_bits)
		b.reg_update_bits = cb_update_bits;
	return b;
}

void RegFile::config_frames(struct regmap_config *cfg) const
{
	cfg->read = cb_read;
	cfg->write = cb_write;
}

void RegFile::config_per_reg(struct regmap_config *cfg) const
{
	cfg->reg_read = cb_reg_read;
	cfg->reg_write = cb_reg_write;
}

void RegFile::config_lock(struct regmap_config *cfg)
{
	cfg->lock = cb_lock;
	cfg->unlock = cb_unlock;
	cfg->lock_arg = this;
}

size_t RegFile::count(regmap_op op) const
{
	size_t n = 0;
	for (const regmap_event &e : log)
		n += e.op == op;
	return n;
}

std::vector<regmap_event> RegFile::io() const
{
	std::vector<regmap_event> out;
	for (const regmap_event &e : log)
		if (e.op != regmap_op::lock && e.op != regmap_op::unlock)
			out.push_back(e);
	return out;
}

} // namespace sim
