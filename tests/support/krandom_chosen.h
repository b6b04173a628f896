/*
 * Chosen random bytes for host tests: a program linked with
 * -Wl,--wrap=_Z16get_random_bytesPvj (zelvo_test_link_static first)
 * includes this in one file; each draw of exactly the size of the next
 * queued value takes that value, every other draw goes to the generator.
 * Include after the system headers.
 */
#pragma once

#include <cstring>
#include <deque>
#include <vector>

#include <zelvo/types.h>

struct krandom_chosen {
	std::deque<std::vector<u8>> queued;
	unsigned int taken = 0;

	void clear()
	{
		queued.clear();
		taken = 0;
	}
	template <typename T> void add(T v)
	{
		const u8 *p = (const u8 *)&v;
		queued.emplace_back(p, p + sizeof(v));
	}
};

inline krandom_chosen &krandom_chosen_values()
{
	static krandom_chosen c;
	return c;
}

extern "C" void __real__Z16get_random_bytesPvj(void *buf, size_t len);
extern "C" void __wrap__Z16get_random_bytesPvj(void *buf, size_t len)
{
	krandom_chosen &c = krandom_chosen_values();
	if (!c.queued.empty() && c.queued.front().size() == len) {
		memcpy(buf, c.queued.front().data(), len);
		c.queued.pop_front();
		c.taken++;
		return;
	}
	__real__Z16get_random_bytesPvj(buf, len);
}
