// Entry functions of the factory tests and the background getters.
#pragma once

#include "common/types.h"

Verdict test_key_start();
