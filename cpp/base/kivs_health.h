// Liveness payload: says the process answers HTTP, nothing about the database or workers.
#pragma once
#include <QJsonObject>

QJsonObject kivsLivenessData();
