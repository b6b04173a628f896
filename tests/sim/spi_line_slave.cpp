/*
 * Plays the slave's side of an SPI transfer on a fake_gpio. The constructor hooks on_drive, and
 * from then on driven follows the select and clock lines, collects the master's bits and has
 * present put reply bits on the pad. The mode and the reply have to be set before selection, as
 * phase 0 answers at once.
 */
#include "sim/spi_line_slave.h"
#include "sim/fake_gpio.h"

spi_line_slave::spi_line_slave(fake_gpio &c, unsigned int s, unsigned int o, unsigned int i)
	: chip(c), sck(s), mosi(o), miso(i)
{
	sck_level = (int)((chip.driven >> sck) & 1);
	chip.on_drive = [this](unsigned int line, int value) { driven(line, value); };
}

spi_line_slave::~spi_line_slave() { chip.on_drive = nullptr; }

void spi_line_slave::reply_words(const std::vector<unsigned int> &words, unsigned int bits)
{
	reply.clear();
	for (unsigned int w : words)
		for (unsigned int b = bits; b-- > 0;)
			reply.push_back((int)((w >> b) & 1));
}

std::vector<unsigned int> spi_line_slave::sampled_words(unsigned int bits) const
{
	std::vector<unsigned int> words;
	// Leftover bits short of a full word are dropped.
	for (size_t i = 0; i + bits <= sampled.size(); i += bits) {
		unsigned int w = 0;
		for (unsigned int b = 0; b < bits; b++)
			w = w << 1 | (unsigned int)sampled[i + b];
		words.push_back(w);
	}
	return words;
}

bool spi_line_slave::is_selected() const
{
	if (cs < 0)
		return true;
	bool level = (chip.driven >> cs) & 1;
	return level == cs_active_high;
}

// Puts the answer bit of a clock on the output pad (none past the reply).
void spi_line_slave::present(unsigned int clock)
{
	unsigned int out = three_wire ? mosi : miso;
	unsigned int first = three_wire ? command_bits + turnaround : 0;

	if (clock < first || clock - first >= reply.size())
		return;
	if (reply[clock - first])
		chip.pad |= 1u << out;
	else
		chip.pad &= ~(1u << out);
}

void spi_line_slave::driven(unsigned int line, int value)
{
	bool now = is_selected();

	// With no select line, the first line change counts as the selection.
	if (now && !selected) {
		selects++;
		clocks = 0;
		if (!cpha)
			present(0);
	}
	selected = now;
	// The clock level is followed even while unselected, so no false edge appears after selection.
	if (line != sck || !selected) {
		if (line == sck)
			sck_level = value;
		return;
	}
	if (value == sck_level)
		return;
	sck_level = value;
	// A leading edge leaves the idle level, which is cpol.
	bool leading = value != (int)cpol;
	// The clock this edge belongs to; a three-wire slave hears only the command's clocks.
	unsigned int clock = leading ? clocks : clocks - 1;
	bool listening = !three_wire || clock < command_bits;

	if (leading)
		clocks++;
	if (leading == cpha)
		present(cpha ? clock : clock + 1);
	else if (listening)
		sampled.push_back((chip.driven >> mosi) & 1);
}
