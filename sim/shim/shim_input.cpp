// Placeholder until the emulated event devices land.
#include "shim/shim_input.h"

namespace phonesim {

int shim_input_open(const char*, int) { return -2; }
int shim_input_ioctl(int, unsigned long, void*, int*) { return 0; }
void shim_input_close(int) {}

}  // namespace phonesim
