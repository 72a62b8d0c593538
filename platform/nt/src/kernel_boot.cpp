// Boot and shutdown of the kernel.
#include "tarn/kernel.h"
