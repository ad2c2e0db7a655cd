// The one escaper of LIKE patterns. Text from input is matched literally: backslash, "%" and "_"
// are escaped with a backslash, so every statement that binds such a pattern must say
// "LIKE ? ESCAPE '\'" (SQLite has no default escape character). Nothing else builds a LIKE pattern.
#pragma once
#include <QString>

enum class KivsLikeMatch {
    Contains,    // "%text%"
    StartsWith,  // "text%"
};

QString kivsLikePattern(const QString &text, KivsLikeMatch match = KivsLikeMatch::Contains);
