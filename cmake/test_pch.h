#pragma once
// The shared heavy headers and the test framework, compiled once for every test executable.
#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
