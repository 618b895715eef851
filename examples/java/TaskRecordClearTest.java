// Tests of TaskRecordClear on the JVM: each outcome from the real tool (the host build),
// and each way a run can fail to end as the tool ends it, from stand-in executables that
// misbehave on purpose. Run by scripts/java-example.sh.
//
// Usage: java TaskRecordClearTest TOOL MAKE_FIXTURE SCRATCH_DIR

import java.io.File;
import java.io.FileNotFoundException;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Arrays;

public final class TaskRecordClearTest {
    private static int failures = 0;
    private static int checks = 0;

    private static void check(String what, boolean ok, Object detail) {
        checks++;
        if (!ok) {
            failures++;
            System.out.println("FAIL " + what + ": " + detail);
        }
    }

    private static void expect(String what, TaskRecordClear.Outcome o, TaskRecordClear.Status status,
                               long rows, String reason, int rc, int exit) {
        check(what, o.status == status && o.rowsDeleted == rows && equal(o.reason, reason)
                && o.sqliteRc == rc && o.exitStatus == exit, o);
    }

    private static boolean equal(String a, String b) {
        return a == null ? b == null : a.equals(b);
    }

    private static void exec(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).inheritIO().start();
        if (p.waitFor() != 0)
            throw new IOException("failed: " + Arrays.toString(command));
    }

    /** A stand-in for the tool: a shell script that prints and exits as told. */
    private static File standIn(File dir, String name, String body) throws IOException {
        File f = new File(dir, name);
        try (FileOutputStream out = new FileOutputStream(f)) {
            out.write(("#!/bin/sh\n" + body + "\n").getBytes(StandardCharsets.ISO_8859_1));
        }
        if (!f.setExecutable(true))
            throw new IOException("chmod " + f);
        return f;
    }

    /** True while the process exists and is not a zombie (an orphan's zombie waits for
     *  init, which may be slow to reap it). */
    private static boolean running(String pid) {
        try {
            String stat = new String(Files.readAllBytes(new File("/proc/" + pid + "/stat")
                    .toPath()), StandardCharsets.US_ASCII);
            return stat.charAt(stat.lastIndexOf(')') + 2) != 'Z';
        } catch (IOException gone) {
            return false;
        }
    }

    /** A process as Android's libcore gives it: destroyForcibly() is destroy(), SIGTERM
     *  (UNIXProcess.destroy), so a process that ignores SIGTERM is never killed. */
    private static final class AndroidProcess extends Process {
        private final Process p;

        AndroidProcess(Process p) {
            this.p = p;
        }

        @Override public OutputStream getOutputStream() { return p.getOutputStream(); }
        @Override public InputStream getInputStream() { return p.getInputStream(); }
        @Override public InputStream getErrorStream() { return p.getErrorStream(); }
        @Override public int waitFor() throws InterruptedException { return p.waitFor(); }
        @Override public int exitValue() { return p.exitValue(); }
        @Override public void destroy() { p.destroy(); }
        @Override public Process destroyForcibly() {
            p.destroy();
            return this;
        }
    }

    /** Waits until pidFile holds a process id, and returns it. */
    private static String pidOf(File pidFile) throws IOException, InterruptedException {
        while (true) {
            if (pidFile.exists()) {
                String pid = new String(Files.readAllBytes(pidFile.toPath()),
                                        StandardCharsets.US_ASCII).trim();
                if (!pid.isEmpty())
                    return pid;
            }
            Thread.sleep(10);
        }
    }

    /** The JVM of the exit test: runs the stand-in and ends as told. */
    private static void jvmExit(String how, File standIn, File db, final File pidFile)
            throws Exception {
        if (how.equals("returns after the time limit")) {
            TaskRecordClear.Outcome o = TaskRecordClear.run(standIn, db, 500);
            if (o.status != TaskRecordClear.Status.TIME_LIMIT)
                System.exit(2);
            return;  // the stop thread is a daemon: the JVM ends now
        }
        Thread exiter = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    while (!pidFile.exists())
                        Thread.sleep(10);
                } catch (InterruptedException e) {
                    System.exit(3);
                }
                System.exit(0);
            }
        });
        exiter.start();
        TaskRecordClear.run(standIn, db, 60_000);
        System.exit(4);  // the run was not stopped by the exit
    }

    public static void main(String[] args) throws Exception {
        if (args[0].equals("--jvm-exit")) {
            jvmExit(args[1], new File(args[2]), new File(args[3]), new File(args[4]));
            return;
        }
        File tool = new File(args[0]);
        String makeFixture = args[1];
        File scratch = new File(args[2]);
        final TaskRecordClear.Status CLEARED = TaskRecordClear.Status.CLEARED;
        final long LIMIT = 20_000;

        // The app's view: the executable packaged as a library, found in nativeLibraryDir.
        File libDir = new File(scratch, "lib");
        libDir.mkdirs();
        File packaged = new File(libDir, TaskRecordClear.LIBRARY_NAME);
        Files.copy(tool.toPath(), packaged.toPath());
        packaged.setExecutable(true);
        File found = TaskRecordClear.findExecutable(libDir.getPath());
        check("findExecutable finds the packaged tool", found.equals(packaged), found);
        File emptyDir = new File(scratch, "empty");
        emptyDir.mkdirs();
        try {
            TaskRecordClear.findExecutable(emptyDir.getPath());
            check("findExecutable without the library", false, "no exception");
        } catch (FileNotFoundException e) {
            check("findExecutable without the library", true, e);
        }

        // Each outcome of the real tool.
        File data = new File(scratch, "data");
        data.mkdirs();
        File tasks = new File(data, "tasks.db");
        exec(makeFixture, tasks.getPath(), "25");
        expect("cleared", TaskRecordClear.run(found, tasks, LIMIT), CLEARED, 25, null, -1, 0);
        expect("cleared again: the table is empty",
               TaskRecordClear.run(found, tasks, LIMIT), CLEARED, 0, null, -1, 0);

        File noTable = new File(data, "settings.db");
        exec(makeFixture, "--no-task-record", noTable.getPath(), "0");
        expect("table_absent", TaskRecordClear.run(found, noTable, LIMIT),
               TaskRecordClear.Status.TABLE_ABSENT, 0, null, -1, 0);

        expect("absent", TaskRecordClear.run(found, new File(data, "none.db"), LIMIT),
               TaskRecordClear.Status.ABSENT, 0, null, -1, 0);

        File tiny = new File(data, "tiny.db");
        Files.write(tiny.toPath(), new byte[10]);
        expect("failed", TaskRecordClear.run(found, tiny, LIMIT),
               TaskRecordClear.Status.FAILED, -1, "invalid_database_file", 14, 1);

        // Links the database's owner could plant are never resolved here: the path reaches
        // the tool as given, and the tool refuses it. The file the link leads to keeps
        // every byte.
        File other = new File(data, "other.db");
        exec(makeFixture, other.getPath(), "300");
        File elsewhere = new File(scratch, "elsewhere");
        elsewhere.mkdirs();
        exec(makeFixture, new File(elsewhere, "tasks.db").getPath(), "300");
        File plantedName = new File(data, "planted.db");
        Files.createSymbolicLink(plantedName.toPath(), other.toPath());
        File plantedDir = new File(data, "databases");
        Files.createSymbolicLink(plantedDir.toPath(), elsewhere.toPath());
        Object[][] planted = {
            // name, path given, the file it leads to, expected reason, sqlite_rc
            {"link planted as the last component", plantedName, other,
             "invalid_database_file", 14},
            {"link planted as a directory under the data directory",
             new File(plantedDir, "tasks.db"), new File(elsewhere, "tasks.db"),
             "open_failed", 14},
        };
        for (Object[] c : planted) {
            File target = (File) c[2];
            byte[] before = Files.readAllBytes(target.toPath());
            expect((String) c[0], TaskRecordClear.run(found, (File) c[1], LIMIT),
                   TaskRecordClear.Status.FAILED, -1, (String) c[3], (Integer) c[4], 1);
            check((String) c[0] + ": the file behind the link is untouched",
                  Arrays.equals(before, Files.readAllBytes(target.toPath())), target);
        }

        // Paths refused before anything starts: nothing the tool is given could mean one
        // file without resolving what the path's directories are.
        String[] refused = {"", "tasks.db", "data/tasks.db", "./tasks.db",
                            data + "/./tasks.db", data + "/../data/tasks.db", data + "/.",
                            data + "/.."};
        for (String path : refused)
            expect("refused here: \"" + path + "\"", TaskRecordClear.run(found, new File(path), LIMIT),
                   TaskRecordClear.Status.INVALID_PATH, -1, null, -1, -1);

        // Given as a String, the path is judged as it is spelled; given as a File, as
        // java.io.File normalised it (doubled and trailing '/' gone), while a NUL or an
        // unpaired surrogate survives File and is refused either way.
        Object[][] spelled = {
            // path, refused as a String, refused as a File
            {data + "//tasks.db", true, false},
            {data + "/tasks.db/", true, false},
            {data + "/tasks.db", false, false},
            {data + "/tasks\u0000.db", true, true},
            {data + "/tasks\ud800.db", true, true},
        };
        for (Object[] c : spelled) {
            String path = (String) c[0];
            TaskRecordClear.Outcome asString = TaskRecordClear.run(found, path, LIMIT,
                    TaskRecordClear.USER_UNKNOWN);
            TaskRecordClear.Outcome asFile = TaskRecordClear.run(found, new File(path), LIMIT);
            check("as a String: " + TaskRecordClear.quote(path),
                  (asString.status == TaskRecordClear.Status.INVALID_PATH) == (Boolean) c[1]
                  && (asString.status == CLEARED || (Boolean) c[1]), asString);
            check("as a File: " + TaskRecordClear.quote(path),
                  (asFile.status == TaskRecordClear.Status.INVALID_PATH) == (Boolean) c[2]
                  && (asFile.status == CLEARED || (Boolean) c[2]), asFile);
        }

        // The system's own aliases, written out as text; everything else as given.
        Object[][] paths = {
            // path, user, the tool's path (null: refused)
            {"/data/user/0/com.example/databases/tasks.db", -1,
             "/data/data/com.example/databases/tasks.db"},
            {"/data/user/0/com.example/databases/tasks.db", 10,
             "/data/data/com.example/databases/tasks.db"},
            {"/data/user/0", -1, "/data/data"},
            {"/data/user/10/com.example/databases/tasks.db", 10,
             "/data/user/10/com.example/databases/tasks.db"},
            {"/data/user/00/com.example/tasks.db", 0, "/data/user/00/com.example/tasks.db"},
            {"/data/user/0x/tasks.db", 0, "/data/user/0x/tasks.db"},
            {"/data/data/com.example/databases/tasks.db", 0,
             "/data/data/com.example/databases/tasks.db"},
            {"/sdcard/Download/tasks.db", 0, "/storage/emulated/0/Download/tasks.db"},
            {"/sdcard/Download/tasks.db", 10, "/storage/emulated/10/Download/tasks.db"},
            {"/sdcard/Download/tasks.db", -1, "/sdcard/Download/tasks.db"},
            {"/storage/self/primary/tasks.db", 0, "/storage/emulated/0/tasks.db"},
            {"/storage/self/primary", 11, "/storage/emulated/11"},
            {"/sdcardx/tasks.db", 0, "/sdcardx/tasks.db"},
            {"/storage/self/primaryx/tasks.db", 0, "/storage/self/primaryx/tasks.db"},
            {"/storage/emulated/0/tasks.db", 0, "/storage/emulated/0/tasks.db"},
            {"/data/data/com.example/files/../databases/tasks.db", 0, null},
            {"/data/user/0/./tasks.db", 0, null},
            {"/data//data/tasks.db", 0, null},
            {"/data/data/tasks.db/", 0, null},
            {"/", 0, null},
            {"", 0, null},
            {"data/tasks.db", 0, null},
            {"/data/data/com.example/...", 0, "/data/data/com.example/..."},
            // A NUL would end the argument early: the tool would be given another path.
            {"/data/data/a\u0000b.db", 0, null},
            {"/data/data/tasks.db\u0000", 0, null},
            // UTF-8 carries every name but one with an unpaired surrogate, which it turns
            // into '?'.
            {"/data/data/x\ud800.db", 0, null},
            {"/data/data/x\udc00y.db", 0, null},
            {"/data/data/x.db\ud83d", 0, null},
            {"/data/data/\ud83d\ude00.db", 0, "/data/data/\ud83d\ude00.db"},
            {"/data/data/t\u00e2ches.db", 0, "/data/data/t\u00e2ches.db"},
        };
        for (Object[] c : paths) {
            String got = TaskRecordClear.toolPath((String) c[0], (Integer) c[1]);
            check("toolPath " + TaskRecordClear.quote((String) c[0]) + " user " + c[1],
                  equal(got, (String) c[2]), got);
        }

        // quote() leaves no control byte in a log line, and shows each.
        StringBuilder every = new StringBuilder();
        for (char ch = 0; ch < 256; ch++)
            every.append(ch);
        String quoted = TaskRecordClear.quote(every.toString());
        String shown = "\u2028\u2029\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069";
        quoted = TaskRecordClear.quote(every.toString() + shown);
        boolean clean = true;
        for (char ch : quoted.toCharArray())
            clean &= ch >= 0x20 && !(ch >= 0x7f && ch <= 0x9f) && shown.indexOf(ch) < 0;
        check("quote: no control byte, separator or bidi control left", clean, quoted);
        Object[][] quotes = {
            {"a\nb", "\"a\\nb\""},
            {"\u0000\u0000", "\"\\x00\\x00\""},
            {"\r\t\u001b\u007f\u0085\u009f", "\"\\r\\t\\x1b\\x7f\\x85\\x9f\""},
            {"say \"x\" \\", "\"say \\\"x\\\" \\\\\""},
            {"\u00a0\u00e9", "\"\u00a0\u00e9\""},
            {"a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
            {"\u202atasks\u202e.db\u2066\u2067\u2068\u2069",
             "\"\\u202atasks\\u202e.db\\u2066\\u2067\\u2068\\u2069\""},
            // Their neighbours are ordinary characters, shown as they are.
            {"\u2027\u202f\u2065\u206a", "\"\u2027\u202f\u2065\u206a\""},
            {null, "null"},
        };
        for (Object[] q : quotes)
            check("quote " + q[1], equal(TaskRecordClear.quote((String) q[0]), (String) q[1]),
                  TaskRecordClear.quote((String) q[0]));

        // Names with spaces reach the tool as one argument each.
        File spacedLib = new File(scratch, "native lib");
        File spacedData = new File(scratch, "data dir");
        spacedLib.mkdirs();
        spacedData.mkdirs();
        File spacedTool = new File(spacedLib, TaskRecordClear.LIBRARY_NAME);
        Files.copy(tool.toPath(), spacedTool.toPath());
        spacedTool.setExecutable(true);
        File spacedDb = new File(spacedData, "task store.db");
        exec(makeFixture, spacedDb.getPath(), "4");
        expect("paths with spaces", TaskRecordClear.run(spacedTool, spacedDb, LIMIT), CLEARED, 4,
               null, -1, 0);

        // Runs that cannot start. A bare name is a file of the working directory, never a
        // program found in PATH (ls is one in PATH, none here).
        File[] notStarted = {new File(emptyDir, "nothing"), new File("ls")};
        for (File f : notStarted)
            expect("not started: " + f, TaskRecordClear.run(f, tasks, LIMIT),
                   TaskRecordClear.Status.NOT_STARTED, -1, null, -1, -1);

        // An interrupted caller starts nothing, and keeps its interrupt.
        File marker = new File(scratch, "started");
        File marks = standIn(scratch, "stand-in-marks", "touch '" + marker + "'; printf '"
                + "TASK_RECORD_CLEAR status=cleared rows_deleted=3\\n'");
        Thread.currentThread().interrupt();
        TaskRecordClear.Outcome early = TaskRecordClear.run(marks, tasks, LIMIT);
        boolean stillInterrupted = Thread.interrupted();
        check("interrupted before the start", early.status == TaskRecordClear.Status.NOT_STARTED
                && stillInterrupted && !marker.exists(),
                early + " interrupted=" + stillInterrupted + " started=" + marker.exists());

        // Runs that do not end as the tool ends them, each its own status.
        final String CLEARED_LINE = "TASK_RECORD_CLEAR status=cleared rows_deleted=3";
        final String FAILED_LINE = "TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=5";
        Object[][] standIns = {
            // name, script body, expected status, expected exit status
            {"no line", "exit 0", TaskRecordClear.Status.NO_LINE, 0},
            {"killed without a line", "kill -9 $$", TaskRecordClear.Status.NO_LINE, 137},
            {"two lines", "printf '" + CLEARED_LINE + "\\n" + CLEARED_LINE + "\\n'",
             TaskRecordClear.Status.TOO_MANY_LINES, 0},
            {"something on standard error", "echo 'linker: warning' >&2; printf '" + CLEARED_LINE
             + "\\n'", TaskRecordClear.Status.TOO_MANY_LINES, 0},
            {"line cut short", "printf 'TASK_RECORD_CLEAR status=clea'",
             TaskRecordClear.Status.MALFORMED_LINE, 0},
            {"cleared with exit 1", "printf '" + CLEARED_LINE + "\\n'; exit 1",
             TaskRecordClear.Status.EXIT_STATUS_MISMATCH, 1},
            {"failed with exit 0", "printf '" + FAILED_LINE + "\\n'",
             TaskRecordClear.Status.EXIT_STATUS_MISMATCH, 0},
            {"endless output", "yes '" + CLEARED_LINE + "'", TaskRecordClear.Status.TOO_MANY_LINES,
             141},
            {"line without a newline", "printf '" + CLEARED_LINE + "'",
             TaskRecordClear.Status.MALFORMED_LINE, 0},
            {"line ended by CR LF", "printf '" + CLEARED_LINE + "\\r\\n'",
             TaskRecordClear.Status.MALFORMED_LINE, 0},
            {"output after the line", "printf '" + CLEARED_LINE + "\\nx'",
             TaskRecordClear.Status.TOO_MANY_LINES, 0},
            {"line written byte by byte", "printf '" + CLEARED_LINE + "\\n' | while IFS= read -r l;"
             + " do i=0; while [ $i -lt ${#l} ]; do printf %s \"$(expr substr \"$l\" $((i+1)) 1)\";"
             + " sleep 0.01; i=$((i+1)); done; printf '\\n'; done", CLEARED, 0},
            // The JVM drains the pipe when the process exits: the child does not hold the run.
            {"child holds the pipe after the exit", "printf '" + CLEARED_LINE + "\\n'; sleep 3 &",
             CLEARED, 0},
        };
        for (Object[] c : standIns) {
            File f = standIn(scratch, "stand-in-" + checks, (String) c[1]);
            TaskRecordClear.Outcome o = TaskRecordClear.run(f, tasks, LIMIT);
            check((String) c[0], o.status == c[2] && o.exitStatus == (Integer) c[3], o);
        }

        // Runs stopped by the time limit or by an interrupt of the caller: each returns by
        // then, judged as unknown with the interrupt kept, and its process is gone at most
        // STOP_GRACE_MS later (SIGTERM, then destroyForcibly(): SIGKILL on this JVM).
        final TaskRecordClear.Status TIME_LIMIT = TaskRecordClear.Status.TIME_LIMIT;
        // Each is over within 2 s of its limit or interrupt, far below the 30 s it would run
        // and the 5 s grace a wait for its end would take.
        final long SHORT_LIMIT = 800;
        Object[][] stopped = {
            // name, script body after it notes its process id, status, time limit,
            // interrupt this long after the process started (-1: none)
            {"never ends", "exec sleep 30", TIME_LIMIT, SHORT_LIMIT, -1},
            {"line printed, no exit", "printf '" + CLEARED_LINE + "\\n'; exec sleep 30",
             TIME_LIMIT, SHORT_LIMIT, -1},
            {"standard output closed, runs on", "exec >&-; exec sleep 30", TIME_LIMIT,
             SHORT_LIMIT, -1},
            {"SIGTERM ignored", "trap '' TERM; exec sleep 30", TIME_LIMIT, SHORT_LIMIT, -1},
            {"caller interrupted", "exec sleep 30", TaskRecordClear.Status.INTERRUPTED, LIMIT,
             200},
        };
        for (Object[] c : stopped) {
            final File pidFile = new File(scratch, "pid-" + checks);
            File f = standIn(scratch, "stand-in-" + checks,
                    "echo $$ > '" + pidFile + "'; " + c[1]);
            final Thread caller = Thread.currentThread();
            final long limit = (Long) c[3];
            final int after = (Integer) c[4];
            Thread interrupter = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        while (!pidFile.exists())
                            Thread.sleep(10);
                        Thread.sleep(after);
                        caller.interrupt();
                    } catch (InterruptedException e) {
                        // Not interrupted then.
                    }
                }
            });
            if (after >= 0)
                interrupter.start();
            long start = System.nanoTime();
            TaskRecordClear.Outcome o = TaskRecordClear.run(f, tasks, limit);
            long ms = (System.nanoTime() - start) / 1_000_000;
            boolean interrupted = Thread.interrupted();
            interrupter.join();
            Thread.interrupted();  // one that came too late, already judged
            check("stopped: " + c[0], o.status == c[2] && o.exitStatus == -1
                    && ms < (after >= 0 ? after : limit) + 2_000 && interrupted == (after >= 0),
                    o + " after " + ms + " ms, interrupted=" + interrupted);
            String pid = new String(Files.readAllBytes(pidFile.toPath()),
                                    StandardCharsets.US_ASCII).trim();
            // One that ignores SIGTERM is still running: killed only after the grace.
            if (((String) c[0]).startsWith("SIGTERM ignored"))
                check("stopped, still ending: " + c[0], !o.awaitEnd(0), o);
            boolean ended = o.awaitEnd(TaskRecordClear.STOP_GRACE_MS + 3_000);
            check("stopped and awaited: " + c[0], ended && !running(pid),
                  "ended=" + ended + ", process " + pid + " running=" + running(pid));
        }

        // The caller of an INTERRUPTED run arrives at awaitEnd() with its interrupt set:
        // the wait still lasts to the run's end (within its timeout), through a further
        // interrupt too, and the interrupt is set again on return.
        Object[][] awaited = {
            // name, script body, interrupted again while it waits
            {"ends on SIGTERM", "exec sleep 30", false},
            {"ignores SIGTERM, ended by destroyForcibly()", "trap '' TERM; exec sleep 30",
             true},
        };
        for (Object[] c : awaited) {
            final File pidFile = new File(scratch, "pid-" + checks);
            File f = standIn(scratch, "stand-in-" + checks,
                    "echo $$ > '" + pidFile + "'; " + c[1]);
            final Thread caller = Thread.currentThread();
            final boolean again = (Boolean) c[2];
            final boolean[] interruptedAgain = {false};
            final java.util.concurrent.atomic.AtomicBoolean returned =
                    new java.util.concurrent.atomic.AtomicBoolean();
            Thread interrupter = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        pidOf(pidFile);
                        caller.interrupt();  // during the run: INTERRUPTED
                        if (!again)
                            return;
                        // Then once the caller has cleared it and sleeps inside awaitEnd().
                        while (!returned.get() && (caller.isInterrupted()
                                || caller.getState() != Thread.State.TIMED_WAITING))
                            Thread.yield();
                        if (returned.get())
                            return;
                        caller.interrupt();
                        interruptedAgain[0] = true;
                    } catch (IOException | InterruptedException e) {
                        // Not interrupted then: the checks below say so.
                    }
                }
            });
            interrupter.start();
            TaskRecordClear.Outcome o = TaskRecordClear.run(f, tasks, LIMIT);
            boolean setOnReturn = Thread.currentThread().isInterrupted();
            boolean ended = o.awaitEnd(TaskRecordClear.STOP_GRACE_MS
                    + TaskRecordClear.KILL_WAIT_MS + 3_000);
            boolean setAfterWait = Thread.interrupted();
            returned.set(true);
            interrupter.join();
            Thread.interrupted();
            String pid = pidOf(pidFile);
            check("awaitEnd through an interrupt: " + c[0],
                  o.status == TaskRecordClear.Status.INTERRUPTED && setOnReturn && ended
                  && !running(pid) && setAfterWait && interruptedAgain[0] == again,
                  o + " interrupt set on return=" + setOnReturn + ", ended=" + ended
                  + ", running=" + running(pid) + ", set after the wait=" + setAfterWait
                  + ", interrupted again=" + interruptedAgain[0]);
        }

        // With Android's Process, destroyForcibly() is SIGTERM, which a process may ignore:
        // the class's end of a stopped run (endWithin, given its grace), and its exit hook
        // (STOP_GRACE_MS), still return within the grace and KILL_WAIT_MS, leaving that
        // process running (here it is then killed). With this JVM's own Process,
        // destroyForcibly() kills it.
        final long SHORT_GRACE = 500;
        Object[][] ends = {
            // name, Android's Process, through the exit hook (else endWithin), grace
            {"Android, end of a stopped run", true, false, SHORT_GRACE},
            {"Android, JVM exit hook", true, true, TaskRecordClear.STOP_GRACE_MS},
            {"this JVM, end of a stopped run", false, false, SHORT_GRACE},
        };
        for (Object[] c : ends) {
            File pidFile = new File(scratch, "pid-" + checks);
            File f = standIn(scratch, "stand-in-" + checks,
                    "echo $$ > '" + pidFile + "'; trap '' TERM; exec sleep 60");
            Process real = new ProcessBuilder(f.getPath()).start();
            Process p = (Boolean) c[1] ? new AndroidProcess(real) : real;
            String pid = pidOf(pidFile);
            long start = System.nanoTime();
            boolean ended;
            if ((Boolean) c[2]) {
                TaskRecordClear.ExitGuard guard = new TaskRecordClear.ExitGuard();
                synchronized (guard) {
                    guard.process = p;
                }
                p.destroy();  // as the stop of a run would have; the hook sends it again
                guard.run();
                ended = !running(pid);
            } else {
                p.destroy();
                ended = TaskRecordClear.endWithin(p, (Long) c[3]);
            }
            long ms = (System.nanoTime() - start) / 1_000_000;
            long endBound = (Long) c[3] + TaskRecordClear.KILL_WAIT_MS;
            boolean android = (Boolean) c[1];
            check("bounded end: " + c[0], ms < endBound + 2_000 && ended == !android
                  && running(pid) == android,
                  "returned after " + ms + " ms (bound " + endBound + "), ended=" + ended
                  + ", running=" + running(pid));
            if (running(pid))
                exec("kill", "-9", pid);
            real.waitFor();
        }

        // Nothing outlives the JVM that started it: a JVM of its own runs a stand-in that
        // ignores SIGTERM and ends (its last thread returns, or System.exit while the run
        // is live); once that JVM has exited the stand-in is gone.
        String java = System.getProperty("java.home") + "/bin/java";
        String classPath = System.getProperty("java.class.path");
        String[] exits = {"returns after the time limit", "exits during the run"};
        for (String how : exits) {
            File pidFile = new File(scratch, "pid-" + checks);
            File f = standIn(scratch, "stand-in-" + checks,
                    "echo $$ > '" + pidFile + "'; trap '' TERM; exec sleep 60");
            Process jvm = new ProcessBuilder(java, "-cp", classPath, "TaskRecordClearTest",
                    "--jvm-exit", how, f.getPath(), tasks.getPath(), pidFile.getPath())
                    .inheritIO().start();
            int jvmStatus = jvm.waitFor();
            String pid = pidFile.exists() ? new String(Files.readAllBytes(pidFile.toPath()),
                    StandardCharsets.US_ASCII).trim() : "";
            check("JVM " + how + ": the run is gone with it", jvmStatus == 0 && !pid.isEmpty()
                  && !running(pid), "JVM exit " + jvmStatus + ", process " + pid + " running="
                  + (!pid.isEmpty() && running(pid)));
            if (!pid.isEmpty() && running(pid))
                exec("kill", "-9", pid);
        }

        // Lines of the wrong shape, and well-formed ones, as parse() judges them.
        Object[][] lines = {
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=9223372036854775807\n", 0, CLEARED},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=9223372036854775808\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=-1\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=012\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=3 \n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=3\r\n", 0, null},
            {" TASK_RECORD_CLEAR status=cleared rows_deleted=3\n", 0, null},
            {"TASK_RECORD_CLEAR status=table_absent rows_deleted=1\n", 0, null},
            {"TASK_RECORD_CLEAR status=absent rows_deleted=0\n", 0, TaskRecordClear.Status.ABSENT},
            {"TASK_RECORD_CLEAR status=failed reason=commit_failed sqlite_rc=1290\n", 1,
             TaskRecordClear.Status.FAILED},
            {"TASK_RECORD_CLEAR status=failed reason=Commit_failed sqlite_rc=5\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=commit_failed sqlite_rc=-5\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=commit_failed sqlite_rc=99999999999\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=commit_failed\n", 1, null},
            {"TASK_RECORD_CLEAR status=done rows_deleted=3\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=3\u00a0\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=18446744073709551616\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=+5\n", 0, null},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=3 sqlite_rc=0\n", 0, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=255\n", 1,
             TaskRecordClear.Status.FAILED},
            {"TASK_RECORD_CLEAR status=failed reason=no_such_reason sqlite_rc=5\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed;x sqlite_rc=5\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=0\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=05\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=256\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=2147483648\n", 1, null},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=5 extra=1\n", 1, null},
        };
        for (Object[] l : lines) {
            TaskRecordClear.Outcome o = TaskRecordClear.parse((String) l[0], (Integer) l[1]);
            TaskRecordClear.Status want = l[2] == null ? TaskRecordClear.Status.MALFORMED_LINE
                                                       : (TaskRecordClear.Status) l[2];
            check("parse " + o.output, o.status == want, o);
        }
        // A line with an exit status that disagrees: the table's state is unknown, so no
        // count is given; a failed line's reason and code stay.
        Object[][] mismatches = {
            // output, exit status, reason, sqlite_rc
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=3\n", 1, null, -1},
            {"TASK_RECORD_CLEAR status=cleared rows_deleted=0\n", 2, null, -1},
            {"TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n", 1, null, -1},
            {"TASK_RECORD_CLEAR status=absent rows_deleted=0\n", 137, null, -1},
            {"TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=5\n", 0,
             "begin_failed", 5},
        };
        for (Object[] m : mismatches) {
            TaskRecordClear.Outcome o = TaskRecordClear.parse((String) m[0], (Integer) m[1]);
            expect("mismatch " + TaskRecordClear.quote((String) m[0]) + " exit " + m[1], o,
                   TaskRecordClear.Status.EXIT_STATUS_MISMATCH, -1, (String) m[2],
                   (Integer) m[3], (Integer) m[1]);
            check("mismatch is no success: " + o, !o.succeeded(), o);
        }

        TaskRecordClear.Outcome big = TaskRecordClear.parse(
                "TASK_RECORD_CLEAR status=cleared rows_deleted=9223372036854775807\n", 0);
        check("largest count parsed whole", big.rowsDeleted == Long.MAX_VALUE, big);
        TaskRecordClear.Outcome rc = TaskRecordClear.parse(
                "TASK_RECORD_CLEAR status=failed reason=commit_failed sqlite_rc=1290\n", 1);
        check("failed line parsed whole", "commit_failed".equals(rc.reason) && rc.sqliteRc == 1290
                && !rc.succeeded(), rc);

        System.out.println(checks + " checks, " + failures + " failed");
        System.exit(failures == 0 && checks > 0 ? 0 : 1);
    }
}
