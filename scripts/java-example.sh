#!/usr/bin/env bash
# The caller's Java example (examples/java/) compiled for Java 8, as an Android app would
# build it, and its tests run on the JVM against the host build of the tool.
# Usage: scripts/java-example.sh   (as root: installs openjdk-17-jdk-headless if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh java
cmake --preset default >/dev/null
cmake --build --preset default --target task-record-clear make_fixture >/dev/null
out=build/default/java
rm -rf "$out"
mkdir -p "$out/classes" "$out/scratch"
# The class times its waits on the monotonic clock: Android's Thread.join(long) counts
# wall-clock time, which may be set back or forward during a run.
if grep -nE '\.join\(|currentTimeMillis' examples/java/TaskRecordClear.java; then
    echo "TaskRecordClear.java: a wait timed by the wall clock (above)" >&2
    exit 1
fi
# --release 8: only what Java 8 (and so Android's library) offers.
javac --release 8 -Xlint:all -Werror -d "$out/classes" examples/java/*.java

# The README's Java snippet, exactly as it stands, compiled against the class inside a
# method of an app, with stand-ins for the few Android classes it names.
mkdir -p "$out/readme/android/content/pm" "$out/readme/android/util" "$out/readme-classes"
cat > "$out/readme/android/content/Context.java" <<'JAVA'
package android.content;
public abstract class Context {
    public abstract android.content.pm.ApplicationInfo getApplicationInfo();
    public abstract java.io.File getDatabasePath(String name);
}
JAVA
cat > "$out/readme/android/content/pm/ApplicationInfo.java" <<'JAVA'
package android.content.pm;
public class ApplicationInfo {
    public String nativeLibraryDir;
}
JAVA
cat > "$out/readme/android/util/Log.java" <<'JAVA'
package android.util;
public final class Log {
    public static int i(String tag, String msg) { return 0; }
    public static int w(String tag, String msg) { return 0; }
    public static int e(String tag, String msg) { return 0; }
    public static int e(String tag, String msg, Throwable tr) { return 0; }
}
JAVA
snippet=$(awk '/^```java$/ { inside = 1; n++; next } /^```$/ { inside = 0 } inside && n == 1' README.md)
if [ -z "$snippet" ] || [ "$(grep -c '^```java$' README.md)" -ne 1 ]; then
    echo "README.md: expected exactly one \`\`\`java block" >&2
    exit 1
fi
{
    printf '%s\n' 'import android.content.Context;' 'import android.util.Log;' \
        'import java.io.File;' 'import java.io.FileNotFoundException;' \
        'final class ReadmeSnippet {' '    private static final String TAG = "app";' \
        '    static void clearTasks(Context context) {'
    printf '%s\n' "$snippet"
    printf '%s\n' '    }' '}'
} > "$out/readme/ReadmeSnippet.java"
javac --release 8 -Xlint:all -Werror -cp "$out/classes" -d "$out/readme-classes" \
    "$out/readme/ReadmeSnippet.java" "$out/readme/android/content/Context.java" \
    "$out/readme/android/content/pm/ApplicationInfo.java" "$out/readme/android/util/Log.java"
echo "README.md's Java snippet compiles"
java -cp "$out/classes" TaskRecordClearTest build/default/task-record-clear \
    build/default/make_fixture "$PWD/$out/scratch"
