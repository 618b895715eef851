#!/usr/bin/env python3
"""Writes the fuzz seed corpus: real databases of the shapes the tool meets (tables,
indexes, views, triggers, a forged virtual table, WITHOUT ROWID, WAL with frames, a hot
journal), each packed in the harness's input format (tests/fuzz/fuzz_run.cpp).

Usage: scripts/fuzz-seeds.py OUT_DIR
"""
import os
import shutil
import sqlite3
import struct
import sys
import tempfile

BASE = """
PRAGMA page_size=1024;
CREATE TABLE task_record(id INTEGER PRIMARY KEY, title TEXT, created INT, state INT);
CREATE INDEX task_record_created ON task_record(created);
CREATE TABLE settings(k TEXT PRIMARY KEY, v TEXT);
INSERT INTO settings VALUES ('owner', 'ops');
WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 40)
INSERT INTO task_record SELECT x, printf('sync job %06d', x), 1700000000 + x, x % 5 FROM c;
"""

SHAPES = {
    "table": BASE,
    "empty_table": BASE + "DELETE FROM task_record;",
    "no_table": "PRAGMA page_size=1024; CREATE TABLE settings(k, v); INSERT INTO settings VALUES (1, 2);",
    "view": "PRAGMA page_size=1024; CREATE TABLE t(v); INSERT INTO t VALUES (1);"
            "CREATE VIEW task_record AS SELECT v FROM t;",
    "index_named": "PRAGMA page_size=1024; CREATE TABLE t(v); CREATE INDEX task_record ON t(v);",
    "delete_trigger": BASE + "CREATE TABLE log(v); CREATE TRIGGER audit AFTER DELETE ON task_record"
                             " BEGIN INSERT INTO log VALUES (old.title); END;",
    "without_rowid": "PRAGMA page_size=1024; CREATE TABLE task_record(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
                     "INSERT INTO task_record VALUES ('a', 1), ('b', 2), ('c', randomblob(3000));",
    "overflow_rows": BASE + "UPDATE task_record SET title = hex(randomblob(1500)) WHERE id % 7 = 0;",
    "foreign_key": BASE + "CREATE TABLE child(t REFERENCES task_record(id) ON DELETE CASCADE);"
                          "INSERT INTO child VALUES (1), (2);",
    "virtual_forged": "PRAGMA page_size=1024; CREATE TABLE t(v); PRAGMA writable_schema=ON;"
                      "INSERT INTO sqlite_schema VALUES ('table', 'task_record', 'task_record', 0,"
                      " 'CREATE VIRTUAL TABLE task_record USING fts5(body)');",
    "autovacuum": "PRAGMA auto_vacuum=FULL;" + BASE,
}


def pack(db, companion=b"", kind=0):
    if kind == 0:
        return b"\x00" + db
    return bytes([kind]) + struct.pack("<I", len(db)) + db + companion


def read(path):
    with open(path, "rb") as f:
        return f.read()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    tmp = tempfile.mkdtemp()
    try:
        for name, sql in SHAPES.items():
            path = os.path.join(tmp, name + ".db")
            con = sqlite3.connect(path)
            con.executescript(sql)
            con.close()
            with open(os.path.join(out, name), "wb") as f:
                f.write(pack(read(path)))

        # WAL with committed frames not yet checkpointed: copy while the writer is open.
        path = os.path.join(tmp, "wal.db")
        con = sqlite3.connect(path, isolation_level=None)
        con.executescript("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + BASE)
        con.executescript("INSERT INTO task_record(title) VALUES ('late');")
        with open(os.path.join(out, "wal"), "wb") as f:
            f.write(pack(read(path), read(path + "-wal"), 2))
        con.close()

        # Hot journal: copy the database and its journal in the middle of a transaction
        # that has spilled pages into the database file.
        path = os.path.join(tmp, "hot.db")
        con = sqlite3.connect(path, isolation_level=None)
        con.executescript(BASE)
        con.executescript("PRAGMA cache_size=2; BEGIN; UPDATE task_record SET title = upper(title);"
                          "INSERT INTO settings VALUES ('x', 'y');")
        with open(os.path.join(out, "hot_journal"), "wb") as f:
            f.write(pack(read(path), read(path + "-journal"), 1))
        con.execute("ROLLBACK")
        con.close()
    finally:
        shutil.rmtree(tmp)
    print(f"{len(os.listdir(out))} seeds in {out}")


if __name__ == "__main__":
    main()
