// The status and the stage of a task and of each of its files. The task and task_file tables store
// each as one letter; code decides on these enums and meets the letters only where a row is read or
// written, or an answer or a peer's message carries them.
#pragma once
#include <QString>

// SQL condition on a task row: a transfer, not the upload task of a personal library file (whose
// dst_type is "library"). `alias` is the row's qualifier with its dot ("t.") or "" for none; the
// macro is a string literal, so it joins the literals of a statement.
#define KIVS_SQL_TRANSFER_TASK(alias) "COALESCE(NULLIF(" alias "dst_type, ''), 'user')<>'library'"

// Status letters: "W" waiting, "R" ready or running (a file whose chunks are all in, a task whose
// upload is complete or whose transfer runs), "E" failed, "F" finished, "C" cancelled. Other stands
// for any other text, a NULL or empty column included, so it equals none of the five.
enum class KivsTaskStatus { Waiting, Ready, Failed, Finished, Cancelled, Other };
KivsTaskStatus kivsParseTaskStatus(const QString &letter);
// The stored letter of a status; empty for Other.
QString kivsTaskStatusName(KivsTaskStatus status);

// Stage letters: "U" upload (also a finished local send), "X" cross-node transfer (a task waiting for
// or in transfer, a file received from another node), "E" encrypted (a file encrypted at its
// finalisation), "D" delivered (a letter only a task's display text knows: nothing here writes it,
// but a row that holds it reads as delivered). Other stands for any other text, as for the status.
enum class KivsTaskStage { Upload, Transfer, Encrypted, Delivered, Other };
KivsTaskStage kivsParseTaskStage(const QString &letter);
// The stored letter of a stage; empty for Other.
QString kivsTaskStageName(KivsTaskStage stage);
