// Configuration of the simulated NAND hardware (part, flash file, faults).
#ifndef SIM_NAND_CONFIG_H
#define SIM_NAND_CONFIG_H

namespace sim {

struct NandConfig {
  bool present = false;
};

}  // namespace sim

#endif  // SIM_NAND_CONFIG_H
