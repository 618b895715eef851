// Tests of TaskRecordClear on the JVM: each outcome from the real tool (the host build),
// and each way a run can fail to end as the tool ends it, from stand-in executables that
// misbehave on purpose. Run by scripts/java-example.sh.
//
// Usage: java TaskRecordClearTest TOOL MAKE_FIXTURE SCRATCH_DIR

import java.io.File;
import java.io.FileNotFoundException;
import java.io.FileOutputStream;
import java.io.IOException;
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

    public static void main(String[] args) throws Exception {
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

        // Context.getDatabasePath() returns a path through a link (/data/user/0); run()
        // makes it canonical, so the tool, which refuses links, still clears the file.
        File linked = new File(scratch, "user0");
        Files.createSymbolicLink(linked.toPath(), data.toPath());
        exec(makeFixture, tasks.getPath() + ".2", "7");
        expect("path through a link is made canonical",
               TaskRecordClear.run(found, new File(linked, "tasks.db.2"), LIMIT), CLEARED, 7,
               null, -1, 0);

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
        // STOP_GRACE_MS later (SIGTERM, then SIGKILL).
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
            File proc = new File("/proc/" + pid);
            long end = System.nanoTime() + (TaskRecordClear.STOP_GRACE_MS + 3_000) * 1_000_000;
            while (proc.exists() && System.nanoTime() < end)
                Thread.sleep(50);
            check("stopped and gone: " + c[0], !proc.exists(), "process " + pid + " still runs");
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
