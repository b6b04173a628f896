/*
 * Reads back what printk stored, by sequence number. A capture keeps only the number the next
 * record will get. lines() walks the ring from there, and texts(), joined() and contains() build
 * on that walk, so each call reads the ring afresh.
 */
#include <string>
#include <vector>

#include "klog.h"
#include "../../kernel/printk/printk_ringbuffer.h"
#include <zelvo/console.h>

static unsigned long long klog_next_seq()
{
	printk_ring_setup();
	return log_ring_next_seq(printk_ring);
}

// A fixed-size field of the record, up to its first NUL.
template <size_t N> static std::string field(const char (&f)[N])
{
	size_t n = 0;
	while (n < N && f[n])
		n++;
	return std::string(f, n);
}

KlogCapture::KlogCapture() : start_seq_(klog_next_seq()) {}

void KlogCapture::clear() { start_seq_ = klog_next_seq(); }

std::vector<klog_line> KlogCapture::lines() const
{
	std::vector<klog_line> out;
	// Shared by all calls, so each text is copied out before the next read.
	static char text[1024];
	struct log_info info;
	struct log_record r = {&info, text, sizeof(text)};
	unsigned long long seq = start_seq_;
	while (log_ring_read_valid(printk_ring, seq, &r)) {
		out.push_back({info.level, info.flags, std::string(text, info.text_len), field(info.dev_info.subsystem),
			       field(info.dev_info.device)});
		// Steps from the number the read reported, not the one asked for, so a jump ahead repeats
		// nothing.
		seq = info.seq + 1;
	}
	return out;
}

std::vector<std::string> KlogCapture::texts() const
{
	std::vector<std::string> out;
	for (auto &l : lines())
		out.push_back(l.text);
	return out;
}

std::string KlogCapture::joined() const
{
	std::string s;
	for (auto &l : lines()) {
		s += l.text;
		s += '\n';
	}
	return s;
}

// kwarn.cpp: a warning report whose text a test asserts is one it expects.
void ktest_warning_looked_for(const std::string &text);

bool KlogCapture::contains(const std::string &needle) const
{
	// Records are joined by newlines, so a needle with a newline in it can span two of them.
	bool found = joined().find(needle) != std::string::npos;
	if (found)
		ktest_warning_looked_for(needle);
	return found;
}
