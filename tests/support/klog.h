/*
 * The kernel log as tests see it: a capture remembers where the log ended
 * when it was made and returns the records stored since, with their levels
 * and flags, exactly as printk stored them (text without a final newline).
 */
#pragma once

#include <string>
#include <vector>

struct klog_line {
	int level;
	unsigned int flags;
	std::string text;
	// A device message's metadata (empty for other messages).
	std::string subsystem;
	std::string device;
};

class KlogCapture {
public:
	KlogCapture();
	// Records stored since the capture was made (or last cleared).
	std::vector<klog_line> lines() const;
	// The texts alone, and all of them joined with newlines.
	std::vector<std::string> texts() const;
	std::string joined() const;
	// Whether any record since the start contains the text. A warning
	// report containing it is then one the running test expects (kwarn.h).
	bool contains(const std::string &needle) const;
	void clear();

private:
	unsigned long long start_seq_;
};
