#pragma once

#include <QString>

#include <ostream>

// Copies a single-machine service, its SQLite database in `sourceDir` and the files its documents
// name, into an empty PostgreSQL database and the files folder of `targetDataDir`. Every table and
// every file is then compared with the source, by count and by checksum, before the copy is
// committed; each comparison is written to `report`. False, with nothing committed, when anything
// differs or fails.
bool migrateFromSqlite(const QString &sourceDir, const QString &databaseUrl,
                       const QString &targetDataDir, std::ostream &report);
