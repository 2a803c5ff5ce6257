// Streams errors into test failure messages (errors.h provides operator<<).
#pragma once

#include "common/errors.h"
