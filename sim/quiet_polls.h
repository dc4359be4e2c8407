// The simulated NAND controller's grant of quiet status polls, shared with
// the register read of the host build (host/seam/platform/hw.h), which
// answers them inline. Written in the subset of C++ the target code is
// compiled as, since target files see it through that header.
//
// A status poll that finds its bit clear may grant the polls of the same
// register after it that are sure to read 0 too (the bit cannot turn before
// they are done and the poll batch is not yet full). A reader that holds the
// grant answers them by counting alone and keeps `left` up to date, so that
// the controller can count the polls actually done whenever the grant ends:
// at the next access that is not such a poll, when the clock is read by the
// polling thread, or when the grant runs out. Only the polling thread reads
// or writes it.
#ifndef SIM_QUIET_POLLS_H
#define SIM_QUIET_POLLS_H

struct SimQuietPolls {
  unsigned int address;        // bus address of the status register granted (0: none)
  volatile unsigned int left;  // quiet polls of the grant not yet taken
};

#endif  // SIM_QUIET_POLLS_H
