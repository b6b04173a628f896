/*
 * The MPIC as a board's interrupt set-up brings it up, for host tests
 * outside the processor layer: their devices raise lines at the MPIC model
 * (tests/sim/mpic.h) and take them here, while only this file's object
 * sees the processor layer's headers.
 */
#pragma once

namespace mpicboard {

// Allocates and initialises the controller over the model already mapped
// at the board tree's address; false when the allocation fails.
bool start();

// The next pending interrupt's virtual number, acknowledged; 0 when none.
unsigned int next_irq();

} // namespace mpicboard
