#!/usr/bin/env bash
# The manual page, and the Java example's parser, against the code. Callers parse the
# outcome line, and the page is where they look up what it can say: a reason the tool
# prints that the page does not explain, or one the page promises that the tool never
# prints, misleads them. The Java example takes a reason it does not know for a line the
# tool never prints: one missing there turns a true failure into MALFORMED_LINE.
# Usage: tests/man_page_test.sh lint|reasons|java|signals|lines [SOURCE_DIR]
#   lint     mandoc -Tlint has nothing to say about the page
#   reasons  the reasons in the page's DIAGNOSTICS list are exactly those the code prints
#   java     the reasons examples/java/TaskRecordClear.java accepts are exactly those
#   signals  the signals the page says end a run with its line are exactly those the
#            code catches with its fatal-signal handler
#   lines    every outcome line format of the code appears in the rendered page
set -euo pipefail
check=$1
root=${2:-$(dirname "$0")/..}
page=$root/man/task-record-clear.1

# Every reason the code can print: the string literal given to each function that takes
# a `const char *reason`, wherever it is called. Reading the parameter rather than a
# list of function names means a new reporting function is covered as soon as it exists.
code_reasons() {
    perl -0777 -ne '
        while (/\b(\w+)\s*\([^()]*\bconst\s+char\s*\*\s*reason\b/g) { $f{$1} = 1 }
        $all .= $_;
        END {
            my $names = join "|", map { quotemeta } keys %f;
            die "no function takes a reason\n" unless $names;
            while ($all =~ /\b(?:$names)\s*\(([^;]*?)\)\s*;/gs) {
                my $args = $1;
                # Every literal, so that `cond ? "a_failed" : "b_failed"` counts twice.
                print "$1\n" while $args =~ /"([a-z_]+)"/g;
            }
        }' "$root"/src/*.cpp "$root"/src/*.h | sort -u
}

# The reasons the page explains: the items of the list in DIAGNOSTICS.
page_reasons() {
    awk '/^\.Sh /{ in_diag = ($0 == ".Sh DIAGNOSTICS") }
         in_diag && /^\.It Sy / { print $3 }' "$page" | sort -u
}

# The reasons the Java example accepts: the literals of its REASONS set.
java_reasons() {
    perl -0777 -ne 'if (/\bREASONS\s*=\s*new\s+HashSet<>\(Arrays\.asList\((.*?)\)\)/s) {
                        my $list = $1; print "$1\n" while $list =~ /"([^"]*)"/g }' \
        "$root/examples/java/TaskRecordClear.java" | sort -u
}

# Compares the code's reasons with those of one document; fails on any difference.
compare_reasons() {
    local what=$1 doc=$2 code
    code=$(code_reasons)
    [ -n "$code" ] || { echo "no reason found in the code"; exit 1; }
    [ -n "$doc" ] || { echo "no reason found in $what"; exit 1; }
    missing=$(comm -23 <(echo "$code") <(echo "$doc"))
    extra=$(comm -13 <(echo "$code") <(echo "$doc"))
    [ -z "$missing" ] || printf 'printed by the tool, not in %s:\n%s\n' "$what" "$missing"
    [ -z "$extra" ] || printf 'in %s, never printed by the tool:\n%s\n' "$what" "$extra"
    [ -z "$missing$extra" ] || exit 1
    echo "$(echo "$code" | wc -l) reasons, each in $what"
}

case $check in
lint)
    out=$(mandoc -Tlint "$page" 2>&1) && rc=0 || rc=$?
    if [ "$rc" -ne 0 ] || [ -n "$out" ]; then
        printf 'mandoc -Tlint (exit %d):\n%s\n' "$rc" "$out"
        exit 1
    fi
    ;;
reasons)
    compare_reasons "the page" "$(page_reasons)"
    ;;
java)
    compare_reasons "the Java example" "$(java_reasons)"
    ;;
signals)
    # The code: STOP_SIGNALS, and each signal given the handler's sigaction (SIGSEGV, SIGBUS).
    code=$(perl -0777 -ne '
        print "$1\n" if /STOP_SIGNALS\[\]\s*=\s*\{([^}]*)\}/;
        print "$1\n" while /\bsigaction\((SIG\w+),\s*&fatal\b/g;' "$root/src/platform.cpp" |
           grep -oE 'SIG[A-Z0-9]+' | sort -u)
    # The page: the paragraph of DIAGNOSTICS that gives the line after a signal.
    doc=$(awk '/^A fatal signal ends the run/ { p = 1 } /^Until the file is opened/ { p = 0 } p' \
              "$page" | grep -oE 'SIG[A-Z0-9]+' | sort -u)
    [ "$(echo "$code" | wc -w)" -ge 3 ] || { echo "no caught signals found in the code"; exit 1; }
    [ -n "$doc" ] || { echo "no paragraph on signals found in the page"; exit 1; }
    missing=$(comm -23 <(echo "$code") <(echo "$doc"))
    extra=$(comm -13 <(echo "$code") <(echo "$doc"))
    [ -z "$missing" ] || printf 'caught by the tool, not in the page:\n%s\n' "$missing"
    [ -z "$extra" ] || printf 'in the page, not caught by the tool:\n%s\n' "$extra"
    [ -z "$missing$extra" ] || exit 1
    echo "$(echo "$code" | wc -l) signals give the line, each in the page"
    ;;
lines)
    # The formats in src/outcome.cpp, with the placeholders the page uses.
    formats=$(grep -oE '"TASK_RECORD_CLEAR [^"]*\\n"' "$root/src/outcome.cpp" |
              sed -e 's/^"//' -e 's/\\n"$//' -e 's/%lld/N/' -e 's/%s/reason/' -e 's/%d/rc/')
    [ "$(echo "$formats" | wc -l)" -eq 4 ] || { echo "expected 4 line formats:"; echo "$formats"; exit 1; }
    # Overstruck bold and underline taken off, as `col -b` would.
    rendered=$(mandoc -Tascii "$page" | sed "s/.\x08//g")
    status=0
    while IFS= read -r line; do
        grep -qxF "     $line" <<<"$rendered" || { echo "not in the page: $line"; status=1; }
    done <<<"$formats"
    exit $status
    ;;
*)
    echo "usage: $0 lint|reasons|java|signals|lines [SOURCE_DIR]" >&2
    exit 2
    ;;
esac
