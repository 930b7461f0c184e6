#include "internal/ovconfig/ovconfig.h"
#include <gtest/gtest.h>
