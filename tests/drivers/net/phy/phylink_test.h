// A MAC and a PCS for tests of the link manager: every operation the
// manager calls is recorded in order with its arguments, as text
// ("mac_up fixed rgmii 1000 full tx 0 rx 0"), and the results the test
// wants are handed back. The PCS reads its state through a callback (the
// clause-22 helpers on a register model, or a fixed state).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/phylink.h>

namespace phylinktest {

inline const char *mode_name(unsigned int mode)
{
	return mode == PHYLINK_MODE_PHY ? "phy" : mode == PHYLINK_MODE_FIXED ? "fixed" : "inband";
}
inline std::string duplex_name(int duplex)
{
	return duplex == DUPLEX_FULL ? "full" : duplex == DUPLEX_HALF ? "half" : std::to_string(duplex);
}

struct rec_pcs {
	struct phylink_pcs_handle pcs = {};
	struct phylink_pcs_table ops = {};
	std::vector<std::string> *calls;
	int config_result = 0;
	std::function<void(struct phylink_state *)> read;

	explicit rec_pcs(std::vector<std::string> *log) : calls(log)
	{
		pcs.ops = &ops;
		ops.pcs_start = [](struct phylink_pcs_handle *p) {
			of(p)->calls->push_back("pcs_start");
			return 0;
		};
		ops.pcs_shutdown = [](struct phylink_pcs_handle *p) { of(p)->calls->push_back("pcs_shutdown"); };
		ops.pcs_before_config = [](struct phylink_pcs_handle *p, enum phy_interface_t i) {
			of(p)->calls->push_back(std::string("pcs_before_config ") + phy_modes(i));
		};
		ops.pcs_after_config = [](struct phylink_pcs_handle *p, enum phy_interface_t i) {
			of(p)->calls->push_back(std::string("pcs_after_config ") + phy_modes(i));
			return 0;
		};
		ops.pcs_read_state = [](struct phylink_pcs_handle *p, struct phylink_state *state) {
			if (of(p)->read)
				of(p)->read(state);
			else
				state->link = 0;
		};
		ops.pcs_config = [](struct phylink_pcs_handle *p, unsigned int neg, enum phy_interface_t i,
				    const unsigned long *, bool permit) {
			of(p)->calls->push_back("pcs_config " + std::to_string(neg) + " " + phy_modes(i) + " pause " +
						std::to_string(permit));
			return of(p)->config_result;
		};
		ops.pcs_restart_an = [](struct phylink_pcs_handle *p) { of(p)->calls->push_back("pcs_restart_an"); };
		ops.pcs_up = [](struct phylink_pcs_handle *p, unsigned int neg, enum phy_interface_t i, int speed,
				int duplex) {
			of(p)->calls->push_back("pcs_up " + std::to_string(neg) + " " + phy_modes(i) + " " +
						std::to_string(speed) + " " + duplex_name(duplex));
		};
	}
	rec_pcs(const rec_pcs &) = delete;
	static rec_pcs *of(struct phylink_pcs_handle *p) { return container_of(p, rec_pcs, pcs); }
};

struct rec_mac {
	struct phylink_mac_desc config = {};
	struct phylink_mac_table table = {};
	std::vector<std::string> calls;
	int prepare_result = 0, finish_result = 0;
	// What mac_select_pcs answers (null without a PCS).
	struct phylink_pcs_handle *pcs = nullptr;
	// Run first when the MAC goes: the test takes its instance down here.
	std::function<void()> on_destroy;

	rec_mac(struct device *dev, int type, std::initializer_list<enum phy_interface_t> ifaces, unsigned long caps)
	{
		config.dev = dev;
		config.type = type;
		for (enum phy_interface_t i : ifaces)
			__set_bit(i, config.iface_set);
		config.mac_caps = caps;
		table.mac_select_pcs = [](struct phylink_mac_desc *c, enum phy_interface_t) { return of(c)->pcs; };
		table.mac_prepare = [](struct phylink_mac_desc *c, unsigned int mode, enum phy_interface_t i) {
			of(c)->calls.push_back(std::string("mac_prepare ") + mode_name(mode) + " " + phy_modes(i));
			return of(c)->prepare_result;
		};
		table.mac_configure = [](struct phylink_mac_desc *c, unsigned int mode, const struct phylink_state *s) {
			of(c)->calls.push_back(std::string("mac_configure ") + mode_name(mode) + " " + phy_modes(s->interface) +
					       " " + std::to_string(s->speed) + " " + duplex_name(s->duplex) + " link " +
					       std::to_string(s->link));
		};
		table.mac_finish = [](struct phylink_mac_desc *c, unsigned int mode, enum phy_interface_t i) {
			of(c)->calls.push_back(std::string("mac_finish ") + mode_name(mode) + " " + phy_modes(i));
			return of(c)->finish_result;
		};
		table.mac_down = [](struct phylink_mac_desc *c, unsigned int mode, enum phy_interface_t i) {
			of(c)->calls.push_back(std::string("mac_down ") + mode_name(mode) + " " + phy_modes(i));
		};
		table.mac_up = [](struct phylink_mac_desc *c, struct phy_device *, unsigned int mode,
				  enum phy_interface_t i, int speed, int duplex, bool tx, bool rx) {
			of(c)->calls.push_back(std::string("mac_up ") + mode_name(mode) + " " + phy_modes(i) + " " +
					       std::to_string(speed) + " " + duplex_name(duplex) + " tx " +
					       std::to_string(tx) + " rx " + std::to_string(rx));
		};
	}
	~rec_mac()
	{
		if (on_destroy)
			on_destroy();
	}
	rec_mac(const rec_mac &) = delete;
	static rec_mac *of(struct phylink_mac_desc *c) { return container_of(c, rec_mac, config); }
	// The calls whose text starts with prefix.
	std::vector<std::string> with(const std::string &prefix) const
	{
		std::vector<std::string> out;
		for (const std::string &c : calls)
			if (!c.compare(0, prefix.size(), prefix))
				out.push_back(c);
		return out;
	}
	// The position of the first call starting with prefix, or -1.
	int index_of(const std::string &prefix) const
	{
		for (size_t i = 0; i < calls.size(); i++)
			if (!calls[i].compare(0, prefix.size(), prefix))
				return (int)i;
		return -1;
	}
};

} // namespace phylinktest
