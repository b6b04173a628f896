// A VPD EEPROM behind a function's VPD capability: writing the address
// word with the flag clear loads the dword at that address into the data
// register and sets the flag; writing it with the flag set stores the data
// register there and clears the flag. A stuck EEPROM never moves the flag.
#pragma once

#include "sim/pci_bus.h"

#include <memory>
#include <vector>

struct pci_vpd_model {
	std::vector<uint8_t> rom;
	bool stuck = false;
	// Address-word writes seen.
	unsigned int transactions = 0;
};

// Gives f a VPD capability at cap; the returned model is shared with f's hook.
inline std::shared_ptr<pci_vpd_model> attach_vpd(pci_function_model &f, unsigned int cap, std::vector<uint8_t> rom)
{
	auto m = std::make_shared<pci_vpd_model>();
	m->rom = std::move(rom);
	f.add_cap(cap, 0x03);
	f.after_write = [m, cap](pci_function_model &fn, unsigned int off, int width, uint32_t v) {
		if (off != cap + 2 || width != 2)
			return;
		m->transactions++;
		if (m->stuck)
			return;
		unsigned int addr = v & 0x7fff;
		if (v & 0x8000) {
			uint32_t d = fn.get32(cap + 4);
			for (unsigned int i = 0; i < 4; i++)
				if (addr + i < m->rom.size())
					m->rom[addr + i] = (uint8_t)(d >> (8 * i));
			fn.put16(cap + 2, (uint16_t)addr);
		} else {
			uint32_t d = 0;
			for (unsigned int i = 0; i < 4; i++)
				d |= (uint32_t)(addr + i < m->rom.size() ? m->rom[addr + i] : 0xff) << (8 * i);
			fn.put32(cap + 4, d);
			fn.put16(cap + 2, (uint16_t)(addr | 0x8000));
		}
	};
	return m;
}
