// Runs task-record-clear from an Android app and reads its outcome.
//
// Copy this file into the app (and give it the app's package). It needs nothing beyond
// java.io, java.util (java.util.concurrent included) and java.util.regex, and calls only
// what Android has offered since API level 1 (bar Process.destroyForcibly(), called only
// where it exists), so it runs on every device the tool supports. Use it off the main
// thread: a run may take seconds.
//
//   (README.md's snippet, compiled by scripts/java-example.sh, is the full form.)
//   try {
//       File tool = TaskRecordClear.findExecutable(
//               context.getApplicationInfo().nativeLibraryDir);
//       TaskRecordClear.Outcome outcome = TaskRecordClear.run(
//               tool, context.getDatabasePath("tasks.db"), TaskRecordClear.DEFAULT_TIME_LIMIT_MS);
//       if (!outcome.succeeded()) Log.w(TAG, "task store not cleared: " + outcome);
//   } catch (FileNotFoundException e) {
//       Log.e(TAG, "task-record-clear is not packaged", e);
//   }
//
// The path reaches the tool as given: no symbolic link is resolved here, since the tool's
// refusal of links is its defence against a file's owner who plants one (tasks.db made a
// link to another app's store, a directory under the data directory made a link). Only
// the aliases the system itself makes are written out in their canonical form, as text.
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
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

public final class TaskRecordClear {
    /** The executable's name in the APK (lib/ABI/) and in nativeLibraryDir: Android
     *  extracts only files named lib*.so. */
    public static final String LIBRARY_NAME = "libtaskrecordclear.so";

    /** The tool bounds its own waits (the manual page, RUN TIME, gives each bound and their
     *  sum) but not its work, which grows with the file: a minute is four times the
     *  longest run measured (14 s at 10^7 task rows, docs/benchmarks.md). */
    public static final long DEFAULT_TIME_LIMIT_MS = 60_000;

    /** The longest line the tool prints is under 128 bytes; more is never a true line. */
    static final int MAX_OUTPUT_BYTES = 256;

    /** How long a run stopped at the time limit has to end after SIGTERM, before
     *  Process.destroyForcibly() is called. The tool ends at once, or from COMMIT on after
     *  its COMMIT and checkpoint. */
    static final long STOP_GRACE_MS = 5_000;

    /** How long, at most, the class waits for a process after destroyForcibly(). On a JVM
     *  that is SIGKILL, and the process is gone within moments; on Android it is not:
     *  libcore's destroyForcibly() is destroy(), SIGTERM again, so a process that ignores
     *  SIGTERM would hold an unbounded wait for ever. Every wait here is bounded instead,
     *  and such a process is left running. The tool ends on SIGTERM (at once, or from
     *  COMMIT on once its commit and checkpoint are done), unless it was started with
     *  SIGTERM ignored, which it keeps ignored as nohup does. */
    static final long KILL_WAIT_MS = 1_000;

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
        INTERRUPTED,
        // Refused here, nothing started: the path is empty or relative, or has a "." or
        // ".." component, which only a lookup through the links it may hold could resolve.
        // (The tool itself answers an empty argument with ABSENT, a relative path from its
        // working directory; a caller of this class always means a file by its full path.)
        INVALID_PATH
    }

    public static final class Outcome {
        public final Status status;
        /** Rows deleted (CLEARED; 0 for TABLE_ABSENT and ABSENT), else -1: also -1 for an
         *  EXIT_STATUS_MISMATCH, whose line may name a count but whose table state is
         *  unknown (the line stays in output, for the log). */
        public final long rowsDeleted;
        /** The tool's reason word: never null for FAILED, and set for an
         *  EXIT_STATUS_MISMATCH whose line was a failed one; null otherwise (Kotlin:
         *  {@code String?}). */
        public final String reason;
        /** SQLite's result code or the tool's (FAILED), else -1. */
        public final int sqliteRc;
        /** The process's exit status, or -1 when it has none (not started, time limit,
         *  interrupted). */
        public final int exitStatus;
        /** What the tool printed, byte for byte as ISO-8859-1, for the log; for a run
         *  that did not start or was refused here, why. Never null (Kotlin: {@code String});
         *  empty when the tool printed nothing. */
        public final String output;
        /** The process of a run stopped at the time limit or by an interrupt, which may
         *  still be ending; null otherwise. */
        private final Process stopped;

        Outcome(Status status, long rowsDeleted, String reason, int sqliteRc, int exitStatus,
                String output) {
            this(status, rowsDeleted, reason, sqliteRc, exitStatus, output, null);
        }

        Outcome(Status status, long rowsDeleted, String reason, int sqliteRc, int exitStatus,
                String output, Process stopped) {
            this.status = status;
            this.rowsDeleted = rowsDeleted;
            this.reason = reason;
            this.sqliteRc = sqliteRc;
            this.exitStatus = exitStatus;
            this.output = output;
            this.stopped = stopped;
        }

        /** For TIME_LIMIT and INTERRUPTED: waits at most timeoutMs for the stopped run to
         *  end, and tells whether it has (true at once for every other status). A stopped
         *  run may go on for a while: from COMMIT on the tool finishes its commit and
         *  checkpoint before it ends, holding the write lock, and destroyForcibly() is
         *  called only STOP_GRACE_MS after it was asked to stop (on Android that is
         *  SIGTERM again, see KILL_WAIT_MS). A caller that wants to open the database, or
         *  run the tool again, waits here first. The table's state stays unknown either
         *  way: the line was not read.
         *
         *  An interrupt does not cut the wait short: the caller of an INTERRUPTED run
         *  arrives here with its interrupt set, and is told to wait. The wait goes on to
         *  the run's end or timeoutMs, whichever is first, and the thread's interrupt is
         *  set again on return if it was set on entry or arrived meanwhile. */
        public boolean awaitEnd(long timeoutMs) {
            if (stopped == null)
                return true;
            boolean interrupted = Thread.interrupted();  // cleared, so sleep() sleeps
            // Polled: Process.waitFor(long, TimeUnit) is missing from Android before API 26.
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(
                    Math.max(0, timeoutMs));
            try {
                while (true) {
                    if (hasEnded(stopped))
                        return true;
                    long left = deadline - System.nanoTime();
                    if (left <= 0)
                        return false;
                    try {
                        Thread.sleep(Math.max(1, Math.min(10,
                                TimeUnit.NANOSECONDS.toMillis(left))));
                    } catch (InterruptedException e) {
                        interrupted = true;
                    }
                }
            } finally {
                if (interrupted)
                    Thread.currentThread().interrupt();
            }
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
     *  ApplicationInfo.nativeLibraryDir names.
     *  @throws FileNotFoundException when it is missing or not executable (a checked
     *  exception: the caller decides what an app without its tool does). */
    public static File findExecutable(String nativeLibraryDir) throws FileNotFoundException {
        File tool = new File(nativeLibraryDir, LIBRARY_NAME);
        if (!tool.isFile() || !tool.canExecute())
            throw new FileNotFoundException(tool + " is missing or not executable"
                    + " (is the APK packaged with extractNativeLibs=\"true\"?)");
        return tool;
    }

    /** The prefix Android gives the data of user 0's apps by a link to /data/data (the
     *  path Context.getDatabasePath() returns). Other users' /data/user/N are directories
     *  of their own, passed as they are. */
    private static final String USER_0_DATA = "/data/user/0";
    /** The links to a user's own shared storage, /storage/emulated/USER. */
    private static final String[] STORAGE_ALIASES = {"/sdcard", "/storage/self/primary"};
    /** No Android user is known: the shared-storage aliases are passed as they are (and
     *  the tool refuses them, as any path through a link). */
    public static final int USER_UNKNOWN = -1;

    /** The path the tool is given for database, or null when it is refused here
     *  (INVALID_PATH): empty, relative, with an empty, "." or ".." component, with a NUL
     *  (an argument ends at the first one, so the tool would be given a shorter path), or
     *  one that UTF-8 cannot carry unchanged (an unpaired surrogate, which the encoding
     *  turns into '?': another file's name).
     *
     *  Nothing is resolved: a symbolic link among the components stays in the path and
     *  the tool refuses it, since any link under the app's data directory may have been
     *  planted by the file's owner. Only the links the system itself makes are written
     *  out, as text: /data/user/0 as /data/data, and for a known userId (the app's
     *  {@code android.os.Process.myUid() / 100000}) /sdcard and /storage/self/primary as
     *  /storage/emulated/USER. Pass /storage/emulated/USER or /data/data paths directly
     *  where they are known. */
    public static String toolPath(String path, int userId) {
        if (path == null || !path.startsWith("/") || path.indexOf('\u0000') >= 0
                || !survivesUtf8(path))
            return null;
        // "." or ".." would have to be resolved against what the directories really are
        // (a link's parent is not the parent of its name), so such a path is refused;
        // an empty component (a doubled or trailing slash) is refused for the same
        // reason the tool is strict: one spelling for one file.
        String[] components = path.substring(1).split("/", -1);
        for (String c : components)
            if (c.isEmpty() || c.equals(".") || c.equals(".."))
                return null;
        String mapped = replacePrefix(path, USER_0_DATA, "/data/data");
        if (mapped != null)
            return mapped;
        if (userId >= 0) {
            for (String alias : STORAGE_ALIASES) {
                mapped = replacePrefix(path, alias, "/storage/emulated/" + userId);
                if (mapped != null)
                    return mapped;
            }
        }
        return path;
    }

    /** Whether path comes back unchanged from UTF-8, the encoding of an argument on
     *  Android. */
    private static boolean survivesUtf8(String path) {
        try {
            return new String(path.getBytes("UTF-8"), "UTF-8").equals(path);
        } catch (java.io.UnsupportedEncodingException e) {
            throw new AssertionError(e);
        }
    }

    /** path with prefix (a whole number of components) replaced, or null. */
    private static String replacePrefix(String path, String prefix, String replacement) {
        if (path.equals(prefix))
            return replacement;
        if (path.startsWith(prefix + "/"))
            return replacement + path.substring(prefix.length());
        return null;
    }

    /** Runs the tool on database as {@link #run(File, String, long, int)} does, with no
     *  Android user known (USER_UNKNOWN): /data/user/0 is still written as /data/data. */
    public static Outcome run(File executable, File database, long timeLimitMs) {
        return run(executable, database.getPath(), timeLimitMs, USER_UNKNOWN);
    }

    /** Runs the tool on database.getPath() as {@link #run(File, String, long, int)} does.
     *  That is the path as java.io.File normalised it: a doubled '/' is made one and a
     *  trailing '/' removed, so "/data//tasks.db/" is run as "/data/tasks.db". A caller
     *  that wants such a spelling refused, as toolPath refuses it, passes the String. */
    public static Outcome run(File executable, File database, long timeLimitMs, int userId) {
        return run(executable, database.getPath(), timeLimitMs, userId);
    }

    /** Runs the tool on databasePath and waits at most timeLimitMs for its outcome. The
     *  path goes to the tool as toolPath(databasePath, userId) gives it: no link is
     *  resolved, only the system's own aliases are written out; a path it refuses is
     *  INVALID_PATH and nothing is started. The time limit is timed on the monotonic
     *  clock: a change of the wall clock neither ends a run early nor extends it.
     *
     *  An interrupt of the calling thread is kept set: before the start it means nothing is
     *  started (NOT_STARTED); during the run the run is stopped (INTERRUPTED). A run that is
     *  stopped, there or at the time limit, gets SIGTERM and is not waited for
     *  (Outcome.awaitEnd() waits for it); if it has not ended STOP_GRACE_MS later,
     *  destroyForcibly() is called. A JVM that exits meanwhile first stops it the same way
     *  (a shutdown hook, which holds the exit at most STOP_GRACE_MS + KILL_WAIT_MS). On a
     *  JVM destroyForcibly() is SIGKILL, so no run outlives the JVM that started it; on
     *  Android it is SIGTERM again, which the tool answers by ending (from COMMIT on, once
     *  its commit and checkpoint are done), while a process that ignores SIGTERM runs on
     *  (KILL_WAIT_MS). Children of a stand-in that forks (the tool never does) are
     *  beyond reach: Java 8 names no process but its own child. */
    public static Outcome run(File executable, String databasePath, long timeLimitMs,
                              int userId) {
        String path = toolPath(databasePath, userId);
        if (path == null)
            return new Outcome(Status.INVALID_PATH, -1, null, -1, -1,
                    "not a full path of plain components: " + quote(databasePath));
        if (Thread.currentThread().isInterrupted())
            return new Outcome(Status.NOT_STARTED, -1, null, -1, -1, "interrupted before the start");
        // The hook is in place before the process exists, and the start is made under its
        // lock: a JVM exiting meanwhile either finds the process and ends it, or has the
        // start refused. No moment is left in which a run could begin unwatched.
        final ExitGuard guard = new ExitGuard();
        final Thread reaper = new Thread(guard, "task-record-clear-exit");
        try {
            Runtime.getRuntime().addShutdownHook(reaper);
        } catch (IllegalStateException exiting) {
            return new Outcome(Status.NOT_STARTED, -1, null, -1, -1, "the JVM is exiting");
        }
        final Process process;
        synchronized (guard) {
            try {
                if (guard.exiting)
                    throw new IOException("the JVM is exiting");
                // Absolute: a bare name would be looked up in PATH, and run another program.
                ProcessBuilder builder = new ProcessBuilder(executable.getAbsolutePath(), path);
                // The tool writes nothing on standard error: whatever appears there (a
                // loader's complaint, say) makes the output more than one line.
                builder.redirectErrorStream(true);
                process = builder.start();
            } catch (IOException e) {
                forget(reaper);
                return new Outcome(Status.NOT_STARTED, -1, null, -1, -1, String.valueOf(e));
            }
            guard.process = process;
        }
        closeQuietly(process);

        // Read and wait on a thread of its own, so the time limit holds even when the
        // process stops writing without exiting.
        final ByteArrayOutputStream output = new ByteArrayOutputStream();
        final int[] exitStatus = {-1};
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    try {
                        readBounded(process.getInputStream(), output);
                        int status = process.waitFor();
                        synchronized (exitStatus) {
                            exitStatus[0] = status;
                        }
                    } catch (IOException | InterruptedException e) {
                        // Left at -1: judged as a run without an exit status.
                    }
                    if (hasEnded(process))
                        forget(reaper);
                } finally {
                    done.countDown();
                }
            }
        }, "task-record-clear");
        waiter.setDaemon(true);
        waiter.start();
        // A latch, not a timed Thread join: Android's times its wait by the wall clock,
        // which the user or the network may set back or forward during a run; the latch's
        // timed wait runs on the monotonic clock.
        boolean finished;
        boolean interrupted = false;
        try {
            finished = done.await(Math.max(1, timeLimitMs), TimeUnit.MILLISECONDS);
        } catch (InterruptedException e) {
            interrupted = true;
            Thread.currentThread().interrupt();
            finished = done.getCount() == 0;
        }
        if (!finished) {
            stop(process, reaper);
            return new Outcome(interrupted ? Status.INTERRUPTED : Status.TIME_LIMIT, -1, null,
                    -1, -1, text(output), process);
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
            return new Outcome(Status.EXIT_STATUS_MISMATCH, -1, parsed.reason,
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
     *  or none, or from COMMIT on finishes first), and calls destroyForcibly() if it is
     *  still running STOP_GRACE_MS later (endWithin), on a thread of its own so the caller
     *  is not held. That thread is a daemon, so it keeps no JVM alive; a JVM that exits
     *  before it is done runs the process's shutdown hook instead, which ends it the same
     *  way. */
    private static void stop(final Process process, final Thread reaper) {
        process.destroy();
        Thread killer = new Thread(new Runnable() {
            @Override
            public void run() {
                endWithin(process, STOP_GRACE_MS);
                forget(reaper);
            }
        }, "task-record-clear-stop");
        killer.setDaemon(true);
        killer.start();
    }

    /** Waits up to graceMs for process to end (it was asked to by SIGTERM), then calls
     *  destroyForcibly() and waits at most KILL_WAIT_MS more; tells whether it has ended.
     *  Returns within graceMs + KILL_WAIT_MS (and a poll's 10 ms) whatever the process
     *  does: on Android destroyForcibly() is only SIGTERM, which a process may ignore. */
    static boolean endWithin(Process process, long graceMs) {
        if (waitEnd(process, graceMs))
            return true;
        try {
            // SIGKILL on a JVM. On Android (from API level 26) libcore's destroyForcibly()
            // is destroy(): SIGTERM again.
            process.destroyForcibly();
        } catch (NoSuchMethodError old) {
            process.destroy();  // before API level 26: SIGTERM is all there is
        }
        return waitEnd(process, KILL_WAIT_MS);
    }

    /** Polls for process's end for at most ms, on the monotonic clock; an interrupt ends
     *  the wait (the caller goes on to its next step, or returns). */
    private static boolean waitEnd(Process process, long ms) {
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(ms);
        try {
            while (!hasEnded(process) && deadline - System.nanoTime() > 0)
                Thread.sleep(10);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
        return hasEnded(process);
    }

    /** A run's shutdown hook, registered until its process has ended or its stop has been
     *  through endWithin (nothing more can be done for it then): a JVM that exits
     *  (System.exit, its last thread ending, SIGTERM or SIGINT to it) asks the run to stop
     *  and calls destroyForcibly() STOP_GRACE_MS later (endWithin), rather than leave it
     *  running on alone, holding the database's write lock; it holds the exit at most
     *  STOP_GRACE_MS + KILL_WAIT_MS. (An app process Android kills takes its children
     *  with it: their process group is killed too.) */
    static final class ExitGuard implements Runnable {
        /** Guarded by this: the run's process once started, and whether the JVM exits. */
        Process process;
        boolean exiting;

        @Override
        public void run() {
            Process p;
            synchronized (this) {
                exiting = true;
                p = process;
            }
            if (p == null || hasEnded(p))
                return;
            p.destroy();
            endWithin(p, STOP_GRACE_MS);
        }
    }

    /** Removes a reaper whose process has ended. */
    private static void forget(Thread reaper) {
        if (reaper == null)
            return;
        try {
            Runtime.getRuntime().removeShutdownHook(reaper);
        } catch (IllegalStateException exiting) {
            // The JVM is exiting: the hook runs and finds the process ended.
        }
    }

    private static boolean hasEnded(Process process) {
        try {
            process.exitValue();
            return true;
        } catch (IllegalThreadStateException running) {
            return false;
        }
    }

    private static void closeQuietly(Process process) {
        try {
            process.getOutputStream().close();  // the tool reads nothing
        } catch (IOException e) {
            // Nothing to do: the tool never reads its standard input.
        }
    }

    /** s in double quotes, every control character (C0, DEL and C1: the output is read as
     *  ISO-8859-1), the quote and the backslash escaped, so a log line holds exactly one
     *  line and shows every byte. A path refused here is quoted too, and may hold any
     *  character: the line and paragraph separators (U+2028, U+2029), which a log viewer
     *  may break a line at, and the bidirectional controls (U+202A to U+202E, U+2066 to
     *  U+2069), which make text show in another order than it is, are written out as a
     *  backslash, 'u' and four hexadecimal digits. */
    static String quote(String s) {
        if (s == null)
            return "null";
        StringBuilder b = new StringBuilder(s.length() + 2).append('"');
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            switch (c) {
            case '\n': b.append("\\n"); break;
            case '\r': b.append("\\r"); break;
            case '\t': b.append("\\t"); break;
            case '"': b.append("\\\""); break;
            case '\\': b.append("\\\\"); break;
            default:
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                    b.append(String.format("\\x%02x", (int) c));
                else if (c == '\u2028' || c == '\u2029' || (c >= '\u202a' && c <= '\u202e')
                        || (c >= '\u2066' && c <= '\u2069'))
                    b.append(String.format("\\u%04x", (int) c));
                else
                    b.append(c);
            }
        }
        return b.append('"').toString();
    }
}
