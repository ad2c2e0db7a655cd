// The isolated office preview worker: a mode of the server program that neither reads the
// configuration nor opens the database. It serves one office preview spool (preview/
// kivs_preview_spool.h), converting each pending job's document to PDF with the LibreOffice console
// entry point and leaving the result beside the job, so the converter never runs inside the server
// process. One worker per spool, held by the spool's worker lock for the whole run. SIGTERM, SIGINT
// or SIGHUP ends the worker at once together with the conversion it runs; the next worker
// recovers the interrupted job. Everything the converter leaves in a job is read as hostile, and
// a job whose result cannot be written fails alone: the worker goes on.
#pragma once
#include <QString>

// Exit statuses of the worker mode (sysexits): 0 once mode did its job; 64 unusable start
// parameters ("preview_worker_configuration_invalid"); 73 a state directory cannot be created
// ("preview_worker_spool_unavailable"); 74 a spool operation failed and the worker stopped (the
// code in `err`: a job that cannot be claimed, requeued or moved to "done"; an id in "running"
// and in "pending" or "done" at once); 75 another worker holds the spool ("preview_worker_already_running"), or once
// mode found nothing to do (empty `err`). Without `once` it returns only with 64, 73, 74 or 75.
int runKivsOfficePreviewWorker(const QString &spoolRoot, const QString &executable, bool once, QString *err);
