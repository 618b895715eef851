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
#   signals  the faults that end a run with its line, and the signals it ignores so as
#            not to be stopped, are in the page as in the code; no signal the page says
#            gives a line is one the code leaves alone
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
    # The code: role_of() in the signals room gives each signal its role; the cases name
    # the faults, the signals the run ignores rather than stop, and those it leaves alone,
    # and every other signal is a request to stop. The sanitizer build's exception is
    # left out: the page describes the shipped tool.
    roles=$(perl -0777 -ne '
        # Roles given a name of their own, as the shipped build has them: the branch
        # that is not the sanitizer build'"'"'s.
        s/#ifdef\s+TRC_SANITIZED\b.*?#else(.*?)#endif/$1/gs;
        my %alias;
        $alias{$1} = $2 while /\bconst\s+SignalRole\s+(\w+)\s*=\s*(\w+)\s*;/g;
        /SignalRole\s+role_of\s*\(int\s+sig\)\s*\{(.*?)\n\}/s or die "no role_of() in the code\n";
        my $body = $1;
        die "role_of() decides behind #if\n" if $body =~ /^\s*#/m;
        my @pending;
        while ($body =~ /\bcase\s+(SIG\w+)\s*:|\breturn\s+(\w+)\s*;|\bdefault\s*:/g) {
            if (defined $1) { push @pending, $1 }
            elsif (defined $2) { my $r = $alias{$2} // $2; print "$_ $r\n" for @pending; @pending = () }
        }' "$root/src/signals.cpp")
    of_role() { awk -v r="$1" '$2 == r { print $1 }' <<<"$roles" | sort -u; }
    # The page: the paragraph of DIAGNOSTICS that gives the line after a signal, and the
    # one that names the signals the run ignores so as not to be stopped.
    paragraph() { awk -v from="$1" '$0 ~ "^" from { p = 1 } p && /^\.(Pp|Sh)/ { p = 0 } p' "$page" |
                  grep -oE 'SIG[A-Z0-9]+' | sort -u; }
    with_line=$(paragraph "A fatal signal ends the run")
    not_stopped=$(paragraph "The run does not let itself be stopped")
    [ -n "$(of_role FAULT)" ] && [ -n "$(of_role NO_STOP)" ] || { echo "no signal roles found in the code"; exit 1; }
    [ -n "$with_line" ] && [ -n "$not_stopped" ] || { echo "no paragraphs on signals found in the page"; exit 1; }
    status=0
    # Every fault is named; no signal named as giving a line is one the run leaves or ignores.
    missing=$(comm -23 <(of_role FAULT) <(echo "$with_line"))
    [ -z "$missing" ] || { printf 'faults that give the line, not in the page:\n%s\n' "$missing"; status=1; }
    wrong=$(comm -12 <(echo "$with_line") <( (of_role LEAVE; of_role NO_STOP) | sort -u) |
            grep -vxE 'SIGPIPE|SIGXFSZ|SIGSYS' || true)
    [ -z "$wrong" ] || { printf 'in the page with a line, not given one by the tool:\n%s\n' "$wrong"; status=1; }
    # The signals the run ignores so as not to be stopped are exactly those of the code.
    diff <(of_role NO_STOP) <(echo "$not_stopped") >/dev/null ||
        { printf 'ignored so as not to stop: code %s, page %s\n' "$(of_role NO_STOP | xargs)" "$(echo $not_stopped)"; status=1; }
    [ $status -ne 0 ] || echo "$(of_role FAULT | wc -l) faults and $(of_role NO_STOP | wc -l) ignored stops, each in the page"
    exit $status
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
