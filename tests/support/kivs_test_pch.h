// Precompiled header of the test programs: the database layer's (Qt Core and Qt Sql) and
// GoogleTest's, which nearly every test file includes.
#pragma once
#include "db/kivs_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
