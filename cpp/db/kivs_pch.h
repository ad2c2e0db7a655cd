// Precompiled header of the database layer and every layer above it (services, route tables,
// server, tests and benchmarks reuse it): the base layer's headers and Qt Sql.
#pragma once
#include "base/kivs_pch.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
