#include <gtest/gtest.h>
#include "base/error.h"
