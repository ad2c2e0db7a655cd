// The server host: turns a loaded configuration into a running server (database gate, data
// volume probe, HTTP framework and listeners, route tables, worker threads, background jobs)
// and takes it down again in order.
#pragma once
#include "base/kivs_config.h"

#include <QString>
#include <QtGlobal>

// Serves until SIGINT or SIGTERM; 0 after a normal stop, 1 after a start failure.
int runKivsDrogonServer(const KivsConfig &config, const QString &host, quint16 port);
// The lock of one process per database ("<dbPath>.lock"), held until the process ends; taken
// before anything writes to the database. False, with the reason logged ("instance_already_running"
// while another process holds it), when it cannot be had.
bool kivsDrogonLockInstance(const KivsConfig &config);

// Sets a boolean dynamic property of the application object, when one exists.
void setRuntimeProperty(const char *name, bool value);

// I/O thread count from KIV_DROGON_THREAD_NUM (C number syntax; at least 1), else 4.
int kivsDrogonIoThreadCount();
int kivsDrogonIoThreadCountFrom(const QByteArray &value);
// Worker threads that run the handlers: one per core of the machine, at least four.
int kivsDrogonWorkerThreadCount();

// Cap on the request-body bytes all connections hold in memory together, from
// KIV_DROGON_MAX_BUFFERED_BODY_BYTES (decimal bytes, at least 1), else 256 MiB.
quint64 kivsDrogonBufferedBodyCap();
quint64 kivsDrogonBufferedBodyCapFrom(const QByteArray &value);

// Whether the data root can hold finalised files: creates it when missing and copies a probe
// file the way finalisation does.
bool kivsDrogonProbeDataVolume(const KivsConfig &config, QString *err);
