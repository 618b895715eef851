// The shape of a database that an Android app keeps, as the platform's SQLite library
// and Room make it: the fixtures of the end-to-end tests and of the benchmark.
//
// - auto_vacuum=FULL and 4096-byte pages: Android's library is built with
//   SQLITE_DEFAULT_AUTOVACUUM=1, so every database an app creates is that way;
// - WAL, written with synchronous=NORMAL, as apps that enable write-ahead logging run;
// - android_metadata(locale), which the platform adds to every database it opens;
// - Room's room_master_table with its schema hash, tables with AUTOINCREMENT keys (so
//   sqlite_sequence too), an index in the LOCALIZED collation that only Android's
//   connections define, and an FTS4 table over its content table kept in step by Room's
//   sync triggers.
//
// Statements only: the connection running them must know the LOCALIZED collation (any
// stand-in will do) and FTS4.
#ifndef TESTS_ANDROID_SCHEMA_H
#define TESTS_ANDROID_SCHEMA_H

#include <string>

// Before any table exists: these only take effect on a new, empty file.
inline const char ANDROID_FILE_SETUP[] =
    "PRAGMA page_size=4096;"
    "PRAGMA auto_vacuum=FULL;";

// Room's FTS4 table over a content table, with the four triggers Room generates to keep
// the index in step with it.
inline std::string room_fts4(const std::string &fts, const std::string &content,
                             const std::string &column)
{
    const std::string del = "DELETE FROM `" + fts + "` WHERE `docid`=OLD.`rowid`; END;";
    const std::string ins = "INSERT INTO `" + fts + "`(`docid`, `" + column + "`) VALUES (NEW.`rowid`, NEW.`" +
                            column + "`); END;";
    const std::string on = " ON `" + content + "` BEGIN ";
    const std::string trig = "CREATE TRIGGER IF NOT EXISTS room_fts_content_sync_" + fts + "_";
    return "CREATE VIRTUAL TABLE IF NOT EXISTS `" + fts + "` USING FTS4(`" + column +
           "` TEXT NOT NULL, content=`" + content + "`);" +
           trig + "BEFORE_UPDATE BEFORE UPDATE" + on + del +
           trig + "BEFORE_DELETE BEFORE DELETE" + on + del +
           trig + "AFTER_UPDATE AFTER UPDATE" + on + ins +
           trig + "AFTER_INSERT AFTER INSERT" + on + ins;
}

// The tables, empty. task_record as a Room entity; event holds the app's other rows
// (indexed in LOCALIZED); note and note_fts are the full-text search beside them.
inline std::string android_schema()
{
    return "CREATE TABLE android_metadata (locale TEXT);"
           "INSERT INTO android_metadata VALUES('en_US');"
           "CREATE TABLE IF NOT EXISTS room_master_table (id INTEGER PRIMARY KEY,identity_hash TEXT);"
           "INSERT OR REPLACE INTO room_master_table (id,identity_hash)"
           " VALUES(42, '8f3c2b7e1d0a4c6b9e5f7a2d3c1b0e9f');"
           "CREATE TABLE IF NOT EXISTS `task_record` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,"
           " `title` TEXT NOT NULL, `created` INTEGER NOT NULL, `state` INTEGER NOT NULL);"
           "CREATE INDEX IF NOT EXISTS `index_task_record_created` ON `task_record` (`created`);"
           "CREATE TABLE IF NOT EXISTS `event` (`id` INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL,"
           " `kind` TEXT NOT NULL, `payload` TEXT NOT NULL, `created` INTEGER NOT NULL);"
           "CREATE INDEX IF NOT EXISTS `index_event_kind` ON `event` (`kind` COLLATE LOCALIZED);"
           "CREATE TABLE IF NOT EXISTS `note` (`id` INTEGER PRIMARY KEY NOT NULL, `body` TEXT NOT NULL);" +
           room_fts4("note_fts", "note", "body");
}

// Switches the file to WAL the way an app that enables write-ahead logging runs.
inline const char ANDROID_WAL[] = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

#endif
