#include "internal/trust/trust.h"

#include <gtest/gtest.h>
