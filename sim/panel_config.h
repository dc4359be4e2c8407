// Configuration of the simulated front panel (character LCD, four-digit display).
#ifndef SIM_PANEL_CONFIG_H
#define SIM_PANEL_CONFIG_H

namespace sim {

struct PanelConfig {
  bool lcdPresent = true;
};

}  // namespace sim

#endif  // SIM_PANEL_CONFIG_H
