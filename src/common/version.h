// Build-time version inputs of the monitor.
#pragma once

#include "common/version_gen.h"
