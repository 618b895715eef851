// Runs task-record-clear from an Android app and reads its outcome.
//
// Copy this file into the app (and give it the app's package). It needs nothing beyond
// java.io, java.util and java.util.regex, and calls only what Android has offered since
// API level 1 (bar Process.destroyForcibly(), called only where it exists), so it runs on
// every device the tool supports. Use it off the main thread: a run may take seconds.
//
//   File tool = TaskRecordClear.findExecutable(
//           context.getApplicationInfo().nativeLibraryDir);
//   TaskRecordClear.Outcome outcome = TaskRecordClear.run(
//           tool, context.getDatabasePath("tasks.db"), TaskRecordClear.DEFAULT_TIME_LIMIT_MS);
//   if (!outcome.succeeded()) Log.w(TAG, "task store not cleared: " + outcome);
//
// The tool's promise is one line and a matching exit status. Anything else (no line, two
// lines, a line of another shape, an exit status that disagrees with the line, a run
// that outlasts the time limit) means it did not end as it always ends, and the state
// of the table is unknown: each has its own status here, never mistaken for an outcome.

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.FileNotFoundException;
import java.io.IOException;
import java.io.InputStream;
import java.util.Arrays;
import java.util.HashSet;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class TaskRecordClear {
    /** The executable's name in the APK (lib/ABI/) and in nativeLibraryDir: Android
     *  extracts only files named lib*.so. */
    public static final String LIBRARY_NAME = "libtaskrecordclear.so";

    /** The tool bounds its own waits (5 s for the write lock, 5 s for room on standard
     *  output) but not its work, which grows with the file: a minute is four times the
     *  longest run measured (14 s at 10^7 task rows, docs/benchmarks.md). */
    public static final long DEFAULT_TIME_LIMIT_MS = 60_000;

    /** The longest line the tool prints is under 128 bytes; more is never a true line. */
    static final int MAX_OUTPUT_BYTES = 256;

    /** How long a run stopped at the time limit has to end after SIGTERM, before it is
     *  killed. The tool ends at once, or from COMMIT on after its COMMIT and checkpoint. */
    static final long STOP_GRACE_MS = 5_000;

    /** Every reason the tool prints (its manual page explains each; tests/man_page_test.sh
     *  checks this list against the code). Any other word is no line the tool prints. */
    static final Set<String> REASONS = new HashSet<>(Arrays.asList(
            "invalid_arguments", "stat_failed", "invalid_database_file", "open_failed",
            "database_identity_changed", "begin_failed", "schema_read_failed",
            "not_an_ordinary_table", "delete_failed", "verify_failed", "table_not_empty",
            "commit_failed"));

    public enum Status {
        // The tool's outcomes (exit status 0, then 1).
        CLEARED, TABLE_ABSENT, ABSENT, FAILED,
        // The run did not end as the tool ends it: the table's state is unknown.
        NOT_STARTED, NO_LINE, TOO_MANY_LINES, MALFORMED_LINE, EXIT_STATUS_MISMATCH, TIME_LIMIT,
        // The calling thread was interrupted during the run, which was then stopped as at
        // the time limit. (Interrupted before the start, the run is NOT_STARTED.)
        INTERRUPTED
    }

    public static final class Outcome {
        public final Status status;
        /** Rows deleted (CLEARED; 0 for TABLE_ABSENT and ABSENT), else -1. */
        public final long rowsDeleted;
        /** The tool's reason word (FAILED), else null. */
        public final String reason;
        /** SQLite's result code or the tool's (FAILED), else -1. */
        public final int sqliteRc;
        /** The process's exit status, or -1 when it has none (not started, time limit,
         *  interrupted). */
        public final int exitStatus;
        /** What the tool printed, for the log. */
        public final String output;

        Outcome(Status status, long rowsDeleted, String reason, int sqliteRc, int exitStatus,
                String output) {
            this.status = status;
            this.rowsDeleted = rowsDeleted;
            this.reason = reason;
            this.sqliteRc = sqliteRc;
            this.exitStatus = exitStatus;
            this.output = output;
        }

        /** True for the outcomes after which task_record holds no row the run was asked
         *  to delete: cleared, no such table, no such file. */
        public boolean succeeded() {
            return status == Status.CLEARED || status == Status.TABLE_ABSENT
                    || status == Status.ABSENT;
        }

        @Override
        public String toString() {
            return status + (reason != null ? " " + reason + " sqlite_rc=" + sqliteRc : "")
                    + (rowsDeleted >= 0 ? " rows_deleted=" + rowsDeleted : "")
                    + " exit=" + exitStatus + " output=" + quote(output);
        }
    }

    private TaskRecordClear() {}

    /** The executable packaged as lib/ABI/libtaskrecordclear.so, in the directory
     *  ApplicationInfo.nativeLibraryDir names. */
    public static File findExecutable(String nativeLibraryDir) throws FileNotFoundException {
        File tool = new File(nativeLibraryDir, LIBRARY_NAME);
        if (!tool.isFile() || !tool.canExecute())
            throw new FileNotFoundException(tool + " is missing or not executable"
                    + " (is the APK packaged with extractNativeLibs=\"true\"?)");
        return tool;
    }

    /** Runs the tool on database and waits at most timeLimitMs for its outcome. The path
     *  is made canonical first: the tool refuses a path through a symbolic link, and
     *  Context.getDatabasePath() returns one (/data/user/0 links to /data/data).
     *
     *  An interrupt of the calling thread is kept set: before the start it means nothing is
     *  started (NOT_STARTED); during the run the run is stopped (INTERRUPTED). A run that is
     *  stopped, there or at the time limit, gets SIGTERM and is not waited for; if it has
     *  not ended STOP_GRACE_MS later it is killed. Children of a stand-in that forks (the
     *  tool never does) are beyond reach: Java 8 names no process but its own child. */
    public static Outcome run(File executable, File database, long timeLimitMs) {
        if (Thread.currentThread().isInterrupted())
            return new Outcome(Status.NOT_STARTED, -1, null, -1, -1, "interrupted before the start");
        final Process process;
        try {
            // Absolute: a bare name would be looked up in PATH, and run another program.
            ProcessBuilder builder = new ProcessBuilder(executable.getAbsolutePath(),
                    database.getCanonicalPath());
            // The tool writes nothing on standard error: whatever appears there (a loader's
            // complaint, say) makes the output more than one line.
            builder.redirectErrorStream(true);
            process = builder.start();
        } catch (IOException e) {
            return new Outcome(Status.NOT_STARTED, -1, null, -1, -1, String.valueOf(e));
        }
        closeQuietly(process);

        // Read and wait on a thread of its own, so the time limit holds even when the
        // process stops writing without exiting.
        final ByteArrayOutputStream output = new ByteArrayOutputStream();
        final int[] exitStatus = {-1};
        Thread waiter = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    readBounded(process.getInputStream(), output);
                    int status = process.waitFor();
                    synchronized (exitStatus) {
                        exitStatus[0] = status;
                    }
                } catch (IOException | InterruptedException e) {
                    // Left at -1: judged as a run without an exit status.
                }
            }
        }, "task-record-clear");
        waiter.setDaemon(true);
        waiter.start();
        boolean interrupted = false;
        try {
            waiter.join(Math.max(1, timeLimitMs));
        } catch (InterruptedException e) {
            interrupted = true;
            Thread.currentThread().interrupt();
        }
        if (waiter.isAlive()) {
            stop(process);
            return new Outcome(interrupted ? Status.INTERRUPTED : Status.TIME_LIMIT, -1, null,
                    -1, -1, text(output));
        }
        int status;
        synchronized (exitStatus) {
            status = exitStatus[0];
        }
        return parse(text(output), status);
    }

    private static final Pattern CLEARED =
            Pattern.compile("TASK_RECORD_CLEAR status=cleared rows_deleted=(0|[1-9][0-9]{0,18})");
    private static final Pattern NOTHING_TO_CLEAR =
            Pattern.compile("TASK_RECORD_CLEAR status=(table_absent|absent) rows_deleted=0");
    private static final Pattern FAILED = Pattern.compile(
            "TASK_RECORD_CLEAR status=failed reason=([a-z_]+) sqlite_rc=([1-9][0-9]{0,3})");

    /** The codes a failed line carries: SQLite's primary result codes (1 to 255), and
     *  1290, SQLITE_IOERR_DIR_FSYNC, after a commit whose directory sync failed. */
    private static boolean isFailedRc(int rc) {
        return rc <= 255 || rc == 1290;
    }

    /** Judges what a run printed and its exit status. */
    static Outcome parse(String output, int exitStatus) {
        if (output.isEmpty())
            return new Outcome(Status.NO_LINE, -1, null, -1, exitStatus, output);
        int end = output.indexOf('\n');
        if (end >= 0 && end != output.length() - 1)
            return new Outcome(Status.TOO_MANY_LINES, -1, null, -1, exitStatus, output);
        if (end < 0)  // a line cut short, or more than any line the tool prints
            return new Outcome(Status.MALFORMED_LINE, -1, null, -1, exitStatus, output);
        String line = output.substring(0, end);

        Matcher m;
        Outcome parsed = null;
        int expectedExit = 0;
        try {
            if ((m = CLEARED.matcher(line)).matches()) {
                parsed = new Outcome(Status.CLEARED, Long.parseLong(m.group(1)), null, -1,
                        exitStatus, output);
            } else if ((m = NOTHING_TO_CLEAR.matcher(line)).matches()) {
                parsed = new Outcome(m.group(1).equals("absent") ? Status.ABSENT
                        : Status.TABLE_ABSENT, 0, null, -1, exitStatus, output);
            } else if ((m = FAILED.matcher(line)).matches() && REASONS.contains(m.group(1))
                    && isFailedRc(Integer.parseInt(m.group(2)))) {
                parsed = new Outcome(Status.FAILED, -1, m.group(1), Integer.parseInt(m.group(2)),
                        exitStatus, output);
                expectedExit = 1;
            }
        } catch (NumberFormatException e) {
            parsed = null;  // a number beyond its type: no line the tool prints
        }
        if (parsed == null)
            return new Outcome(Status.MALFORMED_LINE, -1, null, -1, exitStatus, output);
        if (exitStatus != expectedExit)
            return new Outcome(Status.EXIT_STATUS_MISMATCH, parsed.rowsDeleted, parsed.reason,
                    parsed.sqliteRc, exitStatus, output);
        return parsed;
    }

    /** Reads in to its end, or until it holds more than MAX_OUTPUT_BYTES, which no run of
     *  the tool prints: then the pipe is closed, and a process that goes on writing gets
     *  EPIPE or SIGPIPE rather than an app that reads for ever. */
    private static void readBounded(InputStream in, ByteArrayOutputStream out)
            throws IOException {
        byte[] buf = new byte[512];
        try {
            for (int n; out.size() <= MAX_OUTPUT_BYTES && (n = in.read(buf)) > 0; )
                out.write(buf, 0, n);
        } finally {
            in.close();
        }
    }

    private static String text(ByteArrayOutputStream output) {
        try {
            // Byte for byte: a stray byte must not turn into a character that matches.
            return output.toString("ISO-8859-1");
        } catch (java.io.UnsupportedEncodingException e) {
            throw new AssertionError(e);
        }
    }

    /** Asks the process to stop (SIGTERM: the tool ends its stage as a crash would, all rows
     *  or none, or from COMMIT on finishes first), and kills it if it is still running
     *  STOP_GRACE_MS later, on a thread of its own so the caller is not held. */
    private static void stop(final Process process) {
        process.destroy();
        Thread killer = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    Thread.sleep(STOP_GRACE_MS);
                } catch (InterruptedException e) {
                    // Killed sooner.
                }
                try {
                    process.exitValue();
                } catch (IllegalThreadStateException running) {
                    try {
                        process.destroyForcibly();  // SIGKILL; Android from API level 26
                    } catch (NoSuchMethodError old) {
                        // Before API level 26: destroy() is all there is.
                    }
                }
            }
        }, "task-record-clear-stop");
        killer.setDaemon(true);
        killer.start();
    }

    private static void closeQuietly(Process process) {
        try {
            process.getOutputStream().close();  // the tool reads nothing
        } catch (IOException e) {
            // Nothing to do: the tool never reads its standard input.
        }
    }

    private static String quote(String s) {
        return s == null ? "null" : "\"" + s.replace("\n", "\\n") + "\"";
    }
}
