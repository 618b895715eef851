#!/usr/bin/env bash
# The manual page, and the Java example's parser, against the code. Callers parse the
# outcome line, and the page is where they look up what it can say: a reason the tool
# prints that the page does not explain, or one the page promises that the tool never
# prints, misleads them. The Java example takes a reason it does not know for a line the
# tool never prints: one missing there turns a true failure into MALFORMED_LINE.
# Usage: tests/man_page_test.sh lint|reasons|java|signals|lifecycle|lines|figures|example [SOURCE_DIR]
#   lint     mandoc -Tlint has nothing to say about the page
#   reasons  the reasons in the page's DIAGNOSTICS list are exactly those the code prints
#   java     the reasons examples/java/TaskRecordClear.java accepts are exactly those
#   signals  the page's table of signals: each signal's sqlite_rc and whether it is held
#            from COMMIT on, as the code's roles and codes give them
#   lifecycle the table of the signal lifecycle in src/signals.cpp: its stages, where
#            each begins in the code, what the path walk holds; design.md refers to it
#   lines    every outcome line format of the code appears in the rendered page
#   figures  the run's time bounds in the page (RUN TIME) are the code's constants, and
#            the sums the page gives are their sums
#   example  the page's shell example accepts exactly the lines the tool prints with
#            exit status 0, and nothing else
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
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
    # The page's table of signals against the code: each signal's role from role_of()
    # (src/signals.cpp), each fault's sqlite_rc from kind_of() and RC_BY_KIND
    # (src/outcome.cpp) with SQLite's own numbers (sqlite3.h), and the signals this
    # system numbers 1-31 (bash's kill -l), so that a request the code answers but the
    # page forgets is found. The sanitizer build's exception is left out: the page
    # describes the shipped tool.
    kill -l | tr -s ' \t' '\n' | grep -E '^SIG[A-Z0-9]+$' | grep -vE '^SIGRT' >"$tmp/system"
    perl -0777 -e '
        my ($signals, $outcome, $header, $page, $system) = @ARGV;
        sub slurp { local (@ARGV, $/) = @_; <> }
        my $code = slurp($signals);
        # Roles given a name of their own, as the shipped build has them.
        $code =~ s/#ifdef\s+TRC_SANITIZED\b.*?#else(.*?)#endif/$1/gs;
        my %alias;
        $alias{$1} = $2 while $code =~ /\bconst\s+SignalRole\s+(\w+)\s*=\s*(\w+)\s*;/g;
        $code =~ /SignalRole\s+role_of\s*\(int\s+sig\)\s*\{(.*?)\n\}/s or die "no role_of() in the code\n";
        my $body = $1;
        die "role_of() decides behind #if\n" if $body =~ /^\s*#/m;
        my (%role, @pending, $default);
        while ($body =~ /\bcase\s+(SIG\w+)\s*:|\breturn\s+(\w+)\s*;|\b(default)\s*:/g) {
            if (defined $1) { push @pending, $1 }
            elsif (defined $3) { $default = 1 }
            elsif ($default) { $role{DEFAULT} = $alias{$2} // $2 }
            else { my $r = $alias{$2} // $2; $role{$_} = $r for @pending; @pending = () }
        }
        die "role_of() has no default\n" unless $role{DEFAULT};
        my %system = map { $_ => 1 } split /\n/, slurp($system);
        my $role_of = sub { $role{$_[0]} // $role{DEFAULT} };

        # sqlite_rc per signal: kind_of() names the kinds, RC_BY_KIND their codes in the
        # order of the enum.
        my $out = slurp($outcome);
        $out =~ /enum\s*\{\s*(ON_\w+(?:\s*,\s*ON_\w+)*)\s*,\s*FAULT_KINDS\s*\}/ or die "no kinds\n";
        my @kinds = split /\s*,\s*/, $1;
        $out =~ /RC_BY_KIND\[FAULT_KINDS\]\s*=\s*\{([^}]*)\}/ or die "no RC_BY_KIND\n";
        my @codes = split /\s*,\s*/, $1 =~ s/^\s+|\s+$//gr;
        my $h = slurp($header);
        my %rc_of_kind;
        for my $i (0 .. $#kinds) {
            $h =~ /#define\s+$codes[$i]\s+(\d+)/ or die "no $codes[$i] in sqlite3.h\n";
            $rc_of_kind{$kinds[$i]} = $1;
        }
        $out =~ /int\s+kind_of\s*\(int\s+sig\)\s*\{(.*?)\n\}/s or die "no kind_of()\n";
        my $kb = $1; my (%kind, @p, $kdefault);
        while ($kb =~ /\bcase\s+(SIG\w+)\s*:|\breturn\s+(\w+)\s*;|\b(default)\s*:\s*return\s+(\w+)/g) {
            if (defined $1) { push @p, $1 } elsif (defined $3) { $kdefault = $4 }
            else { $kind{$_} = $2 for @p; @p = () }
        }
        my $request_rc = $rc_of_kind{$kdefault};

        # The page: the rows of the table in DIAGNOSTICS whose header row names "signal".
        my $man = slurp($page);
        $man =~ /^\.It Em signal Ta .*?\n(.*?)^\.El/ms or die "no table of signals in the page\n";
        my (%row_of, @rows);
        for my $line (split /\n/, $1) {
            next unless $line =~ /^\.It (.*)$/;
            my ($who, $rc, $when) = split /\s+Ta\s+/, $1;
            my $sent = $who =~ /sent by another process/ ? 1 : 0;
            my @names = $who =~ /\b(SIG[A-Z0-9]+)\b/g;
            push @names, "SIGRT" if $who =~ /\b32 to 64\b/;
            for (@names) {
                die "$_ in two rows of the page (sent: $sent)\n" if $row_of{"$_ $sent"};
                $row_of{"$_ $sent"} = [$rc, $when];
            }
        }
        my @errors;
        my $expect = sub {
            my ($sig, $sent, $rc, $when) = @_;
            my $row = $row_of{"$sig $sent"};
            my $what = $sent ? "$sig sent by another process" : $sig;
            return push @errors, "$what: not in the page" unless $row;
            push @errors, "$what: page says $row->[0] / $row->[1], code $rc / $when"
                unless $row->[0] eq $rc && $row->[1] eq $when;
        };
        for my $sig (sort(keys %system), "SIGRT") {
            my $r = $sig eq "SIGRT" ? $role{DEFAULT} : $role_of->($sig);
            if ($r eq "FAULT") {
                $expect->($sig, 0, $rc_of_kind{$kind{$sig} // $kdefault}, "answered at once");
                $expect->($sig, 1, $request_rc, "held");
            } elsif ($r eq "STOP") {
                $expect->($sig, 0, $request_rc, "held");
            } elsif ($r eq "NO_STOP") {
                $expect->($sig, 0, "\\(em", "ignored");
            } elsif ($row_of{"$sig 0"} && $row_of{"$sig 0"}[0] ne "\\(em") {
                push @errors, "$sig: left alone by the code, given a line by the page";
            }
        }
        for (keys %row_of) {
            my ($sig) = split / /;
            push @errors, "$sig: in the page, no signal of this system"
                unless $sig eq "SIGRT" || $system{$sig};
        }
        print "$_\n" for @errors;
        exit(@errors ? 1 : 0);
    ' "$root/src/signals.cpp" "$root/src/outcome.cpp" "$root/third_party/sqlite/sqlite3.h" \
      "$page" "$tmp/system" || exit 1
    echo "every signal's row in the page's table agrees with the code"
    ;;
lifecycle)
    # The table of the signal lifecycle in src/signals.cpp's opening comment: its stages
    # are those of a run, in order; where a stage begins ("file: code") is in that file;
    # the faults the path walk does not hold are those signals_init() unblocks; and
    # docs/design.md refers to the table rather than telling it again.
    perl -0777 -e '
        my ($root) = @ARGV;
        sub slurp { local (@ARGV, $/) = @_; <> }
        my $code = slurp("$root/src/signals.cpp");
        my (@rows, @errors);
        for my $line (split /\n/, $code) {
            next unless $line =~ m{^//\s*\|(.*)\|\s*$};
            my @cells = map { s/^\s+|\s+$//gr } split /\|/, $1;
            next if $cells[0] eq "stage" || $cells[0] =~ /^-+$/;
            if ($cells[0] eq "" && @rows) {
                $rows[-1][$_] .= " $cells[$_]" for 1 .. $#cells;
            } else {
                push @rows, [@cells];
            }
        }
        my @stages = ("before the handlers", "the path walk", "after vetting",
                      "under the write lock", "from COMMIT", "while the line is written",
                      "after it");
        my @found = map { $_->[0] } @rows;
        push @errors, "stages: @found" unless "@found" eq "@stages";
        for my $row (@rows) {
            my $from = $row->[1] =~ s/^\s+|\s+$//gr;
            next if $from eq "exec";
            my ($file, $snippet) = $from =~ /^(\w+\.(?:cpp|h)):\s*(.+)$/
                or (push(@errors, "$row->[0]: \"$from\" is no file: code"), next);
            -e "$root/src/$file" or (push(@errors, "$row->[0]: no src/$file"), next);
            index(slurp("$root/src/$file"), $snippet) >= 0
                or push @errors, "$row->[0]: \"$snippet\" not in src/$file";
        }
        my ($walk) = grep { $_->[0] eq "the path walk" } @rows;
        my ($but) = $walk ? $walk->[2] =~ /faults but ([A-Z, ]+)/ : ();
        my @page_unheld = sort split /,\s*/, ($but // "") =~ s/\s+$//r;
        $code =~ /int\s+signals_init\s*\(\)\s*\{(.*?)\n\}/s or die "no signals_init()\n";
        my @unblocked;
        my $init = $1;
        while ($init =~ /kernel_sigprocmask\(SIG_UNBLOCK,\s*([^)]*\)(?:\s*\|\s*bit\([^)]*\))*)\)/g) {
            my $set = $1;
            push @unblocked, $set =~ /bit\((SIG\w+)\)/g;
        }
        @unblocked = sort grep { $_ ne "SIGSYS" } @unblocked;
        push @errors, "the path walk holds faults but @page_unheld, signals_init() unblocks @unblocked"
            unless "@page_unheld" eq "@unblocked" && @unblocked;
        my $design = slurp("$root/docs/design.md");
        push @errors, "docs/design.md does not refer to the table in src/signals.cpp"
            unless $design =~ /opening comment of `src\/signals\.cpp`/;
        push @errors, "docs/design.md tells the stages again"
            if $design =~ /\|\s*(?:the path walk|under the write lock)\s*\|/;
        print "$_\n" for @errors;
        exit(@errors ? 1 : 0);
    ' "$root" || exit 1
    echo "the lifecycle table: 7 stages, each where the code says, the path walk as signals_init() leaves it"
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
figures)
    # A constant of the code: `const TYPE NAME = DIGITS;`, defined exactly once in src/.
    constant() {
        local found
        found=$(grep -hE "^const (int|long|long long) $1 = [0-9]+;" "$root"/src/*.cpp |
                sed -E 's/.* = ([0-9]+);/\1/')
        [ "$(echo "$found" | grep -c .)" -eq 1 ] || { echo "$1: not one definition in src/" >&2; exit 1; }
        echo "$found"
    }
    seconds() { awk -v ms="$1" 'BEGIN { printf "%g\n", ms / 1000 }'; }
    begin=$(constant BEGIN_WAIT_MS)
    hold=$(constant LOCK_HOLD_WAIT_MS)
    cheap=$(constant CHEAP_CHECK_MS)
    output=$(constant OUTCOME_WAIT_MS)
    held=$(constant HELD_READ_WAIT_MS)
    tries=$(constant HELD_READ_TRIES)
    truncate=$(constant TRUNCATE_WAIT_MS)
    step=$(constant ASK_EVERY_MS)
    # The page as rendered, on one line: a phrase may be broken anywhere.
    text=$(mandoc -Tascii "$page" | sed "s/.\x08//g" | tr -s ' \n' '  ')
    status=0
    # figure the code gives it, phrase of the page with N where the figure stands
    while IFS='|' read -r want phrase; do
        got=$(grep -oE "${phrase/N/[0-9.]+}" <<<"$text" | head -1 | grep -oE '[0-9.]+' | head -1 || true)
        if [ -z "$got" ]; then
            echo "not in the page: $phrase"; status=1
        elif [ "$got" != "$want" ]; then
            echo "page: ${phrase/N/$got}; code: $want"; status=1
        fi
    done <<EOF_FIGURES
$(seconds "$begin")|waits at most N seconds for it\.
$(seconds "$begin")|waits at most N seconds for the write lock
$(seconds "$hold")|past N seconds from when it asked for the lock
$cheap|took at most N milliseconds
$(seconds "$output")|waits at most N seconds for room
$(seconds $((2 * begin + truncate + output)))|spends at most N seconds waiting
$step|gives up within N milliseconds
$tries|at most N checks
$(seconds "$held")|at most N seconds waiting for writers
$truncate|waits at most N milliseconds for that
$(seconds "$truncate")|N after COMMIT
$(seconds $((2 * begin)))|waiting: N before its outcome
$(seconds "$begin")|N for the snapshot
$(seconds "$begin")|N for the lock
$(seconds "$hold")|the N with it counted within
$(seconds "$output")|and N for standard output
EOF_FIGURES
    # Each figure is given in the RUN TIME list only: the rest of the page refers to it.
    for n in "$(seconds "$begin")" "$(seconds "$hold")" "$(seconds "$output")"; do
        others=$(mandoc -Tascii "$page" | sed "s/.\x08//g" |
                 awk '/^   RUN TIME/ { skip = 1; next } /^   [A-Z]/ || /^[A-Z]/ { skip = 0 } !skip' |
                 tr -s ' \n' '  ' | grep -oE "(^|[^0-9.])$n seconds?" || true)
        [ -z "$others" ] || { echo "the page gives $n s outside RUN TIME: $others"; status=1; }
    done
    [ $status -ne 0 ] || echo "the page's time bounds are the code's"
    exit $status
    ;;
example)
    # The literal block after "From a shell script", run with a stand-in for the tool
    # that prints and exits as each row says.
    script=$(mandoc -Tascii "$page" | sed "s/.\x08//g" |
             awk 'done { next }
                  /From a shell script/ { p = 1; next }
                  p && /^           [^ ]/ { print substr($0, 12); q = 1; next }
                  q { done = 1 }')
    [ -n "$script" ] || { echo "no shell example in the page"; exit 1; }
    bin=$(mktemp -d)
    trap 'rm -rf "$bin"' EXIT
    status=0
    # printf format of what the stand-in prints, its exit status, accepted (1) or not (0)
    while IFS='|' read -r out code accepted; do
        printf '#!/bin/sh\nprintf '"'%s'"'\nexit %s\n' "$out" "$code" > "$bin/task-record-clear"
        chmod +x "$bin/task-record-clear"
        for shell in sh bash; do
            err=$(PATH="$bin:$PATH" db=/data/data/x/databases/tasks.db $shell -c "$script" 2>&1 >/dev/null)
            got=1; [ -z "$err" ] || got=0
            [ "$got" = "$accepted" ] || { echo "$shell: '$out' exit $code: accepted=$got, want $accepted"; status=1; }
        done
    done <<'EOF_CASES'
TASK_RECORD_CLEAR status=cleared rows_deleted=3\n|0|1
TASK_RECORD_CLEAR status=cleared rows_deleted=0\n|0|1
TASK_RECORD_CLEAR status=table_absent rows_deleted=0\n|0|1
TASK_RECORD_CLEAR status=absent rows_deleted=0\n|0|1
TASK_RECORD_CLEAR status=cleared rows_deleted=3\n|1|0
TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=5\n|1|0
TASK_RECORD_CLEAR status=failed reason=begin_failed sqlite_rc=5\n|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=3\nTASK_RECORD_CLEAR status=cleared rows_deleted=3\n|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=3\nx|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=3 x\n|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=3x\n|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=\n|0|0
TASK_RECORD_CLEAR status=cleared rows_deleted=3\r\n|0|0
TASK_RECORD_CLEAR status=xabsent rows_deleted=0\n|0|0
TASK_RECORD_CLEAR status=absent rows_deleted=1\n|0|0
|0|0
EOF_CASES
    [ $status -ne 0 ] || echo "the shell example accepts exactly the tool's lines"
    exit $status
    ;;
*)
    echo "usage: $0 lint|reasons|java|signals|lifecycle|lines|figures|example [SOURCE_DIR]" >&2
    exit 2
    ;;
esac
